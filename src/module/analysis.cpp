// The analysis methods of Comparison: diff_count, diff_count_capped, ssim,
// clusters, diff_image, current_thumbnail and baseline_thumbnail.
//
// Each one matches its arguments, tests the receiver, converts the arguments
// in signature order, runs the range tests, then releases the interpreter lock
// for one Comparison-level operation and turns its result into an object.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "module/analysis_ops.hpp"
#include "module/arguments.hpp"
#include "module/comparison.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"
#include "module/results.hpp"
#include "module/types.hpp"

namespace korvendi::py {

namespace {

constexpr Rgb kDiffColor{255, 0, 0};
constexpr Rgb kAaColor{255, 255, 0};

// ---- diff_count --------------------------------------------------------------

PyObject* diff_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature("Comparison", "diff_count", 0, param<FloatArg>("threshold", 0.1),
                                           param<BoolArg>("include_aa", false));
        auto slots = match(kSig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto [threshold, include_aa] = convert(kSig, slots);
        const PixelDiffOptions options = make_threshold_options(threshold, include_aa);
        const ComparisonData& data = comparison_data(receiver.get());
        auto count = value_or_raise(without_lock([&] { return comparison_diff_count(data, options); }));
        return new_uint(count).release();
    });
}

constexpr const char kDiffCountDoc[] =
    "diff_count($self, threshold=0.1, include_aa=False)\n"
    "--\n"
    "\n"
    "Count differing pixels.";

// ---- diff_count_capped -------------------------------------------------------

PyObject* diff_count_capped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig =
            signature("Comparison", "diff_count_capped", 1, param<CountArg>("max_diffs"),
                      param<FloatArg>("threshold", 0.1), param<BoolArg>("include_aa", false));
        auto slots = match(kSig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto [max_diffs, threshold, include_aa] = convert(kSig, slots);
        // Tested before the zero-cap shortcut: a bad threshold raises even
        // when nothing would be compared.
        const PixelDiffOptions options = make_threshold_options(threshold, include_aa);
        const ComparisonData& data = comparison_data(receiver.get());
        auto count = value_or_raise(
            without_lock([&] { return comparison_diff_count_capped(data, options, max_diffs); }));
        return new_uint(count).release();
    });
}

constexpr const char kDiffCountCappedDoc[] =
    "diff_count_capped($self, max_diffs, threshold=0.1, include_aa=False)\n"
    "--\n"
    "\n"
    "Count differing pixels with early exit.";

// ---- ssim ------------------------------------------------------------------------

PyObject* ssim(PyObject* self, PyObject*) {
    return entry([&] {
        Ref receiver = borrow_comparison(self);
        const ComparisonData& data = comparison_data(receiver.get());
        auto score = value_or_raise(without_lock([&] { return comparison_ssim(data); }));
        return new_float(score).release();
    });
}

constexpr const char kSsimDoc[] =
    "ssim($self)\n"
    "--\n"
    "\n"
    "Compute SSIM (structural similarity) score.";

// ---- clusters ----------------------------------------------------------------

PyObject* clusters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature(
            "Comparison", "clusters", 0, param<FloatArg>("threshold", 0.1), param<BoolArg>("include_aa", false),
            param<CountArg>("min_pixels", 16), param<CountArg>("min_side", 0), param<CountArg>("dilation", 4),
            param<OptionalCountArg>("max_clusters"), param<CountArg>("merge_gap", 0),
            param<FloatArg>("merge_overlap", 0.5));
        auto slots = match(kSig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto [threshold, include_aa, min_pixels, min_side, dilation, max_clusters, merge_gap, merge_overlap] =
            convert(kSig, slots);
        // Only the threshold has a range; the cluster settings reach the engine
        // as given (any merge_overlap, NaN included).
        const PixelDiffOptions options = make_threshold_options(threshold, include_aa);
        ClusterOptions cluster_options;
        cluster_options.max_clusters = max_clusters;
        cluster_options.min_pixels = min_pixels;
        cluster_options.min_side = min_side;
        cluster_options.dilation = dilation;
        cluster_options.merge_gap = merge_gap;
        cluster_options.merge_overlap = merge_overlap;
        const ComparisonData& data = comparison_data(receiver.get());
        auto record = value_or_raise(
            without_lock([&] { return comparison_clusters(data, options, cluster_options); }));
        return clusters_result_from_record(std::move(record)).release();
    });
}

constexpr const char kClustersDoc[] =
    "clusters($self, threshold=0.1, include_aa=False, min_pixels=16, min_side=0, dilation=4, max_clusters=None, "
    "merge_gap=0, merge_overlap=0.5)\n"
    "--\n"
    "\n"
    "Compute connected-component clusters of differing pixels.";

// ---- diff_image ----------------------------------------------------------------

