#include "module/frame.hpp"

#include <cstdio>
#include <new>
#include <source_location>

#include "engine/fault.hpp"

namespace korvendi::py {

namespace {

constexpr const char* kGenericFaultText = "internal fault in native code";

PyObject* g_internal_fault_type = nullptr;

}  // namespace

Ref take(PyObject* result) {
    if (result == nullptr) throw PythonError{};
    return Ref(result);
}

Ref made(PyObject* result) {
    if (result != nullptr) return Ref(result);
    // Running out of memory is the caller's MemoryError to handle, not a
    // broken invariant of ours.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError{};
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
    engine_error_to_py(std::move(error));
    throw PythonError{};
}

PyObject* internal_fault_type() {
    if (g_internal_fault_type != nullptr) return g_internal_fault_type;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "korvendi.InternalFault",
        "A broken invariant in korvendi's native code. Derived from BaseException so that handlers for "
        "Exception do not swallow it; its argument is the fault's text.",
        PyExc_BaseException, nullptr);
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
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (message == nullptr) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

void set_exception_from_current() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) set_internal_fault("an error was signalled without a Python exception");
    } catch (const InternalFault& fault) {
        set_internal_fault(fault.text());
    } catch (const std::bad_alloc&) {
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
    PyObject* in_flight = PyErr_GetRaisedException();
    set_exception_from_current();
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(in_flight);
}

std::string utf8_of(PyObject* str) {
    if (str == nullptr || !PyUnicode_Check(str)) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string str_of(PyObject* obj) {
    Ref text = take(PyObject_Str(obj));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) throw PythonError{};
    return std::string(data, static_cast<std::size_t>(size));
}

std::string type_qualname(PyObject* obj) {
    PyObject* name = PyType_GetQualName(Py_TYPE(obj));
    if (name == nullptr || !PyUnicode_Check(name)) {
        Py_XDECREF(name);
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    std::string out = data ? std::string(data, static_cast<std::size_t>(size)) : "<failed to extract type name>";
    if (data == nullptr) PyErr_Clear();
    Py_DECREF(name);
    return out;
}

Ref new_str(std::string_view text) {
    return made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref new_uint(std::uint64_t value) { return made(PyLong_FromUnsignedLongLong(value)); }

Ref new_float(double value) { return made(PyFloat_FromDouble(value)); }

Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref new_bytes(const void* data, std::size_t size) {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    return made(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

}  // namespace korvendi::py
