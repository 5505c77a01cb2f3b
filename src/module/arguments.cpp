/*
 * Turns Python arguments into C++ values and matches a call's positional and keyword arguments to
 * a callable's parameters. Each Arg kind's convert reads one borrowed object and either returns a
 * value or throws: PythonError when a Python exception is already set, otherwise through
 * raise_error or refuse_as. match_arguments places arguments into a slot array, one slot per
 * parameter, and raises TypeError for surplus, duplicate, unknown or missing arguments.
 * fail_conversion then rewrites a conversion's TypeError so that it names the parameter. The
 * option builders run the range tests before filling PixelDiffOptions.
 */
#include "module/arguments.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/fault.hpp"
#include "module/types.hpp"

namespace korvendi::py {

namespace {

// Used when a str is given where a sequence is wanted: a str passes PySequence_Check, so it is
// refused by name first.
constexpr const char* kStrNotAList = "can't convert a str to a list";

// Never returns, because raise_error throws. The message reads, for example: 'list' object cannot
// be converted to 'PyTuple'.
[[noreturn]] void refuse_as(PyObject* obj, const char* target) {
    raise_error(PyExc_TypeError, "'" + type_qualname(obj) + "' object cannot be converted to '" + target + "'");
}

// Whether `value` (a str attribute of a type) equals `text`; lookup errors are
// discarded and count as no match.
bool type_attr_is(PyObject* type, const char* attr, std::initializer_list<const char*> texts) {
    PyObject* value = PyObject_GetAttrString(type, attr);
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool match = false;
    // A non-str attribute never matches.
    if (PyUnicode_Check(value)) {
        for (const char* t : texts) {
            if (PyUnicode_CompareWithASCIIString(value, t) == 0) {
                match = true;
                break;
            }
        }
    }
    // The new reference from PyObject_GetAttrString is dropped on every path past the null check.
    Py_DECREF(value);
    return match;
}

}  // namespace

// ---- Kinds -----------------------------------------------------------------

ByteView BytesArg::convert(PyObject* obj) {
    if (!PyBytes_Check(obj)) refuse_as(obj, "PyBytes");
    char* data = PyBytes_AsString(obj);
    if (data == nullptr) throw PythonError{};
    const Py_ssize_t size = PyBytes_Size(obj);
    if (size < 0) throw PythonError{};
    // A view into the bytes object's own buffer, not a copy; it stays valid only while obj is
    // alive.
    return ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

double FloatArg::convert(PyObject* obj) {
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is both a valid value and the error marker, so PyErr_Occurred decides which it is.
    if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
    return v;
}

bool BoolArg::convert(PyObject* obj) {
    // Identity tests: 1, 0 and other truthy objects are refused; only True, False and numpy bool
    // scalars get through.
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    const bool numpy_bool =
        type_attr_is(type, "__module__", {"numpy"}) && type_attr_is(type, "__name__", {"bool_", "bool"});
    if (!numpy_bool) refuse_as(obj, "PyBool");
    // __bool__ is taken from the type and called with obj as its only argument; its result must
    // itself be exactly True or False.
    PyObject* method = PyObject_GetAttrString(type, "__bool__");
    if (method == nullptr) {
        PyErr_Clear();
        raise_error(PyExc_TypeError, "object of type '" + str_of(type) + "' does not define a '__bool__' conversion");
    }
    Ref method_ref(method);
    Ref result = take(PyObject_CallFunctionObjArgs(method, obj, nullptr));
    if (result.get() == Py_True) return true;
    if (result.get() == Py_False) return false;
    refuse_as(result.get(), "PyBool");
}

std::uint64_t CountArg::convert(PyObject* obj) {
    // PyNumber_Index accepts int and objects with __index__ and refuses floats. A negative value
    // makes PyLong_AsUnsignedLongLong raise OverflowError instead of wrapping.
    Ref index = take(PyNumber_Index(obj));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // All ones is also a valid count (2^64 - 1), so only a set error means failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return v;
}

std::uint8_t ByteArg::convert(PyObject* obj) {
    Ref index = take(PyNumber_Index(obj));
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    // For example, 256 and -1 both raise this OverflowError; values beyond long long have already
    // failed in PyLong_AsLongLong.
    if (v < 0 || v > 255) raise_error(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::uint8_t>(v);
}

Rgb ColourArg::convert(PyObject* obj) {
    // Only a tuple is taken; a list of three is refused.
    if (!PyTuple_Check(obj)) refuse_as(obj, "PyTuple");
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != 3) raise_error(PyExc_ValueError, "expected tuple of length 3, but got tuple of length " + std::to_string(n));
    Rgb out{};
    // Each element goes through ByteArg, so (255, 0, 256) fails on the third element with
    // OverflowError. PyTuple_GetItem returns a borrowed reference, so nothing is released.
    for (Py_ssize_t i = 0; i < 3; ++i) out[static_cast<std::size_t>(i)] = ByteArg::convert(PyTuple_GetItem(obj, i));
    return out;
}

Ref AlignmentArg::convert(PyObject* obj) { return borrow_instance(obj, ClassId::RowAlignment); }

namespace {

// Reserves room for the length a sequence reports, up to `cap`: __len__ is
// only a hint (a sequence may claim far more items than it yields), so the
// vector grows past the cap as items actually arrive.
template <class Vector>
void reserve_from_length(Vector& out, PyObject* sequence, std::size_t cap) {
    const Py_ssize_t hint = PySequence_Size(sequence);
    if (hint < 0) {
        PyErr_Clear();
        return;
    }
    // For example, a sequence claiming 2^40 items reserves at most cap items, and a negative
    // length (an error) reserves nothing.
    out.reserve(std::min(static_cast<std::size_t>(hint), cap));
}

}  // namespace

ByteBuffer copy_byte_sequence(PyObject* obj) {
    ByteBuffer out;
    // Exact bytes and bytearray iterate to their own bytes; copy them at once.
    if (PyBytes_CheckExact(obj)) {
        const char* data = PyBytes_AsString(obj);
        if (data == nullptr) throw PythonError{};
        out.assign(reinterpret_cast<const std::uint8_t*>(data),
                   reinterpret_cast<const std::uint8_t*>(data) + PyBytes_Size(obj));
        return out;
    }
    if (PyByteArray_CheckExact(obj)) {
        const char* data = PyByteArray_AsString(obj);
        const Py_ssize_t size = PyByteArray_Size(obj);
        if (data == nullptr || size < 0) throw PythonError{};
        out.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
        return out;
    }
    if (PyUnicode_Check(obj)) raise_error(PyExc_TypeError, kStrNotAList);
    if (!PySequence_Check(obj)) refuse_as(obj, "Sequence");
    // Caps the reservation at 1<<24, which is 16777216 bytes.
    reserve_from_length(out, obj, std::size_t{1} << 24);
    Ref iter = take(PyObject_GetIter(obj));
    // PyIter_Next returns a new reference, which item takes, or null both at the end and on error;
    // the check after the loop tells the two apart.
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref item(raw);
        out.push_back(ByteArg::convert(item.get()));
    }
    if (PyErr_Occurred()) throw PythonError{};
    return out;
}

std::vector<PngPair> PairsArg::convert(PyObject* obj) {
    if (PyUnicode_Check(obj)) raise_error(PyExc_TypeError, kStrNotAList);
    if (!PySequence_Check(obj)) refuse_as(obj, "Sequence");
    std::vector<PngPair> out;
    // At most 1<<16, which is 65536 pairs, are reserved ahead.
    reserve_from_length(out, obj, std::size_t{1} << 16);
    Ref iter = take(PyObject_GetIter(obj));
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref item(raw);
        if (!PyTuple_Check(item.get())) refuse_as(item.get(), "PyTuple");
        const Py_ssize_t n = PyTuple_Size(item.get());
        if (n != 2)
            raise_error(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(n));
        PngPair pair;
        // Position 0 is the baseline and position 1 the current image; each is copied, so the pair
        // owns its bytes after the call.
        pair.baseline = copy_byte_sequence(PyTuple_GetItem(item.get(), 0));
        pair.current = copy_byte_sequence(PyTuple_GetItem(item.get(), 1));
        out.push_back(std::move(pair));
    }
    if (PyErr_Occurred()) throw PythonError{};
    return out;
}

