/*
 * Keeps one heap type per class listed in kClasses, built lazily and cached for the life of the
 * process. obtain_type builds a type on first use through the class's builder, and the builders
 * shown all end in build_type. register_class puts the type into the module, while type_object and
 * borrow_instance serve the per-call type checks. Classes without their own tp_new get one that
 * raises TypeError, so they can't be made from Python.
 */
#include "module/types.hpp"

#include <array>

#include "engine/fault.hpp"
#include "module/registry.hpp"

namespace korvendi::py {

namespace {

struct ClassEntry {
    const char* name;
    const char* qualified_name;  // "builtins.<name>": __module__ reads "builtins"
    PyObject* (*build)();
    const char* text_signature;  // nullptr: no documentation
};

// Indexed by static_cast<int>(ClassId), so the entries must stay in ClassId order.
const std::array<ClassEntry, kClassCount> kClasses{{
    {"Comparison", "builtins.Comparison", build_type_comparison, "(baseline_png, current_png)"},
    {"ClustersResult", "builtins.ClustersResult", build_type_clusters_result, nullptr},
    {"Cluster", "builtins.Cluster", build_type_cluster, nullptr},
    {"BoundingBox", "builtins.BoundingBox", build_type_bounding_box, nullptr},
    {"RowAlignment", "builtins.RowAlignment", build_type_row_alignment, nullptr},
    {"RowSegment", "builtins.RowSegment", build_type_row_segment, nullptr},
    {"ShiftBand", "builtins.ShiftBand", build_type_shift_band, nullptr},
}};

// Type objects and documentation texts live until the process ends.
std::array<PyObject*, kClassCount> g_types{};
std::array<std::string*, kClassCount> g_docs{};

const ClassEntry& entry_of(ClassId id) { return kClasses[static_cast<int>(id)]; }

// Raises e.g. "No constructor defined for Cluster". If the name can't be read or is empty, it
// falls back to <unknown>, and any error from that read is cleared so only the TypeError is
// raised.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    return entry([&]() -> PyObject* {
        std::string name = "<unknown>";
        if (PyObject* n = PyType_GetName(type)) {
            std::string text = utf8_of(n);
            if (!text.empty()) name = std::move(text);
            Py_DECREF(n);
        } else {
            PyErr_Clear();
        }
        raise_error(PyExc_TypeError, "No constructor defined for " + name);
    });
}

// Builds and stores the type when it does not exist yet; NULL with the
// building error set on failure.
PyObject* obtain_type(ClassId id) {
    const int index = static_cast<int>(id);
    if (g_types[index] != nullptr) return g_types[index];
    PyObject* built = entry_of(id).build();
    if (built == nullptr) return nullptr;
    // Checked again after building: if the slot was filled while build ran, the new type is
    // dropped, so every caller sees the same type object.
    if (g_types[index] == nullptr) {
        g_types[index] = built;
    } else {
        Py_DECREF(built);
    }
    return g_types[index];
}

}  // namespace

const char* class_name(ClassId id) { return entry_of(id).name; }

const std::string& class_doc(ClassId id) {
    const int index = static_cast<int>(id);
    if (g_docs[index] == nullptr) {
        const ClassEntry& e = entry_of(id);
        std::string text;
        // CPython reads a leading "Name(args)\n--\n\n" as __text_signature__, e.g. for
        // Comparison(baseline_png, current_png). Classes without a signature get an empty text and
        // no tp_doc slot.
        if (e.text_signature != nullptr) text = std::string(e.name) + e.text_signature + "\n--\n\n";
        g_docs[index] = new std::string(std::move(text));
    }
    return *g_docs[index];
}

PyObject* build_type(ClassId id, std::size_t basic_size, std::vector<PyType_Slot> own_slots) {
    std::vector<PyType_Slot> slots;
    // Allocation is the only failure caught while assembling the slots; it becomes MemoryError
    // with a NULL return.
    try {
        const std::string& doc = class_doc(id);
        if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
        bool has_new = false;
        for (const PyType_Slot& s : own_slots) {
            if (s.slot == Py_tp_new) has_new = true;
            slots.push_back(s);
        }
        slots.push_back({Py_tp_base, &PyBaseObject_Type});
        // A class's own tp_new wins; without one, construction is refused.
        if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(refuse_construction)});
        // PyType_FromSpec reads slots up to this zero entry.
        slots.push_back({0, nullptr});
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyType_Spec type_spec{};
    type_spec.name = entry_of(id).qualified_name;
    type_spec.basicsize = static_cast<int>(basic_size);
    type_spec.itemsize = 0;
    type_spec.flags = 0;  // no subclassing, no GC, class attributes stay assignable
    type_spec.slots = slots.data();
    return PyType_FromSpec(&type_spec);
}

void register_class(PyObject* module, ClassId id) {
    PyObject* type = obtain_type(id);
    if (type == nullptr) {
        // The original error becomes the __cause__ of a RuntimeError naming the class. If even
        // that can't be made, the cause is dropped and the error from the failed call propagates.
        PyObject* cause = PyErr_GetRaisedException();
        const std::string message = std::string("An error occurred while initializing class ") + class_name(id);
        PyObject* error = PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str());
        if (error == nullptr) {
            Py_XDECREF(cause);
            throw PythonError{};
        }
        PyException_SetCause(error, cause);  // steals cause
        PyErr_SetRaisedException(error);
        throw PythonError{};
    }
    add_module_name(module, class_name(id), type);
}

PyTypeObject* type_object(ClassId id) {
    PyObject* type = obtain_type(id);
    if (type == nullptr) {
        // A failure here is treated as an internal fault, and the pending error is printed first
        // so it is not lost.
        PyErr_Print();
        raise_internal_fault(std::string("failed to create type object for ") + class_name(id));
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

Ref borrow_instance(PyObject* obj, ClassId id) {
    PyTypeObject* type = type_object(id);
    // Subtypes pass as well; anything else raises e.g. "'int' object cannot be converted to
    // 'Cluster'".
    if (Py_TYPE(obj) == type || PyType_IsSubtype(Py_TYPE(obj), type)) return Ref::borrow(obj);
    raise_error(PyExc_TypeError,
                "'" + type_qualname(obj) + "' object cannot be converted to '" + class_name(id) + "'");
}

}  // namespace korvendi::py
