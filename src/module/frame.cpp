/*
 * Turns failed Python API calls and engine errors into thrown PythonError with a Python exception
 * set, and turns whatever a body throws back into a Python exception for the entry guards. Any
 * exception that reaches entry(), entry_length() or entry_dealloc() is caught there and passed to
 * set_exception_from_current(), which rethrows it and sorts it by type. Broken invariants become
 * the lazily created InternalFault class, whose single instance lives in a global for the rest of
 * the process. The text helpers read str objects as UTF-8 and replace lone surrogates instead of
 * failing.
 */
#include "module/frame.hpp"

#include <cstdio>
#include <new>
#include <optional>
#include <source_location>

#include "engine/fault.hpp"

namespace korvendi::py {

namespace {

// The text for a fault that brings none of its own: an empty text given to set_internal_fault, or
// a thrown object that is not a std::exception.
constexpr const char* kGenericFaultText = "internal fault in native code";

// Set only by internal_fault_type(). It holds a strong reference that is never dropped, so the
// class outlives every module function that raises it.
PyObject* g_internal_fault_type = nullptr;

}  // namespace

Ref take(PyObject* result) {
    // The API call has already set the exception; the throw only carries it to the entry guard.
    if (result == nullptr) throw PythonError{};
    return Ref(result);
}

Ref made(PyObject* result) {
    if (result != nullptr) return Ref(result);
    // Running out of memory is the caller's MemoryError to handle, not a
    // broken invariant of ours.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError{};
    // PyErr_Print writes the pending exception to stderr and clears it, so the internal fault
    // raised next does not find an unrelated error still set.
    PyErr_Print();
    raise_internal_fault("Python API call failed");
}

void raise_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

void engine_error_to_py(ImageOpError error) {
    const std::string text = image_op_error_message(error);
    PyErr_SetString(PyExc_ValueError, text.c_str());
}

void raise_engine_error(ImageOpError error) {
    // engine_error_to_py only sets the ValueError; this throw is what ends the body.
    engine_error_to_py(std::move(error));
    throw PythonError{};
}

PyObject* internal_fault_type() {
    // After the first successful creation, every call returns the same class object.
    if (g_internal_fault_type != nullptr) return g_internal_fault_type;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "korvendi.InternalFault",
        "A broken invariant in korvendi's native code. Derived from BaseException so that handlers for "
        "Exception do not swallow it; its argument is the fault's text.",
        PyExc_BaseException, nullptr);
    // The creation error is left set. set_internal_fault then returns and leaves that error as the
    // call's exception.
    if (created == nullptr) return nullptr;
    // Making the class can run Python code; should another thread have stored
    // one meanwhile, the first one stays.
    if (g_internal_fault_type == nullptr) {
        g_internal_fault_type = created;
    } else {
        Py_DECREF(created);
    }
    return g_internal_fault_type;
}

PyObject* existing_internal_fault_type() { return g_internal_fault_type; }

void set_internal_fault(std::string_view text) {
    if (text.empty()) text = kGenericFaultText;
    PyObject* type = internal_fault_type();
    if (type == nullptr) return;  // the creation error stays set
    // "replace" turns invalid UTF-8 in a fault's text into U+FFFD, so a malformed text still
    // yields a message.
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (message == nullptr) return;
    // PyErr_SetObject keeps its own reference to the message, so the local one is dropped right
    // after.
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

void set_exception_from_current() noexcept {
    try {
        // Rethrows the exception being handled, so this must run inside a catch block. With none
        // active, `throw;` calls std::terminate.
        throw;
    } catch (const PythonError&) {
        // A PythonError with nothing set would make the guard return NULL without an exception, so
        // it is turned into a fault.
        if (!PyErr_Occurred()) set_internal_fault("an error was signalled without a Python exception");
    } catch (const InternalFault& fault) {
        set_internal_fault(fault.text());
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it must be caught before that clause to become
        // a MemoryError rather than a fault.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        report_internal_fault(e.what(), std::source_location::current());
        set_internal_fault(e.what());
    } catch (...) {
        report_internal_fault(kGenericFaultText, std::source_location::current());
        set_internal_fault(kGenericFaultText);
    }
}

void report_unraisable_from_current() noexcept {
    // The sequence is: save the exception in flight, set the fault, let PyErr_WriteUnraisable
    // consume the fault, then restore the saved one.
    PyObject* in_flight = PyErr_GetRaisedException();
    set_exception_from_current();
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(in_flight);
}

namespace {

// The UTF-8 text of a str. Lone surrogates have no UTF-8 form; they become
// U+FFFD, so that a message quoting a caller's text (a keyword name, an
// error's text, a type's name) is always built. NULL with the error set when
// even that fails.
std::optional<std::string> lossy_utf8(PyObject* str) {
    // Fast path first. Only an encode error (a lone surrogate) takes the slower path of a
    // surrogatepass encode followed by a "replace" decode.
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(str, &size))
        return std::string(data, static_cast<std::size_t>(size));
    // Any other failure is returned as nullopt with its error still set.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
    PyErr_Clear();
    Ref raw(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    if (!raw) return std::nullopt;
    Ref replaced(PyUnicode_DecodeUTF8(PyBytes_AsString(raw.get()), PyBytes_Size(raw.get()), "replace"));
    if (!replaced) return std::nullopt;
    const char* data = PyUnicode_AsUTF8AndSize(replaced.get(), &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string utf8_of(PyObject* str) {
    // A NULL or non-str yields "" with no error set. An empty str also yields "", so callers
    // cannot tell these cases apart.
    if (str == nullptr || !PyUnicode_Check(str)) return {};
    std::optional<std::string> text = lossy_utf8(str);
    if (!text) {
        // The contract is "" with no pending error, so a failed conversion is cleared here.
        PyErr_Clear();
        return {};
    }
    return std::move(*text);
}

std::string str_of(PyObject* obj) {
    Ref text = take(PyObject_Str(obj));
    std::optional<std::string> out = lossy_utf8(text.get());
    // lossy_utf8 has left its error set; throwing hands it to the entry guard.
    if (!out) throw PythonError{};
    return std::move(*out);
}

std::string type_qualname(PyObject* obj) {
    Ref name(PyType_GetQualName(Py_TYPE(obj)));
    std::optional<std::string> out;
    if (name && PyUnicode_Check(name.get())) out = lossy_utf8(name.get());
    if (!out) {
        PyErr_Clear();
        // The error is cleared, so this fallback name can go into another error's message.
        return "<failed to extract type name>";
    }
    return std::move(*out);
}

Ref new_str(std::string_view text) {
    return made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref new_uint(std::uint64_t value) { return made(PyLong_FromUnsignedLongLong(value)); }

Ref new_float(double value) { return made(PyFloat_FromDouble(value)); }

// Py_True and Py_False are shared singletons, so this takes a new reference instead of creating an
// object.
Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref new_bytes(const void* data, std::size_t size) {
    // Larger sizes cannot be cast to Py_ssize_t. The bad_alloc is turned into a MemoryError by
    // set_exception_from_current.
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    return made(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

}  // namespace korvendi::py