// ---- Matching -----------------------------------------------------------------

std::string full_name(const CallableInfo& info) {
    // For example, owner Comparison and name ssim give Comparison.ssim(); without an owner the
    // result is just ssim().
    if (info.owner != nullptr) return std::string(info.owner) + "." + info.name + "()";
    return std::string(info.name) + "()";
}

namespace {

void place_keyword(const CallableInfo& info, PyObject* key, PyObject* value, PyObject** slots) {
    // params.size() serves as the not-found marker; a non-str key never matches, so it is reported
    // as an unexpected keyword.
    std::size_t index = info.params.size();
    if (PyUnicode_Check(key)) {
        for (std::size_t i = 0; i < info.params.size(); ++i) {
            if (PyUnicode_CompareWithASCIIString(key, info.params[i]) == 0) {
                index = i;
                break;
            }
        }
    }
    if (index == info.params.size())
        raise_error(PyExc_TypeError, full_name(info) + " got an unexpected keyword argument '" + str_of(key) + "'");
    // A slot already filled, by position or by an earlier keyword, means the same parameter was
    // given twice.
    if (slots[index] != nullptr)
        raise_error(PyExc_TypeError,
                    full_name(info) + " got multiple values for argument '" + info.params[index] + "'");
    // The value is stored borrowed; no reference is taken.
    slots[index] = value;
}

void check_positional_count(const CallableInfo& info, std::size_t n) {
    const std::size_t p = info.params.size();
    if (n <= p) return;
    // "was" appears only when n is 1, which past the check above needs a callable with no
    // parameters.
    const char* verb = n == 1 ? "was" : "were";
    std::string message = full_name(info) + " takes ";
    // For example, with required 1, three parameters and four given, the message says from 1 to 3
    // positional arguments but 4 were given.
    if (p == info.required) {
        message += std::to_string(p);
    } else {
        message += "from " + std::to_string(info.required) + " to " + std::to_string(p);
    }
    message += " positional arguments but " + std::to_string(n) + " " + verb + " given";
    raise_error(PyExc_TypeError, message);
}

void check_required(const CallableInfo& info, PyObject* const* slots) {
    std::vector<const char*> missing;
    // Only the first `required` slots are tested, because parameters without a default come first.
    for (std::size_t i = 0; i < info.required; ++i)
        if (slots[i] == nullptr) missing.push_back(info.params[i]);
    if (missing.empty()) return;
    std::string message = full_name(info) + " missing " + std::to_string(missing.size()) + " required positional " +
                          (missing.size() == 1 ? "argument" : "arguments") + ": ";
    // Names are joined as 'a' and 'b' for two, and as 'a', 'b', and 'c' for three or more.
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            if (missing.size() == 2) {
                message += " and ";
            } else if (i + 1 == missing.size()) {
                message += ", and ";
            } else {
                message += ", ";
            }
        }
        message += "'";
        message += missing[i];
        message += "'";
    }
    raise_error(PyExc_TypeError, message);
}

}  // namespace

