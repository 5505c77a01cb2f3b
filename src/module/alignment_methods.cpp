// The row-alignment methods of Comparison: row_alignment, which returns a
// RowAlignment holding the engine's whole record, and the shift-aware
// aligned_ssim, aligned_clusters and aligned_diff_image, which take such a
// RowAlignment back.
#include <Python.h>

#include <utility>

#include "module/alignment_ops.hpp"
#include "module/arguments.hpp"
#include "module/comparison.hpp"
#include "module/frame.hpp"
#include "module/registry.hpp"
#include "module/results.hpp"
#include "module/types.hpp"

namespace korvendi::py {

namespace {

constexpr const char* kMaxEditRatioRange = "max_edit_ratio must be in the range [0.0, 1.0]";

// ---- row_alignment ---------------------------------------------------------------

PyObject* row_alignment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature("Comparison", "row_alignment", 0, param<FloatArg>("threshold", 0.1),
                                           param<BoolArg>("include_aa", false),
                                           param<FloatArg>("max_edit_ratio", 0.25),
                                           param<CountArg>("max_edit_rows", 2048));
        auto slots = match(kSig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto [threshold, include_aa, max_edit_ratio, max_edit_rows] = convert(kSig, slots);
        const PixelDiffOptions options = make_threshold_options(threshold, include_aa);
        check_unit_range(max_edit_ratio, kMaxEditRatioRange);
        const AlignOptions align{max_edit_ratio, max_edit_rows};

        const ComparisonData& data = comparison_data(receiver.get());
        // The fingerprint of an aligned record reaches the Comparison inside
        // this call, so it stays even if building the objects fails below.
        auto record = without_lock([&] { return comparison_row_alignment(data, options, align); });
        return row_alignment_from_record(value_or_raise(std::move(record))).release();
    });
}

constexpr const char kRowAlignmentDoc[] =
    "row_alignment($self, threshold=0.1, include_aa=False, max_edit_ratio=0.25, max_edit_rows=2048)\n"
    "--\n"
    "\n"
    "Align the rows of the two images to tell a vertical shift from real changes.\n"
    "\n"
    "`aligned` is False when the pair could not be aligned \xe2\x80\x94 the edit budget\n"
    "was exceeded, or the widths differ, since alignment is vertical only.\n"
    "Every other field is then zero or empty.";

// ---- aligned_ssim ------------------------------------------------------------------

PyObject* aligned_ssim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature("Comparison", "aligned_ssim", 1, param<AlignmentArg>("alignment"));
        auto slots = match(kSig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto [alignment] = convert(kSig, slots);

        const ComparisonData& data = comparison_data(receiver.get());
        const RowAlignmentRecord& record = row_alignment_record(alignment.get());
        auto score = without_lock([&] { return comparison_aligned_ssim(data, record); });
        return new_float(value_or_raise(std::move(score))).release();
    });
}

constexpr const char kAlignedSsimDoc[] =
    "aligned_ssim($self, alignment)\n"
    "--\n"
    "\n"
    "Compute SSIM over the matched rows only, so a shift does not lower the score.";

// ---- aligned_clusters ----------------------------------------------------------------

PyObject* aligned_clusters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        static const auto kSig = signature(
            "Comparison", "aligned_clusters", 1, param<AlignmentArg>("alignment"), param<FloatArg>("threshold", 0.1),
            param<BoolArg>("include_aa", false), param<CountArg>("min_pixels", 16), param<CountArg>("min_side", 0),
            param<CountArg>("dilation", 4), param<OptionalCountArg>("max_clusters"), param<CountArg>("merge_gap", 0),
            param<FloatArg>("merge_overlap", 0.5));
        auto slots = match(kSig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto [alignment, threshold, include_aa, min_pixels, min_side, dilation, max_clusters, merge_gap,
              merge_overlap] = convert(kSig, slots);
        // Only the threshold has a range; the cluster settings reach the
        // engine as given.
        const PixelDiffOptions options = make_threshold_options(threshold, include_aa);
        ClusterOptions cluster_options;
        cluster_options.max_clusters = max_clusters;
        cluster_options.min_pixels = min_pixels;
        cluster_options.min_side = min_side;
        cluster_options.dilation = dilation;
        cluster_options.merge_gap = merge_gap;
        cluster_options.merge_overlap = merge_overlap;

        const ComparisonData& data = comparison_data(receiver.get());
        const RowAlignmentRecord& record = row_alignment_record(alignment.get());
        auto result =
            without_lock([&] { return comparison_aligned_clusters(data, record, options, cluster_options); });
        return clusters_result_from_record(value_or_raise(std::move(result))).release();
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
    return entry([&] {
        static const auto kSig = signature(
            "Comparison", "aligned_diff_image", 1, param<AlignmentArg>("alignment"),
            param<FloatArg>("threshold", 0.1), param<FloatArg>("alpha", 0.1), param<BoolArg>("include_aa", false),
            param<ColourArg>("diff_color", Rgb{255, 0, 0}), param<ColourArg>("aa_color", Rgb{255, 255, 0}),
            param<OptionalColourArg>("diff_color_alt"));
        auto slots = match(kSig, args, nargs, kwnames);
        Ref receiver = borrow_comparison(self);
        auto [alignment, threshold, alpha, include_aa, diff_color, aa_color, diff_color_alt] = convert(kSig, slots);
        const PixelDiffOptions options =
            make_pixel_diff_options(threshold, alpha, diff_color, aa_color, diff_color_alt, include_aa);

        const ComparisonData& data = comparison_data(receiver.get());
        const RowAlignmentRecord& record = row_alignment_record(alignment.get());
        auto png = without_lock([&] { return comparison_aligned_diff_image(data, record, options); });
        const ByteBuffer& bytes = value_or_raise(std::move(png));
        return new_bytes(bytes.data(), bytes.size()).release();
    });
}

constexpr const char kAlignedDiffImageDoc[] =
    "aligned_diff_image($self, alignment, threshold=0.1, alpha=0.1, include_aa=False, diff_color=..., "
    "aa_color=..., diff_color_alt=None)\n"
    "--\n"
    "\n"
    "Generate the shift-aware diff image as PNG bytes, in current-image coordinates.";

const ComparisonMethod kRowAlignment{
    ComparisonMethodSlot::RowAlignment,
    {"row_alignment", as_method(row_alignment), METH_FASTCALL | METH_KEYWORDS, kRowAlignmentDoc}};
const ComparisonMethod kAlignedClusters{
    ComparisonMethodSlot::AlignedClusters,
    {"aligned_clusters", as_method(aligned_clusters), METH_FASTCALL | METH_KEYWORDS, kAlignedClustersDoc}};
const ComparisonMethod kAlignedDiffImage{
    ComparisonMethodSlot::AlignedDiffImage,
    {"aligned_diff_image", as_method(aligned_diff_image), METH_FASTCALL | METH_KEYWORDS, kAlignedDiffImageDoc}};
const ComparisonMethod kAlignedSsim{
    ComparisonMethodSlot::AlignedSsim,
    {"aligned_ssim", as_method(aligned_ssim), METH_FASTCALL | METH_KEYWORDS, kAlignedSsimDoc}};

}  // namespace

}  // namespace korvendi::py
