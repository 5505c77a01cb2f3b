// The analysis methods of Comparison: diff_count, diff_count_capped, ssim,
// clusters, diff_image, current_thumbnail and baseline_thumbnail.
//
// Each one matches its arguments, tests the receiver, converts the arguments
// in signature order, runs the range tests, then releases the interpreter lock
// for one Comparison-level operation and turns its result into an object.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "module/analysis_ops.hpp"
#include "module/arguments.hpp"
#include "module/comparison.hpp"
#include "module/frame.hpp"
#include "module/method_args.hpp"
#include "module/registry.hpp"
#include "module/results.hpp"
#include "module/types.hpp"

namespace korvendi::py {

namespace {

// ---- diff_count --------------------------------------------------------------

PyObject* diff_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Built once, on the first call, as a function-local static; C++ guarantees this
    // initialization runs exactly once even if two threads arrive together.
    static const auto kSig = signature_of("Comparison", "diff_count", 0, threshold_params());
    // The lambda runs with the interpreter lock held. Only the closure given to without_lock drops
    // it, so the Python int is created after the lock is back.
    return comparison_method(kSig, self, args, nargs, kwnames, [](const ComparisonData& data, const auto& values) {
        // Built while the lock is still held, so a bad threshold raises before any pixel is
        // compared.
        const PixelDiffOptions options = threshold_options(values);
        // The closure captures data and options by reference; both outlive it, because its result
        // is what without_lock returns.
        return new_uint(value_or_raise(without_lock([&] { return comparison_diff_count(data, options); })));
    });
}

// The text up to the "--" line follows CPython's text-signature convention, so inspect reads it as
// the signature, with $self marking the receiver; the rest is the docstring.
constexpr const char kDiffCountDoc[] =
    "diff_count($self, threshold=0.1, include_aa=False)\n"
    "--\n"
    "\n"
    "Count differing pixels.";

// ---- diff_count_capped -------------------------------------------------------

PyObject* diff_count_capped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const auto kSig = signature_of("Comparison", "diff_count_capped", 1,
                                          params(param<CountArg>("max_diffs")), threshold_params());
    return comparison_method(kSig, self, args, nargs, kwnames, [](const ComparisonData& data, const auto& values) {
        // max_diffs is the first parameter, hence index 0; values_at with 1 hands the threshold
        // values that follow it to threshold_options.
        const std::uint64_t max_diffs = std::get<0>(values);
        // Tested before the zero-cap shortcut: a bad threshold raises even
        // when nothing would be compared.
        const PixelDiffOptions options = threshold_options(values_at<ThresholdValues, 1>(values));
        // For example, a max_diffs of 0 returns 0 even for two completely different images.
        return new_uint(value_or_raise(
            without_lock([&] { return comparison_diff_count_capped(data, options, max_diffs); })));
    });
}

constexpr const char kDiffCountCappedDoc[] =
    "diff_count_capped($self, max_diffs, threshold=0.1, include_aa=False)\n"
    "--\n"
    "\n"
    "Count differing pixels with early exit.";

// ---- ssim ------------------------------------------------------------------------

PyObject* ssim(PyObject* self, PyObject*) {
    // ssim takes no arguments (METH_NOARGS), so it has no signature and no comparison_method; the
    // receiver is tested here instead, inside entry like the rest of the body.
    return entry([&] {
        Ref receiver = borrow_comparison(self);
        const ComparisonData& data = comparison_data(receiver.get());
        // data refers into the object held by receiver, which lives until the body ends, past the
        // lock-free call.
        auto score = value_or_raise(without_lock([&] { return comparison_ssim(data); }));
        // release passes the new float's reference to the caller as the method's return value.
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
    static const auto kSig = signature_of("Comparison", "clusters", 0, cluster_params());
    return comparison_method(kSig, self, args, nargs, kwnames, [](const ComparisonData& data, const auto& values) {
        // One request carries both option sets: request.options picks the counted pixels, and
        // request.clusters shapes the grouping.
        const ClusterRequest request = cluster_request(values);
        auto record = value_or_raise(
            without_lock([&] { return comparison_clusters(data, request.options, request.clusters); }));
        // The record is moved, not copied, into the Python result.
        return clusters_result_from_record(std::move(record));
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
    static const auto kSig = signature_of("Comparison", "diff_image", 0, diff_image_params());
    return comparison_method(kSig, self, args, nargs, kwnames, [](const ComparisonData& data, const auto& values) {
        // Covers threshold, alpha, include_aa and the three colours, as listed in kDiffImageDoc.
        const PixelDiffOptions options = diff_image_options(values);
        return bytes_or_raise(without_lock([&] { return comparison_diff_image(data, options); }));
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
    // Captures op by reference; comparison_method runs the lambda before returning, so op is still
    // in scope.
    return comparison_method(sig, self, args, nargs, kwnames, [&](const ComparisonData& data, const auto& values) {
        // Values arrive in signature order: width always has a value (default 200), while the
        // three optional limits are empty when omitted.
        const auto& [width, height, min_width, min_height] = values;
        // op is comparison_current_thumbnail or comparison_baseline_thumbnail, fixed by the
        // caller; both take this same argument list.
        return bytes_or_raise(without_lock([&] { return op(data, width, height, min_width, min_height); }));
    });
}

auto thumbnail_signature(const char* name) {
    // width defaults to 200 and the other three default to absent, so a bare current_thumbnail()
    // passes 200 as max_width and no other limit.
    return signature("Comparison", name, 0, param<CountArg>("width", 200), param<OptionalCountArg>("height"),
                     param<OptionalCountArg>("min_width"), param<OptionalCountArg>("min_height"));
}

PyObject* current_thumbnail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Each method keeps its own static, since the signature carries the method's name.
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

const ComparisonMethod kDiffCount{ComparisonMethodSlot::DiffCount, fast_call("diff_count", diff_count, kDiffCountDoc)};
// fast_call is given every function with the (self, args, nargs, kwnames) vectorcall form.
const ComparisonMethod kDiffCountCapped{ComparisonMethodSlot::DiffCountCapped,
                                        fast_call("diff_count_capped", diff_count_capped, kDiffCountCappedDoc)};
// ssim is the one entry written out by hand: METH_NOARGS makes CPython call it with self and a
// null second argument, which ssim ignores.
const ComparisonMethod kSsim{ComparisonMethodSlot::Ssim, {"ssim", ssim, METH_NOARGS, kSsimDoc}};
const ComparisonMethod kClusters{ComparisonMethodSlot::Clusters, fast_call("clusters", clusters, kClustersDoc)};
const ComparisonMethod kDiffImage{ComparisonMethodSlot::DiffImage, fast_call("diff_image", diff_image, kDiffImageDoc)};
const ComparisonMethod kCurrentThumbnail{ComparisonMethodSlot::CurrentThumbnail,
                                         fast_call("current_thumbnail", current_thumbnail, kCurrentThumbnailDoc)};
const ComparisonMethod kBaselineThumbnail{ComparisonMethodSlot::BaselineThumbnail,
                                          fast_call("baseline_thumbnail", baseline_thumbnail, kBaselineThumbnailDoc)};

}  // namespace

}  // namespace korvendi::py
