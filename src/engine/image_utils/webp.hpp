// Lossless WebP output.
#pragma once

#include <cstdint>

#include "engine/buffer.hpp"
#include "engine/error.hpp"

namespace korvendi {

inline constexpr std::uint32_t kWebpMaxDimension = 16384;

// Encodes 8-bit RGB pixels (3 bytes each, rows without padding) as a plain
// RIFF/WEBP file holding one VP8L chunk; the pixels decode back exactly and
// fully opaque. A side of 0 or above 16384 gives WebpEncode
// "Format error encoding WebP:\nInvalid dimensions"; the sides are checked
// before the buffer is looked at. Otherwise a buffer whose length is not
// width * height * 3 is an internal fault. Runs on the calling thread.
Expected<ByteBuffer> encode_webp_lossless(ByteView rgb, std::uint32_t width, std::uint32_t height);

}  // namespace korvendi
