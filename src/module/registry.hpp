// Where the module's callables are listed. Each area defines its functions in
// its own source file and registers them there with a static registrar:
//
//     namespace {
//     const ComparisonMethod kDiffCount{ComparisonMethodSlot::DiffCount,
//         {"diff_count", as_method(diff_count), METH_FASTCALL | METH_KEYWORDS, kDiffCountDoc}};
//     }
//
// The registrars run while the shared object is loaded, before the module is
// initialised; the tables are assembled in slot order the first time they are
// needed, so the order never depends on link order.
#pragma once

#include <Python.h>

#include <span>

namespace korvendi::py {

// Order of the entries in the Comparison method table.
enum class ComparisonMethodSlot : int {
    DiffCount = 0,
    DiffCountCapped,
    Ssim,
    Clusters,
    DiffImage,
    RowAlignment,
    AlignedClusters,
    AlignedDiffImage,
    AlignedSsim,
    CurrentThumbnail,
    BaselineThumbnail,
    FromRgba,
    Batch,
};

// Order in which the module functions are added (and listed in __all__).
enum class ModuleFunctionSlot : int {
    Thumbnail = 0,
    DiffBatch,
    DiffCountBatch,
    SsimBatch,
    CompareBatch,
};

struct ComparisonMethod {
    ComparisonMethod(ComparisonMethodSlot slot, PyMethodDef def);
};

struct ModuleFunction {
    ModuleFunction(ModuleFunctionSlot slot, PyMethodDef def);
};

// The Comparison method table, NULL-terminated, built once and kept.
PyMethodDef* comparison_method_table();

// The module functions in order, built once and kept.
std::span<PyMethodDef> module_function_table();

// Adds one module attribute and appends its name to __all__.
void add_module_name(PyObject* module, const char* name, PyObject* value);

}  // namespace korvendi::py
