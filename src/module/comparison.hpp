// The Comparison class: its object layout, construction and the access that
// the analysis methods need.
#pragma once

#include <Python.h>

#include "module/comparison_state.hpp"
#include "module/frame.hpp"

namespace korvendi::py {

// The receiver test of every Comparison method, getter and slot.
Ref borrow_comparison(PyObject* obj);

// The value inside a Comparison object (after borrow_comparison).
const ComparisonData& comparison_data(PyObject* obj);

// A new Comparison object holding `data`; on failure the value is released
// and the interpreter's error raised.
Ref wrap_comparison(ComparisonData&& data);

}  // namespace korvendi::py
