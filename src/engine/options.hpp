// Option records shared by the engine's comparisons.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/buffer.hpp"
#include "engine/error.hpp"

namespace korvendi {

using Rgb = std::array<std::uint8_t, 3>;

struct PixelDiffOptions {
    double threshold = 0.1;
    double alpha = 0.1;
    Rgb diff_color{255, 0, 0};
    Rgb aa_color{255, 255, 0};
    std::optional<Rgb> diff_color_alt;
    bool include_aa = false;
};

struct ClusterOptions {
    std::optional<std::uint64_t> max_clusters;  // none = no limit
    std::uint64_t min_pixels = 16;
    std::uint64_t min_side = 0;   // 0 = off
    std::uint64_t dilation = 4;
    std::uint64_t merge_gap = 0;  // 0 = no merging
    double merge_overlap = 0.5;
};

struct AlignOptions {
    double max_edit_ratio = 0.25;
    std::uint64_t max_edit_rows = 2048;
};

// A borrowed view of one compared pair: both buffers at the common size
// (`width` wide), with each image's own size as decoded.
struct ImagePair {
    ByteView baseline;
    ByteView current;
    std::uint64_t width = 0;
    std::uint64_t baseline_width = 0;
    std::uint64_t baseline_height = 0;
    std::uint64_t current_width = 0;
    std::uint64_t current_height = 0;
};

// Inclusive range test used for every [0.0, 1.0] setting: NaN fails, -0.0 passes.
inline bool in_unit_range(double v) { return 0.0 <= v && v <= 1.0; }

inline constexpr const char* kThresholdRangeText = "threshold must be in the range [0.0, 1.0]";
inline constexpr const char* kAlphaRangeText = "alpha must be in the range [0.0, 1.0]";
inline constexpr const char* kMaxEditRatioRangeText = "max_edit_ratio must be in the range [0.0, 1.0]";

// The range tests of a comparison's settings: threshold, then alpha.
inline std::optional<ImageOpError> check_pixel_diff_options(const PixelDiffOptions& options) {
    if (!in_unit_range(options.threshold)) return ImageOpError::argument(kThresholdRangeText);
    if (!in_unit_range(options.alpha)) return ImageOpError::argument(kAlphaRangeText);
    return std::nullopt;
}

}  // namespace korvendi
