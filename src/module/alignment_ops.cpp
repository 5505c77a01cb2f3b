/*
 * Forwards row alignment and the three shift-aware operations to the engine, each over the image
 * pair taken from the Comparison's data. Alignment is the only operation that hands a fingerprint
 * back, through offer_fingerprint, and only for an aligned record. SSIM, clusters and the diff
 * image each fetch the fingerprint first and pass it to the engine together with the caller's
 * alignment record.
 */
#include "module/alignment_ops.hpp"

#include <utility>

#include "engine/alignment/shift_aware.hpp"

namespace korvendi {

Expected<RowAlignmentRecord> comparison_row_alignment(const ComparisonData& data, const PixelDiffOptions& options,
                                                      const AlignOptions& align) {
    auto record = align_rows(comparison_image_pair(data), options, align);
    // A record that is not aligned carries no fingerprint worth keeping.
    if (record && record->aligned) offer_fingerprint(data, record->fingerprint);
    // Returned as the engine gave it, errors included; an unaligned record is passed back without
    // being inspected further.
    return record;
}

Expected<double> comparison_aligned_ssim(const ComparisonData& data, const RowAlignmentRecord& alignment) {
    const std::uint64_t fingerprint = comparison_fingerprint(data);
    // The fingerprint goes to the engine alongside the record, so the engine can judge whether
    // this alignment fits this pair.
    return aligned_pair_ssim(comparison_image_pair(data), alignment, fingerprint);
}

Expected<ClustersResultRecord> comparison_aligned_clusters(const ComparisonData& data,
                                                           const RowAlignmentRecord& alignment,
                                                           const PixelDiffOptions& options,
                                                           const ClusterOptions& cluster_options) {
    const std::uint64_t fingerprint = comparison_fingerprint(data);
    return aligned_pair_clusters(comparison_image_pair(data), alignment, fingerprint, options, cluster_options);
}

Expected<ByteBuffer> comparison_aligned_diff_image(const ComparisonData& data, const RowAlignmentRecord& alignment,
                                                   const PixelDiffOptions& options) {
    const std::uint64_t fingerprint = comparison_fingerprint(data);
    return aligned_diff_png(comparison_image_pair(data), alignment, fingerprint, options);
}

}  // namespace korvendi
