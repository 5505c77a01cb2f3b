// Argument matching and conversion, driven by one description per callable:
//
//     static const auto kSig = signature("Comparison", "diff_count", 0,
//                                        param<FloatArg>("threshold", 0.1),
//                                        param<BoolArg>("include_aa", false));
//     auto slots = match(kSig, args, nargs, kwnames);   // TypeErrors of matching
//     Ref receiver = borrow_comparison(self);           // receiver test
//     auto [threshold, include_aa] = convert(kSig, slots);
//
// Conversions run in parameter order; an absent argument takes its default
// unconverted, and optional kinds take None as absent. A conversion that fails
// with exactly TypeError is raised anew as "argument '{}': {}".
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/buffer.hpp"
#include "engine/options.hpp"
#include "module/frame.hpp"
#include "module/pipelines.hpp"

namespace korvendi::py {

// ---- Conversion kinds ------------------------------------------------------

// A bytes object (or subclass instance), read in place for the call.
struct BytesArg {
    using value_type = ByteView;
    using default_type = std::monostate;
    static constexpr bool optional = false;
    static ByteView convert(PyObject* obj);
};

// What PyFloat_AsDouble takes; NaN and infinities pass.
struct FloatArg {
    using value_type = double;
    using default_type = double;
    static constexpr bool optional = false;
    static double convert(PyObject* obj);
};

// True or False, or a numpy bool scalar.
struct BoolArg {
    using value_type = bool;
    using default_type = bool;
    static constexpr bool optional = false;
    static bool convert(PyObject* obj);
};

// An unsigned 64-bit integer from an int or any object with __index__.
struct CountArg {
    using value_type = std::uint64_t;
    using default_type = std::uint64_t;
    static constexpr bool optional = false;
    static std::uint64_t convert(PyObject* obj);
};

// Arg's value, or nothing when the argument is None or left out.
template <class Arg>
struct OptionalArg {
    using value_type = std::optional<typename Arg::value_type>;
    using default_type = std::monostate;
    static constexpr bool optional = true;
    static value_type convert(PyObject* obj) { return Arg::convert(obj); }
};

using OptionalCountArg = OptionalArg<CountArg>;

// One byte, 0 to 255.
struct ByteArg {
    using value_type = std::uint8_t;
    using default_type = std::uint8_t;
    static constexpr bool optional = false;
    static std::uint8_t convert(PyObject* obj);
};

// A 3-tuple of bytes.
struct ColourArg {
    using value_type = Rgb;
    using default_type = Rgb;
    static constexpr bool optional = false;
    static Rgb convert(PyObject* obj);
};

using OptionalColourArg = OptionalArg<ColourArg>;

// A RowAlignment, held for the call.
struct AlignmentArg {
    using value_type = Ref;
    using default_type = std::monostate;
    static constexpr bool optional = false;
    static Ref convert(PyObject* obj);
};

// A sequence of 2-tuples of byte sequences, copied into owned buffers.
struct PairsArg {
    using value_type = std::vector<PngPair>;
    using default_type = std::monostate;
    static constexpr bool optional = false;
    static std::vector<PngPair> convert(PyObject* obj);
};

// One image of a pair: a byte sequence (not a str) copied element by element.
ByteBuffer copy_byte_sequence(PyObject* obj);

// ---- Callable descriptions ---------------------------------------------------

template <class Kind>
struct Param {
    const char* name;
    typename Kind::default_type fallback{};
};

template <class Kind>
Param<Kind> param(const char* name, typename Kind::default_type fallback = {}) {
    return Param<Kind>{name, fallback};
}

// The non-typed part of a description, used by the matcher and for messages.
struct CallableInfo {
    const char* owner;  // class name; nullptr for module functions
    const char* name;
    std::span<const char* const> params;
    std::size_t required;
};

// "{}.{}()" for methods and constructors, "{}()" for module functions.
std::string full_name(const CallableInfo& info);

template <class... Kinds>
struct Signature {
    const char* owner;
    const char* name;
    std::size_t required;
    std::tuple<Param<Kinds>...> params;
    std::array<const char*, sizeof...(Kinds)> names;

