// Module initialisation: one module object per process, bound to the first
// interpreter that imports it.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/fault.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"
#include "module/types.hpp"

namespace korvendi::py {

namespace {

// A method definition paired with the slot that fixes its place in the final table.
template <class Slot>
struct Registered {
    Slot slot;
    PyMethodDef def;
};

// A function-local static, so a ComparisonMethod built during static initialisation in any
// translation unit finds the vector already constructed.
std::vector<Registered<ComparisonMethodSlot>>& comparison_methods() {
    static std::vector<Registered<ComparisonMethodSlot>> entries;
    return entries;
}

std::vector<Registered<ModuleFunctionSlot>>& module_functions() {
    static std::vector<Registered<ModuleFunctionSlot>> entries;
    return entries;
}

// Takes the entries by value, so the registry keeps its registration order. stable_sort keeps that
// order among entries with equal slots. The extra reserved element leaves room for the sentinel
// that comparison_method_table appends.
template <class Slot>
std::vector<PyMethodDef> in_slot_order(std::vector<Registered<Slot>> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return static_cast<int>(a.slot) < static_cast<int>(b.slot); });
    std::vector<PyMethodDef> out;
    out.reserve(entries.size() + 1);
    for (const auto& e : entries) out.push_back(e.def);
    return out;
}

}  // namespace

ComparisonMethod::ComparisonMethod(ComparisonMethodSlot slot, PyMethodDef def) {
    comparison_methods().push_back({slot, def});
}

ModuleFunction::ModuleFunction(ModuleFunctionSlot slot, PyMethodDef def) {
    module_functions().push_back({slot, def});
}

PyMethodDef* comparison_method_table() {
    // Built on the first call and never freed, so the returned pointer stays valid for the
    // process. Registrations made after that first call are not in the table.
    static std::vector<PyMethodDef>* table = [] {
        auto* t = new std::vector<PyMethodDef>(in_slot_order(comparison_methods()));
        // An all-null entry ends the array, as PyMethodDef tables passed to the interpreter
        // require.
        t->push_back({nullptr, nullptr, 0, nullptr});
        return t;
    }();
    return table->data();
}

std::span<PyMethodDef> module_function_table() {
    // No sentinel here: the span carries its own length, and module_body iterates it directly.
    static std::vector<PyMethodDef>* table = new std::vector<PyMethodDef>(in_slot_order(module_functions()));
    return *table;
}

void add_module_name(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        // Only a missing __all__ is recovered from; any other lookup error ends the call.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        // made throws on failure. The released reference is then owned by `all`: it is dropped at
        // the failed SetAttr below, or else taken over by all_ref.
        all = made(PyList_New(0)).release();
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            throw PythonError{};
        }
    }
    Ref all_ref(all);
    // raise_error throws, and all_ref drops the reference to the non-list object.
    if (!PyList_Check(all)) raise_error(PyExc_TypeError, "'" + type_qualname(all) + "' object cannot be converted to 'PyList'");
    Ref name_obj = new_str(name);
    if (PyList_Append(all, name_obj.get()) < 0) {
        PyErr_Print();
        raise_internal_fault(std::string("could not append __name__ to __all__: ") + name);
    }
    // PyModule_AddObjectRef does not steal `value`, so the caller still owns its reference.
    if (PyModule_AddObjectRef(module, name, value) < 0) throw PythonError{};
}

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "korvendi",
    "",  // __doc__ is the empty string
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// -1 means no interpreter has begun the import. The first interpreter's id is stored once and
// never reset.
std::atomic<std::int64_t> g_initialising_interpreter{-1};
PyObject* g_module = nullptr;

void module_body(PyObject* module) {
    Ref version = new_str("1.3.1");
    add_module_name(module, "__version__", version.get());
    for (ClassId id : {ClassId::Comparison, ClassId::ClustersResult, ClassId::Cluster, ClassId::BoundingBox,
                       ClassId::RowAlignment, ClassId::RowSegment, ClassId::ShiftBand})
        register_class(module, id);
    Ref module_name = take(PyModule_GetNameObject(module));
    for (PyMethodDef& def : module_function_table()) {
        Ref function = take(PyCMethod_New(&def, module, module_name.get(), nullptr));
        Ref name = take(PyObject_GetAttrString(function.get(), "__name__"));
        const std::string text = utf8_of(name.get());
        if (text.empty()) raise_error(PyExc_TypeError, "function name is not a str");
        add_module_name(module, text.c_str(), function.get());
    }
}

PyObject* init_module() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw PythonError{};
    std::int64_t expected = -1;
    // On failure, compare_exchange writes the stored id into `expected`. A repeat import from the
    // same interpreter therefore passes. For example, with 0 stored, an interpreter with id 3 gets
    // the ImportError.
    if (!g_initialising_interpreter.compare_exchange_strong(expected, id) && expected != id)
        raise_error(PyExc_ImportError,
                    "korvendi cannot be loaded into more than one interpreter of a process; it is already "
                    "loaded in another interpreter");
    // A repeat import in the same interpreter gets the cached module with a new reference.
    if (g_module != nullptr) return Ref::borrow(g_module).release();
    Ref module = take(PyModule_Create2(&g_module_def, PYTHON_ABI_VERSION));
    module_body(module.get());
    // The cache keeps its own reference for the process, apart from the one returned to the import
    // system.
    if (g_module == nullptr) g_module = Ref::borrow(module.get()).release();
    return module.release();
}

}  // namespace

}  // namespace korvendi::py

PyMODINIT_FUNC PyInit_korvendi(void) {
    // Any exception becomes a NULL return with the Python exception set, which the import system
    // reports.
    return korvendi::py::entry([] { return korvendi::py::init_module(); });
}
