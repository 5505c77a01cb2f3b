// What the Comparison methods and the batch functions share in their argument
// handling: the parameter groups that several callables list (threshold and
// include_aa, the diff-image settings, the cluster settings), the packing of
// those groups' converted values into option records, and the frame of a
// Comparison method.
//
// A callable is described by joining groups in order:
//
//     static const auto kSig = signature_of("Comparison", "aligned_clusters", 1,
//                                           params(param<AlignmentArg>("alignment")), cluster_params());
//
// and a group's values are picked out of the converted tuple by position:
//
//     const ClusterRequest request = cluster_request(values_at<ClusterValues, 1>(values));
#pragma once

#include <Python.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/buffer.hpp"
#include "engine/error.hpp"
#include "engine/options.hpp"
#include "module/arguments.hpp"
#include "module/comparison.hpp"
#include "module/frame.hpp"
#include "module/types.hpp"

namespace korvendi::py {

inline constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

// A method-table entry with the fast-call convention with keywords.
inline PyMethodDef fast_call(const char* name, FastCallKeywords function, const char* doc, int extra_flags = 0) {
    return PyMethodDef{name, as_method(function), kFastCall | extra_flags, doc};
}

// ---- Parameter groups -------------------------------------------------------

template <class... Kinds>
std::tuple<Param<Kinds>...> params(Param<Kinds>... group) {
    return std::tuple<Param<Kinds>...>(group...);
}

// `threshold`=0.1, `include_aa`=False.
inline auto threshold_params() {
    return params(param<FloatArg>("threshold", 0.1), param<BoolArg>("include_aa", false));
}

// `threshold`=0.1, `alpha`=0.1, `include_aa`=False, `diff_color`=(255, 0, 0),
// `aa_color`=(255, 255, 0), `diff_color_alt`=None.
inline auto diff_image_params() {
    return params(param<FloatArg>("threshold", 0.1), param<FloatArg>("alpha", 0.1), param<BoolArg>("include_aa", false),
                  param<ColourArg>("diff_color", Rgb{255, 0, 0}), param<ColourArg>("aa_color", Rgb{255, 255, 0}),
                  param<OptionalColourArg>("diff_color_alt"));
}

// threshold and include_aa, then `min_pixels`=16, `min_side`=0, `dilation`=4,
// `max_clusters`=None, `merge_gap`=0, `merge_overlap`=0.5.
inline auto cluster_params() {
    return std::tuple_cat(threshold_params(),
                          params(param<CountArg>("min_pixels", 16), param<CountArg>("min_side", 0),
                                 param<CountArg>("dilation", 4), param<OptionalCountArg>("max_clusters"),
                                 param<CountArg>("merge_gap", 0), param<FloatArg>("merge_overlap", 0.5)));
}

// The description of a callable whose parameters are the groups joined in order.
template <class... Groups>
auto signature_of(const char* owner, const char* name, std::size_t required, const Groups&... groups) {
    return std::apply([&](const auto&... all) { return signature(owner, name, required, all...); },
                      std::tuple_cat(groups...));
}

// ---- Converted values of a group --------------------------------------------

template <class Group>
struct GroupValuesOf;

template <class... Kinds>
struct GroupValuesOf<std::tuple<Param<Kinds>...>> {
    using type = std::tuple<typename Kinds::value_type...>;
};

template <class Group>
using GroupValues = typename GroupValuesOf<Group>::type;

using ThresholdValues = GroupValues<decltype(threshold_params())>;
using DiffImageValues = GroupValues<decltype(diff_image_params())>;
using ClusterValues = GroupValues<decltype(cluster_params())>;

// The values of a group that starts at parameter `From` of the converted tuple.
template <class Values, std::size_t From, class Converted>
Values values_at(const Converted& converted) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return Values(std::get<From + I>(converted)...);
    }(std::make_index_sequence<std::tuple_size_v<Values>>{});
}

// ---- Option records ------------------------------------------------------------

// Tests the threshold; alpha and the colours take their fixed values.
inline PixelDiffOptions threshold_options(const ThresholdValues& values) {
    const auto& [threshold, include_aa] = values;
    return make_threshold_options(threshold, include_aa);
}

// Tests the threshold, then alpha, and packs all six values.
inline PixelDiffOptions diff_image_options(const DiffImageValues& values) {
    const auto& [threshold, alpha, include_aa, diff_color, aa_color, diff_color_alt] = values;
    return make_pixel_diff_options(threshold, alpha, diff_color, aa_color, diff_color_alt, include_aa);
}

struct ClusterRequest {
    PixelDiffOptions options;
    ClusterOptions clusters;
};

// Tests the threshold only: the cluster settings reach the engine as given
// (any merge_overlap, NaN included).
inline ClusterRequest cluster_request(const ClusterValues& values) {
    const auto& [threshold, include_aa, min_pixels, min_side, dilation, max_clusters, merge_gap, merge_overlap] =
        values;
    ClusterRequest request{make_threshold_options(threshold, include_aa), ClusterOptions{}};
    request.clusters.max_clusters = max_clusters;
    request.clusters.min_pixels = min_pixels;
    request.clusters.min_side = min_side;
    request.clusters.dilation = dilation;
    request.clusters.merge_gap = merge_gap;
    request.clusters.merge_overlap = merge_overlap;
    return request;
}

// ---- Results -------------------------------------------------------------------

// A bytes object holding the engine's buffer, or its error raised.
inline Ref bytes_or_raise(Expected<ByteBuffer>&& result) {
    const ByteBuffer buffer = value_or_raise(std::move(result));
    return new_bytes(buffer.data(), buffer.size());
}

// ---- The frame of a Comparison method ------------------------------------------

// Matches the arguments, tests the receiver, converts the arguments in
// parameter order, then hands the receiver's stored pair and the converted
// values to `body`, which runs the range tests and the unlocked engine call
// and returns the result object. The receiver is held until `body` returns.
template <class Sig, class Body>
PyObject* comparison_method(const Sig& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, Body&& body) {
    return entry([&] {
        auto slots = match(sig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto values = convert(sig, slots);
        Ref result = body(comparison_data(receiver.get()), values);
        return result.release();
    });
}

}  // namespace korvendi::py
