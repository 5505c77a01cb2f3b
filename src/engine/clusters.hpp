// Clustering of difference masks: differing pixels are grown into squares so
// that nearby ones join, the 8-connected components of the grown mask are
// measured, small ones dropped, the rest ordered largest first, optionally
// capped in number and merged when their boxes overlap or nearly touch.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "engine/buffer.hpp"
#include "engine/options.hpp"

namespace korvendi {

// Measurements of one component while the mask is labelled. The coordinate
// sums are 128-bit: a component of a very wide or very tall mask can sum its
// x or y beyond 64 bits, and the centroid must not wrap.
struct ComponentStats {
    std::uint64_t count = 0;
    unsigned __int128 sum_x = 0;
    unsigned __int128 sum_y = 0;
    std::uint64_t min_x = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max_x = 0;
    std::uint64_t min_y = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max_y = 0;
};

struct ClusterRecord {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double centroid_x = 0.0;
    double centroid_y = 0.0;
    std::uint64_t pixel_count = 0;
    std::uint64_t merged_from = 1;

    bool operator==(const ClusterRecord&) const = default;
};

struct ClustersResultRecord {
    std::vector<ClusterRecord> clusters;  // largest pixel_count first
    std::uint64_t total_clusters = 0;     // after the filters, before max_clusters and merging
    bool truncated = false;

    bool operator==(const ClustersResultRecord&) const = default;
};

// Clusters of a one-byte-per-pixel mask (1 = differing), width x height,
// row-major. A mask whose length is not width x height is an internal fault.
ClustersResultRecord find_clusters(ByteView mask, std::uint64_t width, std::uint64_t height,
                                   const ClusterOptions& options);

// The kept components as clusters, in the order of `stats`: an entry is kept
// when it has pixels, at least `min_pixels` of them, and (unless `min_side`
// is 0) a box whose shorter side is at least `min_side`.
std::vector<ClusterRecord> clusters_from_stats(std::span<const ComponentStats> stats,
                                               std::uint64_t min_pixels, std::uint64_t min_side);

// The mask grown by `dilation` in Chebyshev distance: a pixel is 1 when some
// non-zero input pixel lies within the (2d + 1) x (2d + 1) square around it,
// clipped at the border, else 0. Cost does not depend on `dilation`.
// The mask length must be width x height (internal fault otherwise).
ByteBuffer dilate_mask(ByteView mask, std::uint64_t width, std::uint64_t height,
                       std::uint64_t dilation);

}  // namespace korvendi
