/*
 * Validates the RGBA buffer and the limits, then works out a target size and takes one of four
 * paths: an empty image straight to the encoder, the unscaled top-left block when scaling would
 * fall below a minimum, the unscaled image cut to a height, or a Lanczos3 resample of only the
 * kept rows. Every path ends in encode_webp_lossless on RGB bytes. Each side is checked against 32
 * bits before it is narrowed to uint32_t for the resampler or the encoder.
 */
#include "engine/image_utils/thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/fault.hpp"
#include "engine/image_utils/resample.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/image_utils/webp.hpp"

namespace korvendi {

namespace {

// The largest side that survives the static_cast to std::uint32_t unchanged.
constexpr std::uint64_t kMaxSide = std::numeric_limits<std::uint32_t>::max();

// Sides outside these bounds are refused by the encoder, so they never need pixel work.
bool fits_webp(std::uint64_t width, std::uint64_t height) {
    return width >= 1 && height >= 1 && width <= kWebpMaxDimension && height <= kWebpMaxDimension;
}

// Encodes the top-left block unscaled. The sides are known to fit 32 bits.
Expected<ByteBuffer> encode_block(ByteView rgba, std::uint64_t stride, std::uint64_t width, std::uint64_t rows) {
    // Refused sides fail in the encoder before any pixel is copied.
    if (!fits_webp(width, rows))
        return encode_webp_lossless(ByteView{}, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows));
    // The stride is the source width, and width <= stride and rows <= source height hold for every
    // caller here, so the crop stays inside the source.
    const ByteBuffer rgb = crop_rgba_to_rgb(rgba, stride, width, rows);
    return encode_webp_lossless(view_of(rgb), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows));
}

// The negated test also sends NaN to 0; 2^64 and above saturate, so the cast never sees a value
// out of range.
std::uint64_t saturate_u64(double v) {
    if (!(v >= 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

Expected<ByteBuffer> thumbnail_rgba(ByteView rgba, std::uint64_t width, std::uint64_t height,
                                    std::uint64_t max_width, std::optional<std::uint64_t> max_height,
                                    std::optional<std::uint64_t> min_width,
                                    std::optional<std::uint64_t> min_height) {
    // Checked first, so every later path can rely on rgba holding exactly width * height * 4
    // bytes.
    if (auto ok = check_rgba(rgba.size(), width, height); !ok) return std::unexpected(std::move(ok.error()));
    if (max_width == 0) return std::unexpected(ImageOpError::argument("thumbnail max_width must be > 0"));
    if (max_height && *max_height == 0)
        return std::unexpected(ImageOpError::argument("thumbnail max_height must be > 0"));
    // With no max_height the limit is the largest uint64, so each later min() keeps the other
    // side.
    const std::uint64_t height_limit = max_height.value_or(std::numeric_limits<std::uint64_t>::max());

    // An empty image: nothing to scale; the encoder refuses the zero side.
    if (width == 0 || height == 0) {
        // The side is reported as too large before the narrowing cast, which could otherwise wrap
        // it to a different value.
        if (width > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("width"));
        if (height > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("height"));
        return encode_webp_lossless(ByteView{}, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    }

    // Target size: scaled down to max_width, aspect ratio kept, never enlarged.
    std::uint64_t target_width = width;
    std::uint64_t target_height = height;
    if (width > max_width) {
        target_width = max_width;
        // Example: 1000x600 with max_width 200 gives 200 * 600 / 1000 = 120, so 200x120. For
        // 1000x1 with max_width 100 the result is 0.1, which rounds to 0 and is raised to 1.
        const double scaled = static_cast<double>(max_width) * static_cast<double>(height) / static_cast<double>(width);
        target_height = std::max<std::uint64_t>(saturate_u64(std::round(scaled)), 1);
    }

    // Scaling below a minimum: the unscaled top-left block instead.
    if ((min_width && target_width < *min_width) || (min_height && target_height < *min_height)) {
        // Example: 300x80, max_width 100, min_height 40 gives a scaled height of round(26.67) =
        // 27. That is below 40, so the unscaled 100x80 block is encoded instead.
        const std::uint64_t block_width = std::min(max_width, width);
        const std::uint64_t block_height = std::min(height_limit, height);
        if (block_width > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("width"));
        if (block_height > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("height"));
        return encode_block(rgba, width, block_width, block_height);
    }

    const bool scale = target_width != width || target_height != height;
    if (scale) {
        // resample_lanczos3 takes 32-bit sizes, so the source and target sides are all checked
        // here.
        if (width > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("width"));
        if (height > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("height"));
        if (target_width > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("width"));
        if (target_height > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("height"));
    }

    // Height cut: only the top rows are kept, so only they are computed.
    const std::uint64_t rows = std::min(target_height, height_limit);
    // Repeated outside the scale branch so that the unscaled path is covered too.
    if (target_width > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("width"));
    if (rows > kMaxSide) return std::unexpected(ImageOpError::dimension_too_large("height"));

    if (!scale) return encode_block(rgba, width, target_width, rows);
    // A size the encoder refuses fails the same way with or without the
    // resampling work, so skip it.
    if (!fits_webp(target_width, rows))
        return encode_webp_lossless(ByteView{}, static_cast<std::uint32_t>(target_width),
                                    static_cast<std::uint32_t>(rows));
    // Only the top `rows` rows of the target_height-tall result are computed, giving target_width
    // x rows RGBA.
    const ByteBuffer scaled =
        resample_lanczos3(rgba, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                          static_cast<std::uint32_t>(target_width), static_cast<std::uint32_t>(target_height),
                          static_cast<std::uint32_t>(rows));
    const ByteBuffer rgb = rgba_to_rgb(view_of(scaled));
    return encode_webp_lossless(view_of(rgb), static_cast<std::uint32_t>(target_width),
                                static_cast<std::uint32_t>(rows));
}

}  // namespace korvendi
