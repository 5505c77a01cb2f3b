// A small self-contained lossless WebP (VP8L) writer. libwebp's encoder
// refuses a side of exactly 16384 pixels, which the format itself allows;
// this writer covers that size. It uses the subtract-green and predictor
// transforms and plain prefix coding (no backward references, no colour
// cache), so its files are larger than libwebp's but decode to the exact
// pixels.
#pragma once

#include <cstdint>

#include "engine/buffer.hpp"

namespace korvendi {

// 8-bit RGB pixels (width * height * 3 bytes) to a RIFF/WEBP file with one
// VP8L chunk. Sides must lie in 1..16384 (an internal fault otherwise).
ByteBuffer write_vp8l_rgb(ByteView rgb, std::uint32_t width, std::uint32_t height);

}  // namespace korvendi
