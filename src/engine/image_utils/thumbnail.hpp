// Thumbnails: an RGBA image scaled down (Lanczos3), cut to a height or
// cropped, and written as a lossless WebP.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/buffer.hpp"
#include "engine/error.hpp"

namespace korvendi {

// Scales `rgba` (width x height) down to at most `max_width` pixels wide,
// keeping the aspect ratio and never enlarging, then keeps the top
// `max_height` rows when a height limit is given. When scaling would go below
// `min_width` or `min_height`, the top-left block min(max_width, width) x
// min(max_height, height) of the unscaled image is encoded instead. Returns
// the WebP file (RIFF + one VP8L chunk, RGB only).
//
// Errors: RgbaOverflow, InvalidRgbaLength, ArgumentMessage (a zero limit),
// DimensionTooLarge (a side beyond 32 bits), Resize, WebpEncode.
// Runs entirely on the calling thread.
Expected<ByteBuffer> thumbnail_rgba(ByteView rgba, std::uint64_t width, std::uint64_t height,
                                    std::uint64_t max_width, std::optional<std::uint64_t> max_height,
                                    std::optional<std::uint64_t> min_width,
                                    std::optional<std::uint64_t> min_height);

}  // namespace korvendi
