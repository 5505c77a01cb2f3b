/*
 * Defines the Python Comparison type around a ComparisonData value. The type offers a constructor
 * from two PNGs, the static from_rgba from raw RGBA, read-only size getters and a repr. Every
 * entry point runs inside entry(). Heavy work runs through without_lock, and value_or_raise turns
 * an engine error into an exception before any object is made. Getters and repr first pass self
 * through borrow_comparison, the receiver test, and only then read the held value with
 * comparison_data.
 */
#include "module/comparison.hpp"

#include <string>

#include "module/arguments.hpp"
#include "module/method_args.hpp"
#include "module/registry.hpp"
#include "module/types.hpp"

namespace korvendi::py {

namespace {

using ComparisonObject = Instance<ComparisonData>;

// Uses the type handed to tp_new, so a subclass call yields an instance of that subclass rather
// than the registered class.
Ref wrap_comparison_of_type(PyTypeObject* type, ComparisonData&& data) {
    return wrap_value_of_type(type, std::move(data));
}

// ---- Constructors ----------------------------------------------------------

PyObject* comparison_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        // Built once on first call; required 2 makes both PNG arguments mandatory, so the BytesArg
        // missing-without-default path is never reached.
        static const auto kSig =
            signature("Comparison", "__new__", 2, param<BytesArg>("baseline_png"), param<BytesArg>("current_png"));
        // tp_new receives an argument tuple and a keyword dict, so the tuple/dict form of match is
        // used here instead of the fast-call form.
        auto slots = match(kSig, args, kwargs);
        auto [baseline_png, current_png] = convert(kSig, slots);
        // The PNG views read the argument bytes objects in place, and those stay alive for the
        // whole call even with the lock released.
        auto data = without_lock([&] { return comparison_from_png(baseline_png, current_png); });
        return wrap_comparison_of_type(type, value_or_raise(std::move(data))).release();
    });
}

PyObject* comparison_from_rgba_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        // All six parameters are required, matching the six slots that convert unpacks below.
        static const auto kSig = signature(
            "Comparison", "from_rgba", 6, param<BytesArg>("baseline_rgba"), param<CountArg>("baseline_width"),
            param<CountArg>("baseline_height"), param<BytesArg>("current_rgba"), param<CountArg>("current_width"),
            param<CountArg>("current_height"));
        auto slots = match(kSig, args, nargs, kwnames);
        auto [baseline, bw, bh, current, cw, ch] = convert(kSig, slots);
        auto data = without_lock([&] { return comparison_from_rgba(baseline, bw, bh, current, cw, ch); });
        // A static method has no type argument, so the result is always the registered Comparison
        // class.
        return wrap_comparison(value_or_raise(std::move(data))).release();
    });
}

constexpr const char kFromRgbaDoc[] =
    "from_rgba(baseline_rgba, baseline_width, baseline_height, current_rgba, current_width, current_height)\n"
    "--\n"
    "\n"
    "Create a Comparison from pre-decoded RGBA buffers.";

// METH_STATIC means the first PyObject* parameter of the C function is unused.
const ComparisonMethod kFromRgba{ComparisonMethodSlot::FromRgba,
                                 fast_call("from_rgba", comparison_from_rgba_method, kFromRgbaDoc, METH_STATIC)};

// ---- Attributes and repr ---------------------------------------------------

template <class F>
PyObject* comparison_getter(PyObject* self, F&& read) {
    return entry([&] {
        // The Ref keeps self alive and proves it is a Comparison before comparison_data reads its
        // value.
        Ref receiver = borrow_comparison(self);
        return read(comparison_data(receiver.get())).release();
    });
}

// Both integers become new references owned by the returned tuple.
Ref size_tuple(std::uint64_t w, std::uint64_t h) { return new_tuple(new_uint(w), new_uint(h)); }

PyObject* get_width(PyObject* self, void*) {
    return comparison_getter(self, [](const ComparisonData& d) { return new_uint(d.width); });
}
PyObject* get_height(PyObject* self, void*) {
    return comparison_getter(self, [](const ComparisonData& d) { return new_uint(d.height); });
}
PyObject* get_baseline_size(PyObject* self, void*) {
    return comparison_getter(self,
                             [](const ComparisonData& d) { return size_tuple(d.baseline_width, d.baseline_height); });
}
PyObject* get_current_size(PyObject* self, void*) {
    return comparison_getter(self,
                             [](const ComparisonData& d) { return size_tuple(d.current_width, d.current_height); });
}
PyObject* get_size_mismatch(PyObject* self, void*) {
    return comparison_getter(self, [](const ComparisonData& d) {
        // True when either axis differs; for example, 4x3 against 4x5 gives True.
        return new_bool(d.baseline_width != d.current_width || d.baseline_height != d.current_height);
    });
}

// Every entry has a null setter, so each attribute is read-only; the all-null row ends the table.
PyGetSetDef kGetters[] = {
    {"width", get_width, nullptr, "", nullptr},
    {"height", get_height, nullptr, "", nullptr},
    {"baseline_size", get_baseline_size, nullptr, "", nullptr},
    {"current_size", get_current_size, nullptr, "", nullptr},
    {"size_mismatch", get_size_mismatch, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* comparison_repr(PyObject* self) {
    // For example, a 3x2 canvas gives "Comparison(3x2, 6 pixels)".
    return comparison_getter(self, [](const ComparisonData& d) {
        // The canvas passed the RGBA rule, so its pixel count fits.
        return new_str("Comparison(" + std::to_string(d.width) + "x" + std::to_string(d.height) + ", " +
                       std::to_string(d.width * d.height) + " pixels)");
    });
}

}  // namespace

Ref borrow_comparison(PyObject* obj) { return borrow_instance(obj, ClassId::Comparison); }

const ComparisonData& comparison_data(PyObject* obj) { return value_of<ComparisonData>(obj); }

Ref wrap_comparison(ComparisonData&& data) { return wrap_value(ClassId::Comparison, std::move(data)); }

PyObject* build_type_comparison() {
    // The instance size comes from Instance<ComparisonData>, and dealloc_instance destroys the
    // held value, which frees its storage buffers.
    return build_type(ClassId::Comparison, sizeof(ComparisonObject),
                      {
                          {Py_tp_new, reinterpret_cast<void*>(comparison_new)},
                          {Py_tp_repr, reinterpret_cast<void*>(comparison_repr)},
                          {Py_tp_methods, comparison_method_table()},
                          {Py_tp_getset, kGetters},
                          {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ComparisonData>)},
                      });
}

}  // namespace korvendi::py