void match_arguments(const CallableInfo& info, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots) {
    // The count is checked before any slot is written, so positional arguments never run past the
    // slot array. slots must hold one null entry per parameter on entry, since check_required
    // treats null as missing.
    check_positional_count(info, static_cast<std::size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            place_keyword(info, PyTuple_GetItem(kwnames, k), args[nargs + k], slots);
    }
    check_required(info, slots);
}

void match_arguments(const CallableInfo& info, PyObject* args, PyObject* kwargs, PyObject** slots) {
    // args may be null, meaning no positional arguments; keywords are placed in the dict's
    // iteration order.
    const Py_ssize_t n = args != nullptr ? PyTuple_Size(args) : 0;
    check_positional_count(info, static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) slots[i] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(info, key, value, slots);
    }
    check_required(info, slots);
}

// ---- Conversion errors ---------------------------------------------------------

void fail_conversion(const char* param_name) {
    // Takes the raised exception and clears the error indicator; finding none means a convert
    // threw without setting one.
    PyObject* error = PyErr_GetRaisedException();
    if (error == nullptr) raise_internal_fault("argument conversion failed without an exception");
    Ref error_ref(error);

    // A fault raised by Python code the conversion called (an __index__, a
    // __bool__, an iterator) is a fault of this call, not a conversion error.
    PyObject* fault_type = existing_internal_fault_type();
    if (fault_type != nullptr && PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(fault_type))) {
        // The traceback is printed to stderr, then the indicator is cleared and the fault is
        // rethrown as a C++ InternalFault carrying the exception's text.
        std::fputs("korvendi: internal fault raised while converting an argument; traceback follows\n", stderr);
        PyErr_DisplayException(error);
        PyObject* text = PyObject_Str(error);
        std::string fault_text = text != nullptr ? utf8_of(text) : std::string();
        Py_XDECREF(text);
        PyErr_Clear();
        throw InternalFault(fault_text);
    }

    // An exact type test: errors other than TypeError, and subclasses of TypeError, are restored
    // unchanged.
    if (Py_TYPE(error) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(error_ref.release());
        throw PythonError{};
    }
    // For example: argument 'diff_color': 'list' object cannot be converted to 'PyTuple'.
    const std::string message = std::string("argument '") + param_name + "': " + str_of(error);
    Ref replacement = made(PyObject_CallFunction(PyExc_TypeError, "s", message.c_str()));
    PyException_SetCause(replacement.get(), PyException_GetCause(error));  // steals the new reference
    // Raised like any other error of the call, so that an exception being
    // handled around the call becomes its __context__.
    PyErr_SetObject(PyExc_TypeError, replacement.get());
    throw PythonError{};
}

