// The frame every Python entry point runs in: reference ownership, the entry
// guard that turns C++ exceptions into Python exceptions, release of the
// interpreter lock around engine work, and the engine-error mapping.
//
// Inside a body, a Python exception that is already set travels as a thrown
// PythonError; the entry guard then returns NULL (or -1) with it still set.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "engine/error.hpp"
#include "engine/pool.hpp"

namespace korvendi::py {

// Thrown when the current Python exception is set and should end the call.
struct PythonError {};

// Owner of one strong reference.
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null).
    explicit Ref(PyObject* owned) noexcept : obj_(owned) {}
    static Ref borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

// A new reference from an API call that sets an exception when it returns
// NULL: throws PythonError for NULL.
Ref take(PyObject* result);

// A new str, bytes, int, float, tuple or list the module asked the interpreter
// for. When the interpreter gives NULL: out of memory stays a MemoryError;
// anything else is printed and becomes the internal fault "Python API call
// failed".
Ref made(PyObject* result);

// Sets `type` with `message` and throws PythonError.
[[noreturn]] void raise_error(PyObject* type, const std::string& message);

// The message of an ImageOpError as a ValueError (sets it; does not throw).
void engine_error_to_py(ImageOpError error);

// Sets the ValueError of an engine error and throws PythonError.
[[noreturn]] void raise_engine_error(ImageOpError error);

// Unwraps an engine result or raises its error.
template <class T>
T value_or_raise(Expected<T>&& result) {
    if (!result) raise_engine_error(std::move(result.error()));
    return std::move(*result);
}

// The internal-fault exception class (created on first use; NULL with the
// creation error set when it cannot be made).
PyObject* internal_fault_type();

// The class if it has been created already, else NULL (no error set).
PyObject* existing_internal_fault_type();

// Sets the internal-fault exception with `text` (a generic text when empty).
void set_internal_fault(std::string_view text);

// Turns the C++ exception being handled into the current Python exception.
void set_exception_from_current() noexcept;

// Entry guards: run `body` and translate whatever it throws.
template <class F>
PyObject* entry(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        set_exception_from_current();
        return nullptr;
    }
}

template <class F>
Py_ssize_t entry_length(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        set_exception_from_current();
        return -1;
    }
}

// A fault while releasing an object has no caller to go to: it is reported
// through the unraisable hook, leaving any exception in flight untouched.
void report_unraisable_from_current() noexcept;

template <class F>
void entry_dealloc(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        report_unraisable_from_current();
    }
}

// Releases the interpreter lock for its lifetime; the lock is taken back also
// when a C++ exception passes through.
class ReleasedLock {
public:
    ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    PyThreadState* state_;
};

// Runs engine work without the interpreter lock. The work must not create,
// call or release Python objects. It counts as one pool call from start to
// end, so a fork never lands between its steps (a half-computed fingerprint,
// say, would never be finished in the child).
template <class F>
decltype(auto) without_lock(F&& work) {
    ReleasedLock released;
    pool::Call call;
    return std::forward<F>(work)();
}

// Text helpers (lock held).
// Lone surrogates in the text come out as U+FFFD.
std::string utf8_of(PyObject* str);          // "" when not a str or unreadable (error cleared)
std::string str_of(PyObject* obj);           // str(obj); throws PythonError on failure
std::string type_qualname(PyObject* obj);    // "<failed to extract type name>" when unreadable
Ref new_str(std::string_view text);
Ref new_uint(std::uint64_t value);
Ref new_float(double value);
Ref new_bool(bool value);
Ref new_bytes(const void* data, std::size_t size);

// A tuple of the items, taken over in order. When the tuple cannot be made
// the items are released with it.
template <std::same_as<Ref>... Items>
Ref new_tuple(Items... items) {
    Ref tuple = made(PyTuple_New(sizeof...(Items)));
    Py_ssize_t i = 0;
    (PyTuple_SetItem(tuple.get(), i++, items.release()), ...);
    return tuple;
}

}  // namespace korvendi::py
