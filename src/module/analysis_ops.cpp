/*
 * Passes the stored baseline and current canvases, both sized width by height, to the engine and
 * reduces its result structs to what callers want: a count, a score, PNG bytes or a cluster
 * record. The diff image and clusters each build an intermediate, an RGBA diff or a mask, that
 * only feeds the next step. Thumbnails break from the common canvas: the current thumbnail uses
 * the unpadded current image when the data holds one.
 */
#include "module/analysis_ops.hpp"

#include <utility>

#include "engine/image_utils/png.hpp"
#include "engine/image_utils/thumbnail.hpp"
#include "engine/pixel_diff/diff.hpp"
#include "engine/ssim.hpp"

namespace korvendi {

Expected<std::uint64_t> comparison_diff_count(const ComparisonData& data, const PixelDiffOptions& options) {
    // std::nullopt means no cap, so the engine counts every differing pixel.
    auto counted = diff_count_rgba(data.baseline_canvas, data.current_canvas, data.width, data.height, options,
                                   std::nullopt);
    // Errors pass through unchanged; the result struct is reduced to its diff_count.
    if (!counted) return std::unexpected(std::move(counted.error()));
    return counted->diff_count;
}

Expected<std::uint64_t> comparison_diff_count_capped(const ComparisonData& data, const PixelDiffOptions& options,
                                                     std::uint64_t max_diffs) {
    // A cap of 0 is answered here, without touching the engine.
    if (max_diffs == 0) return std::uint64_t{0};
    auto counted =
        diff_count_rgba(data.baseline_canvas, data.current_canvas, data.width, data.height, options, max_diffs);
    if (!counted) return std::unexpected(std::move(counted.error()));
    return counted->diff_count;
}

Expected<double> comparison_ssim(const ComparisonData& data) {
    // SSIM takes no options; the engine's Expected is returned as is.
    return ssim_rgba(data.baseline_canvas, data.current_canvas, data.width, data.height);
}

Expected<ByteBuffer> comparison_diff_image(const ComparisonData& data, const PixelDiffOptions& options) {
    auto diff = diff_image_rgba(data.baseline_canvas, data.current_canvas, data.width, data.height, options);
    if (!diff) return std::unexpected(std::move(diff.error()));
    // The RGBA diff dies with `diff` at the end of this scope, right after
    // its PNG exists.
    return encode_rgba_png(diff->rgba, data.width, data.height);
}

Expected<ClustersResultRecord> comparison_clusters(const ComparisonData& data, const PixelDiffOptions& options,
                                                   const ClusterOptions& cluster_options) {
    // The mask is built from the same options as the counts, so threshold and include_aa decide
    // which pixels can join a cluster.
    auto mask = diff_mask_rgba(data.baseline_canvas, data.current_canvas, data.width, data.height, options);
    if (!mask) return std::unexpected(std::move(mask.error()));
    return find_clusters(mask->mask, data.width, data.height, cluster_options);
}

Expected<ByteBuffer> comparison_current_thumbnail(const ComparisonData& data, std::uint64_t max_width,
                                                  std::optional<std::uint64_t> max_height,
                                                  std::optional<std::uint64_t> min_width,
                                                  std::optional<std::uint64_t> min_height) {
    // The padded canvas would add the margin the current image never had.
    if (data.unpadded_current) {
        // Sized by the current image itself: a 100 by 80 current on a 120 by 80 canvas is scaled
        // from 100 by 80, leaving the padding out.
        return thumbnail_rgba(*data.unpadded_current, data.current_width, data.current_height, max_width,
                              max_height, min_width, min_height);
    }
    return thumbnail_rgba(data.current_canvas, data.width, data.height, max_width, max_height, min_width,
                          min_height);
}

Expected<ByteBuffer> comparison_baseline_thumbnail(const ComparisonData& data, std::uint64_t max_width,
                                                   std::optional<std::uint64_t> max_height,
                                                   std::optional<std::uint64_t> min_width,
                                                   std::optional<std::uint64_t> min_height) {
    return thumbnail_rgba(data.baseline_canvas, data.width, data.height, max_width, max_height, min_width,
                          min_height);
}

}  // namespace korvendi
