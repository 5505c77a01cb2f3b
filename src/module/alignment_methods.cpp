// The row-alignment methods of Comparison: row_alignment, which returns a
// RowAlignment holding the engine's whole record, and the shift-aware
// aligned_ssim, aligned_clusters and aligned_diff_image, which take such a
// RowAlignment back.
#include <Python.h>

#include <cstdint>
#include <tuple>
#include <utility>

#include "module/alignment_ops.hpp"
#include "module/arguments.hpp"
#include "module/comparison.hpp"
#include "module/frame.hpp"
#include "module/method_args.hpp"
#include "module/registry.hpp"
#include "module/results.hpp"
#include "module/types.hpp"

namespace korvendi::py {

namespace {

// The range text given to check_unit_range when max_edit_ratio falls outside it.
constexpr const char* kMaxEditRatioRange = kMaxEditRatioRangeText;

// ---- row_alignment ---------------------------------------------------------------

PyObject* row_alignment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Built once, on the first call. The docstring's order (threshold, include_aa, max_edit_ratio,
    // max_edit_rows) matches the parameter groups here. This is why values_at reads the threshold
    // group from index 0 and the edit budget from index 2.
    static const auto kSig =
        signature_of("Comparison", "row_alignment", 0, threshold_params(),
                     params(param<FloatArg>("max_edit_ratio", 0.25), param<CountArg>("max_edit_rows", 2048)));
    // The lambda runs on the data of the Comparison `self` and on the parsed argument values, and
    // its return value becomes the method's result.
    return comparison_method(kSig, self, args, nargs, kwnames, [](const ComparisonData& data, const auto& values) {
        const PixelDiffOptions options = threshold_options(values_at<ThresholdValues, 0>(values));
        const auto& [max_edit_ratio, max_edit_rows] = values_at<std::tuple<double, std::uint64_t>, 2>(values);
        // Checked before any engine work starts, so a bad ratio raises without computing anything.
        check_unit_range(max_edit_ratio, kMaxEditRatioRange);
        // The ratio and the row cap together form the edit budget; when it is exceeded, the record
        // comes back with `aligned` False rather than as an error.
        const AlignOptions align{max_edit_ratio, max_edit_rows};
        // The fingerprint of an aligned record reaches the Comparison inside
        // this call, so it stays even if building the objects fails below.
        auto record = without_lock([&] { return comparison_row_alignment(data, options, align); });
        // An engine error becomes a Python exception here. Otherwise the record is moved into the
        // returned RowAlignment, which keeps all of it for the shift-aware methods.
        return row_alignment_from_record(value_or_raise(std::move(record)));
    });
}

// The first line and the "--" line give Python the method's text signature; the rest is the help
// text.
constexpr const char kRowAlignmentDoc[] =
    "row_alignment($self, threshold=0.1, include_aa=False, max_edit_ratio=0.25, max_edit_rows=2048)\n"
    "--\n"
    "\n"
    "Align the rows of the two images to tell a vertical shift from real changes.\n"
    "\n"
    "`aligned` is False when the pair could not be aligned \xe2\x80\x94 the edit budget\n"
    "was exceeded, or the widths differ, since alignment is vertical only.\n"
    "Every other field is then zero or empty.";

// ---- The shift-aware methods ---------------------------------------------------------

auto alignment_param() { return params(param<AlignmentArg>("alignment")); }

// The frame of the three shift-aware methods: `alignment` is their first
// parameter, held until the method returns; `body` gets the record it holds.
template <class Sig, class Body>
PyObject* shift_aware_method(const Sig& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, Body&& body) {
    // `body` is captured by reference, which holds because comparison_method calls the lambda
    // before shift_aware_method returns.
    return comparison_method(sig, self, args, nargs, kwnames, [&](const ComparisonData& data, const auto& values) {
        // Values index 0 is the alignment argument; the record reference stays valid because that
        // argument is held until the method returns.
        const RowAlignmentRecord& record = row_alignment_record(std::get<0>(values).get());
        return body(data, record, values);
    });
}

// ---- aligned_ssim ------------------------------------------------------------------

PyObject* aligned_ssim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Only the alignment parameter is declared, so the lambda ignores the values and uses the
    // record alone.
    static const auto kSig = signature_of("Comparison", "aligned_ssim", 1, alignment_param());
    return shift_aware_method(kSig, self, args, nargs, kwnames,
                              [](const ComparisonData& data, const RowAlignmentRecord& record, const auto&) {
                                  // The score is computed outside the lock, using only the matched
                                  // rows that the record lists.
                                  auto score = without_lock([&] { return comparison_aligned_ssim(data, record); });
                                  // An engine error, such as an alignment from another pair,
                                  // raises here; otherwise the score comes back as a Python float.
                                  return new_float(value_or_raise(std::move(score)));
                              });
}