    CallableInfo info() const { return CallableInfo{owner, name, names, required}; }
};

template <class... Kinds>
Signature<Kinds...> signature(const char* owner, const char* name, std::size_t required, Param<Kinds>... params) {
    return Signature<Kinds...>{owner, name, required, std::tuple<Param<Kinds>...>(params...), {params.name...}};
}

// Matched arguments: one borrowed reference or NULL per parameter.
template <std::size_t N>
using Slots = std::array<PyObject*, N>;

// Fast-call matching: positional values, then keyword values named by kwnames.
void match_arguments(const CallableInfo& info, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots);

// Constructor matching: an argument tuple and a keyword dict (or NULL), the
// keywords taken in the dict's order.
void match_arguments(const CallableInfo& info, PyObject* args, PyObject* kwargs, PyObject** slots);

template <class... Kinds>
Slots<sizeof...(Kinds)> match(const Signature<Kinds...>& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    Slots<sizeof...(Kinds)> slots{};
    match_arguments(sig.info(), args, nargs, kwnames, slots.data());
    return slots;
}

template <class... Kinds>
Slots<sizeof...(Kinds)> match(const Signature<Kinds...>& sig, PyObject* args, PyObject* kwargs) {
    Slots<sizeof...(Kinds)> slots{};
    match_arguments(sig.info(), args, kwargs, slots.data());
    return slots;
}

// Rewrites the pending conversion error of `param_name` by the argument
// prefix rule (or turns an internal-fault exception into a fault of this
// call), then throws PythonError.
[[noreturn]] void fail_conversion(const char* param_name);

// A description that leaves a parameter without default optional is broken.
[[noreturn]] void missing_without_default(const char* param_name);

template <class Kind>
typename Kind::value_type convert_one(const Param<Kind>& p, PyObject* obj) {
    if constexpr (Kind::optional) {
        if (obj == nullptr || obj == Py_None) return std::nullopt;
    } else if constexpr (!std::is_same_v<typename Kind::default_type, std::monostate>) {
        if (obj == nullptr) return p.fallback;
    } else {
        if (obj == nullptr) missing_without_default(p.name);
    }
    try {
        return Kind::convert(obj);
    } catch (const PythonError&) {
        fail_conversion(p.name);
    }
}

template <class... Kinds, std::size_t... I>
std::tuple<typename Kinds::value_type...> convert_all(const Signature<Kinds...>& sig,
                                                      const Slots<sizeof...(Kinds)>& slots,
                                                      std::index_sequence<I...>) {
    // Braced initialisation evaluates left to right: parameter order.
    return std::tuple<typename Kinds::value_type...>{convert_one(std::get<I>(sig.params), slots[I])...};
}

template <class... Kinds>
std::tuple<typename Kinds::value_type...> convert(const Signature<Kinds...>& sig,
                                                  const Slots<sizeof...(Kinds)>& slots) {
    return convert_all(sig, slots, std::index_sequence_for<Kinds...>{});
}

// ---- Range tests and option records ---------------------------------------

// ValueError `message` unless 0.0 <= value <= 1.0 (NaN fails, -0.0 passes).
void check_unit_range(double value, const char* message);

inline constexpr const char* kThresholdRange = kThresholdRangeText;
inline constexpr const char* kAlphaRange = kAlphaRangeText;

// Tests threshold, then alpha, and packs the six values.
PixelDiffOptions make_pixel_diff_options(double threshold, double alpha, Rgb diff_color, Rgb aa_color,
                                         std::optional<Rgb> diff_color_alt, bool include_aa);

// For callers that expose a threshold but no alpha or colours: tests the
// threshold alone and fills in the fixed values.
PixelDiffOptions make_threshold_options(double threshold, bool include_aa);

}  // namespace korvendi::py