PyObject* diff_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature(
            "Comparison", "diff_image", 0, param<FloatArg>("threshold", 0.1), param<FloatArg>("alpha", 0.1),
            param<BoolArg>("include_aa", false), param<ColourArg>("diff_color", kDiffColor),
            param<ColourArg>("aa_color", kAaColor), param<OptionalColourArg>("diff_color_alt"));
        auto slots = match(kSig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto [threshold, alpha, include_aa, diff_color, aa_color, diff_color_alt] = convert(kSig, slots);
        const PixelDiffOptions options =
            make_pixel_diff_options(threshold, alpha, diff_color, aa_color, diff_color_alt, include_aa);
        const ComparisonData& data = comparison_data(receiver.get());
        auto png = value_or_raise(without_lock([&] { return comparison_diff_image(data, options); }));
        Ref bytes = new_bytes(png.data(), png.size());
        return bytes.release();
    });
}

constexpr const char kDiffImageDoc[] =
    "diff_image($self, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., aa_color=..., "
    "diff_color_alt=None)\n"
    "--\n"
    "\n"
    "Generate the diff image as PNG bytes.";

// ---- thumbnails ------------------------------------------------------------------

using ThumbnailOp = Expected<ByteBuffer> (*)(const ComparisonData&, std::uint64_t, std::optional<std::uint64_t>,
                                             std::optional<std::uint64_t>, std::optional<std::uint64_t>);

// Both thumbnail methods: no range tests here, the engine refuses zero limits.
template <class Sig>
PyObject* thumbnail_method(const Sig& sig, ThumbnailOp op, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return entry([&] {
        auto slots = match(sig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto [width, height, min_width, min_height] = convert(sig, slots);
        const ComparisonData& data = comparison_data(receiver.get());
        auto webp =
            value_or_raise(without_lock([&] { return op(data, width, height, min_width, min_height); }));
        Ref bytes = new_bytes(webp.data(), webp.size());
        return bytes.release();
    });
}

auto thumbnail_signature(const char* name) {
    return signature("Comparison", name, 0, param<CountArg>("width", 200), param<OptionalCountArg>("height"),
                     param<OptionalCountArg>("min_width"), param<OptionalCountArg>("min_height"));
}

PyObject* current_thumbnail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const auto kSig = thumbnail_signature("current_thumbnail");
    return thumbnail_method(kSig, comparison_current_thumbnail, self, args, nargs, kwnames);
}

PyObject* baseline_thumbnail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const auto kSig = thumbnail_signature("baseline_thumbnail");
    return thumbnail_method(kSig, comparison_baseline_thumbnail, self, args, nargs, kwnames);
}

constexpr const char kCurrentThumbnailDoc[] =
    "current_thumbnail($self, width=200, height=None, min_width=None, min_height=None)\n"
    "--\n"
    "\n"
    "Generate a lossless WebP thumbnail of the current image.\n"
    "\n"
    "When scaling would make either dimension smaller than `min_width` /\n"
    "`min_height`, the original is top-left cropped instead (no upscaling).";

constexpr const char kBaselineThumbnailDoc[] =
    "baseline_thumbnail($self, width=200, height=None, min_width=None, min_height=None)\n"
    "--\n"
    "\n"
    "Generate a lossless WebP thumbnail of the baseline image.";

// ---- Registration ------------------------------------------------------------------

constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

const ComparisonMethod kDiffCount{ComparisonMethodSlot::DiffCount,
                                  {"diff_count", as_method(diff_count), kFastCall, kDiffCountDoc}};
const ComparisonMethod kDiffCountCapped{
    ComparisonMethodSlot::DiffCountCapped,
    {"diff_count_capped", as_method(diff_count_capped), kFastCall, kDiffCountCappedDoc}};
const ComparisonMethod kSsim{ComparisonMethodSlot::Ssim, {"ssim", ssim, METH_NOARGS, kSsimDoc}};
const ComparisonMethod kClusters{ComparisonMethodSlot::Clusters,
                                 {"clusters", as_method(clusters), kFastCall, kClustersDoc}};
const ComparisonMethod kDiffImage{ComparisonMethodSlot::DiffImage,
                                  {"diff_image", as_method(diff_image), kFastCall, kDiffImageDoc}};
const ComparisonMethod kCurrentThumbnail{
    ComparisonMethodSlot::CurrentThumbnail,
    {"current_thumbnail", as_method(current_thumbnail), kFastCall, kCurrentThumbnailDoc}};
const ComparisonMethod kBaselineThumbnail{
    ComparisonMethodSlot::BaselineThumbnail,
    {"baseline_thumbnail", as_method(baseline_thumbnail), kFastCall, kBaselineThumbnailDoc}};

}  // namespace

}  // namespace korvendi::py