constexpr const char kAlignedSsimDoc[] =
    "aligned_ssim($self, alignment)\n"
    "--\n"
    "\n"
    "Compute SSIM over the matched rows only, so a shift does not lower the score.";

// ---- aligned_clusters ----------------------------------------------------------------

PyObject* aligned_clusters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The cluster parameters come after alignment, so their values start at index 1.
    static const auto kSig = signature_of("Comparison", "aligned_clusters", 1, alignment_param(), cluster_params());
    return shift_aware_method(
        kSig, self, args, nargs, kwnames,
        [](const ComparisonData& data, const RowAlignmentRecord& record, const auto& values) {
            // cluster_request splits the parsed values into pixel-diff options and cluster
            // settings, which are passed as two separate arguments.
            const ClusterRequest request = cluster_request(values_at<ClusterValues, 1>(values));
            auto result = without_lock(
                [&] { return comparison_aligned_clusters(data, record, request.options, request.clusters); });
            // The engine result, with its mask of changed content only, is turned into the Python
            // clusters result.
            return clusters_result_from_record(value_or_raise(std::move(result)));
        });
}

constexpr const char kAlignedClustersDoc[] =
    "aligned_clusters($self, alignment, threshold=0.1, include_aa=False, min_pixels=16, min_side=0, dilation=4, "
    "max_clusters=None, merge_gap=0, merge_overlap=0.5)\n"
    "--\n"
    "\n"
    "Cluster the changed content, ignoring the shifted rows.\n"
    "\n"
    "The mask holds the changed content only, drawn like `aligned_diff_image`.\n"
    "The shift bands are the other half of the answer: read `alignment.bands`\n"
    "to decide whether to absorb a shift or flag it. Raises if the alignment\n"
    "failed or came from another image pair.";

// ---- aligned_diff_image ----------------------------------------------------------------

PyObject* aligned_diff_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The diff-image parameters come after alignment, so their values start at index 1.
    static const auto kSig =
        signature_of("Comparison", "aligned_diff_image", 1, alignment_param(), diff_image_params());
    return shift_aware_method(
        kSig, self, args, nargs, kwnames,
        [](const ComparisonData& data, const RowAlignmentRecord& record, const auto& values) {
            // These options carry the drawing colours and alpha as well as the threshold settings.
            const PixelDiffOptions options = diff_image_options(values_at<DiffImageValues, 1>(values));
            // The PNG bytes come back as a Python bytes object, or the engine error raises.
            return bytes_or_raise(
                without_lock([&] { return comparison_aligned_diff_image(data, record, options); }));
        });
}

constexpr const char kAlignedDiffImageDoc[] =
    "aligned_diff_image($self, alignment, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., "
    "aa_color=..., diff_color_alt=None)\n"
    "--\n"
    "\n"
    "Generate the shift-aware diff image as PNG bytes, in current-image coordinates.";

// Each method is tied to its ComparisonMethodSlot and exposed as a fast-call method that carries
// its docstring.
const ComparisonMethod kRowAlignment{ComparisonMethodSlot::RowAlignment,
                                     fast_call("row_alignment", row_alignment, kRowAlignmentDoc)};
const ComparisonMethod kAlignedClusters{ComparisonMethodSlot::AlignedClusters,
                                        fast_call("aligned_clusters", aligned_clusters, kAlignedClustersDoc)};
const ComparisonMethod kAlignedDiffImage{ComparisonMethodSlot::AlignedDiffImage,
                                         fast_call("aligned_diff_image", aligned_diff_image, kAlignedDiffImageDoc)};
const ComparisonMethod kAlignedSsim{ComparisonMethodSlot::AlignedSsim,
                                   fast_call("aligned_ssim", aligned_ssim, kAlignedSsimDoc)};

}  // namespace

}  // namespace korvendi::py
