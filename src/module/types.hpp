// The seven classes: their type objects (built once per process from a type
// PyType_Spec), the receiver tests, instance allocation and release.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <vector>

#include "module/frame.hpp"

namespace korvendi::py {

enum class ClassId : int {
    Comparison = 0,
    ClustersResult,
    Cluster,
    BoundingBox,
    RowAlignment,
    RowSegment,
    ShiftBand,
};
inline constexpr int kClassCount = 7;

const char* class_name(ClassId id);

// The class documentation text, built on first use and kept for the process.
const std::string& class_doc(ClassId id);

// Builds a type from the shared properties plus the class's own slots (the
// method, attribute and member tables, __repr__, a constructor, __len__,
// deallocation). Without a Py_tp_new among `own_slots` the refusing
// constructor is installed. Returns the new type or NULL with the error set.
PyObject* build_type(ClassId id, std::size_t basic_size, std::vector<PyType_Slot> own_slots);

// The builders, one per class (defined beside each class).
PyObject* build_type_comparison();
PyObject* build_type_clusters_result();
PyObject* build_type_cluster();
PyObject* build_type_bounding_box();
PyObject* build_type_row_alignment();
PyObject* build_type_row_segment();
PyObject* build_type_shift_band();

// During import: obtains the class's type (building it if needed) and adds it
// to the module. A type that cannot be built raises RuntimeError "An error
// occurred while initializing class {}" with the building error as cause.
void register_class(PyObject* module, ClassId id);

// After import: the class's type object. Should it have to be built here and
// fail, the error is printed and the call ends in an internal fault.
PyTypeObject* type_object(ClassId id);

// The receiver and object tests: a new reference to `obj` when it is an
// instance of the class (or a subtype), else TypeError "'{}' object cannot be
// converted to '{}'".
Ref borrow_instance(PyObject* obj, ClassId id);

// A Python object laid out as the object header followed by one C++ value.
template <class Value>
struct Instance {
    PyObject ob_base;
    Value value;
};

template <class Value>
Value& value_of(PyObject* obj) {
    return reinterpret_cast<Instance<Value>*>(obj)->value;
}

// Allocates an instance of `type` (the class or a subtype the interpreter
// handed to a constructor) and moves `value` into it. When the allocation
// fails the value is released with everything it refers to, and the
// interpreter's error is raised.
template <class Value>
Ref wrap_value_of_type(PyTypeObject* type, Value value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref obj = take(alloc(type, 0));
    new (&value_of<Value>(obj.get())) Value(std::move(value));
    return obj;
}

// Same, for an instance of the class itself.
template <class Value>
Ref wrap_value(ClassId id, Value value) {
    return wrap_value_of_type(type_object(id), std::move(value));
}

// Deallocation entry: destroys the value, frees the memory with the type's own
// free routine and drops the instance's reference to its heap type.
template <class Value>
void dealloc_instance(PyObject* obj) {
    entry_dealloc([&] {
        PyTypeObject* type = Py_TYPE(obj);
        value_of<Value>(obj).~Value();
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_fn(obj);
        Py_DECREF(type);
    });
}

// Casts for method tables.
using FastCallKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_method(FastCallKeywords f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

}  // namespace korvendi::py
