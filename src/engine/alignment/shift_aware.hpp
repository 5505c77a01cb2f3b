// Analyses that take a row alignment into account, so that content which only
// moved vertically does not count as changed: SSIM over the matched rows, the
// clusters of the changed rows, and a diff image in current-image coordinates
// with inserted and deleted rows marked as bands.
//
// Each first refuses an alignment that did not succeed (NotRowAligned), then
// one made for another pair: different width, heights or pair fingerprint
// (ForeignAlignment). The clusters and the diff image then check threshold and
// alpha.
#pragma once

#include <cstdint>

#include "engine/alignment/align.hpp"
#include "engine/buffer.hpp"
#include "engine/clusters.hpp"
#include "engine/error.hpp"
#include "engine/options.hpp"

namespace korvendi {

// SSIM of the rows paired by Equal and Replace segments of `segments`; 1.0
// when there are none or the width is 0.
Expected<double> aligned_pair_ssim(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                   std::uint64_t expected_fingerprint);

// Clusters of the differing pixels inside the Replace segments of
// `shift_segments`, on a width x current_height mask.
Expected<ClustersResultRecord> aligned_pair_clusters(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                                     std::uint64_t expected_fingerprint,
                                                     const PixelDiffOptions& options,
                                                     const ClusterOptions& cluster_options);

// Opaque RGBA, width x current_height, in current-image coordinates.
struct ShiftAwareCanvas {
    ByteBuffer rgba;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The faded current image, with the diff image of every Replace segment of
// `shift_segments` drawn over its rows, and the bands painted last.
Expected<ShiftAwareCanvas> aligned_diff_canvas(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                               std::uint64_t expected_fingerprint, const PixelDiffOptions& options);

// aligned_diff_canvas encoded as PNG.
Expected<ByteBuffer> aligned_diff_png(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                      std::uint64_t expected_fingerprint, const PixelDiffOptions& options);

}  // namespace korvendi