void missing_without_default(const char* param_name) {
    // Reaching this means a slot without a default was still empty after matching, which is raised
    // as an internal fault rather than a user error.
    raise_internal_fault(std::string("parameter without a default left empty: ") + param_name);
}

// ---- Range tests and options ---------------------------------------------------

void check_unit_range(double value, const char* message) {
    if (!in_unit_range(value)) raise_error(PyExc_ValueError, message);
}

PixelDiffOptions make_pixel_diff_options(double threshold, double alpha, Rgb diff_color, Rgb aa_color,
                                         std::optional<Rgb> diff_color_alt, bool include_aa) {
    // Threshold is tested before alpha, so when both are out of range the threshold's message is
    // raised.
    check_unit_range(threshold, kThresholdRange);
    check_unit_range(alpha, kAlphaRange);
    PixelDiffOptions options;
    options.threshold = threshold;
    options.alpha = alpha;
    options.diff_color = diff_color;
    options.aa_color = aa_color;
    options.diff_color_alt = diff_color_alt;
    options.include_aa = include_aa;
    return options;
}

PixelDiffOptions make_threshold_options(double threshold, bool include_aa) {
    // Same test and message as make_pixel_diff_options; the remaining fields keep the defaults of
    // PixelDiffOptions.
    check_unit_range(threshold, kThresholdRange);
    PixelDiffOptions options;  // alpha 0.1, red diff, yellow anti-aliasing, no alternative colour
    options.threshold = threshold;
    options.include_aa = include_aa;
    return options;
}

}  // namespace korvendi::py
