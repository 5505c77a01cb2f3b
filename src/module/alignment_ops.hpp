// The row-alignment operations on a Comparison's stored pair: aligning its
// rows, and the shift-aware SSIM, clusters and diff image over an alignment.
// No Python here: these run without the interpreter lock.
//
// The shift-aware operations take the pair fingerprint first (cached in the
// Comparison, computed at most once) and only then let the engine judge the
// alignment, so even a refused alignment leaves the fingerprint cached.
#pragma once

#include "engine/alignment/align.hpp"
#include "engine/buffer.hpp"
#include "engine/clusters.hpp"
#include "engine/error.hpp"
#include "engine/options.hpp"
#include "module/comparison_state.hpp"

namespace korvendi {

// Aligns the pair's rows. An aligned record carries the pair fingerprint,
// which is handed to the Comparison's cell so later shift-aware calls need
// not hash the rows again.
Expected<RowAlignmentRecord> comparison_row_alignment(const ComparisonData& data, const PixelDiffOptions& options,
                                                      const AlignOptions& align);

Expected<double> comparison_aligned_ssim(const ComparisonData& data, const RowAlignmentRecord& alignment);

Expected<ClustersResultRecord> comparison_aligned_clusters(const ComparisonData& data,
                                                           const RowAlignmentRecord& alignment,
                                                           const PixelDiffOptions& options,
                                                           const ClusterOptions& cluster_options);

// PNG bytes of the shift-aware diff image, in current-image coordinates.
Expected<ByteBuffer> comparison_aligned_diff_image(const ComparisonData& data, const RowAlignmentRecord& alignment,
                                                   const PixelDiffOptions& options);

}  // namespace korvendi
