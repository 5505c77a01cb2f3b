// The analysis operations on a Comparison's stored pair, without Python: each
// reads the pair on its common canvas, calls the engine and returns the
// engine's result or its ImageOpError unchanged. They run with the interpreter
// lock released, on any thread, and never copy a stored image.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/buffer.hpp"
#include "engine/clusters.hpp"
#include "engine/error.hpp"
#include "engine/options.hpp"
#include "module/comparison_state.hpp"

namespace korvendi {

// The number of differing pixels of the pair, uncapped.
Expected<std::uint64_t> comparison_diff_count(const ComparisonData& data, const PixelDiffOptions& options);

// The count with an early exit at `max_diffs`: 0 at once for a cap of 0
// (nothing compared, nothing tested); otherwise the engine's capped count,
// which is exact below the cap and at least the cap from there on.
Expected<std::uint64_t> comparison_diff_count_capped(const ComparisonData& data, const PixelDiffOptions& options,
                                                     std::uint64_t max_diffs);

Expected<double> comparison_ssim(const ComparisonData& data);

// The diff image encoded as PNG; the RGBA diff is gone before this returns.
Expected<ByteBuffer> comparison_diff_image(const ComparisonData& data, const PixelDiffOptions& options);

// Clusters of the mask of counted pixels; the mask is gone before this returns.
Expected<ClustersResultRecord> comparison_clusters(const ComparisonData& data, const PixelDiffOptions& options,
                                                   const ClusterOptions& cluster_options);

// A lossless WebP of the current image at its own size (as decoded or given).
Expected<ByteBuffer> comparison_current_thumbnail(const ComparisonData& data, std::uint64_t max_width,
                                                  std::optional<std::uint64_t> max_height,
                                                  std::optional<std::uint64_t> min_width,
                                                  std::optional<std::uint64_t> min_height);

// A lossless WebP of the baseline canvas: the whole common canvas, including
// any area the baseline does not cover.
Expected<ByteBuffer> comparison_baseline_thumbnail(const ComparisonData& data, std::uint64_t max_width,
                                                   std::optional<std::uint64_t> max_height,
                                                   std::optional<std::uint64_t> min_width,
                                                   std::optional<std::uint64_t> min_height);

}  // namespace korvendi
