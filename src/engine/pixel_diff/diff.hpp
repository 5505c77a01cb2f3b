// Perceptual comparison of a pair of RGBA images of one size: the diff image,
// the mask of counted pixels, and the (optionally capped) count.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/buffer.hpp"
#include "engine/error.hpp"
#include "engine/options.hpp"

namespace korvendi {

struct DiffImage {
    ByteBuffer rgba;  // width * height * 4 bytes, opaque RGBA
    std::uint64_t diff_count = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct DiffMask {
    ByteBuffer mask;  // width * height bytes, 1 for a counted pixel, else 0
    std::uint64_t diff_count = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct DiffCount {
    std::uint64_t diff_count = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// img1 is the baseline, img2 the current image. Canvases of 262,144 pixels or
// more are processed on the worker pool.
Expected<DiffImage> diff_image_rgba(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height,
                                    const PixelDiffOptions& options);

Expected<DiffMask> diff_mask_rgba(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height,
                                  const PixelDiffOptions& options);

// Writes the opaque grey fade of the width x height RGBA canvas at the start of
// src (which may hold more) to dst, canvas_bytes(width, height) bytes: the
// diff image of a pair without differences. Canvases of 262,144 pixels or
// more are faded on the worker pool in chunks of 64 rows.
void fade_canvas(ByteView src, std::uint8_t* dst, std::uint64_t width, std::uint64_t height, double alpha);

// With a cap the count may stop early once it reaches the cap; the result is
// never clamped: it is the exact total when that is below the cap, otherwise a
// value between the cap and the total. A cap of 0 gives 0 without comparing
// (after validation).
Expected<DiffCount> diff_count_rgba(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height,
                                    const PixelDiffOptions& options, std::optional<std::uint64_t> cap);

}  // namespace korvendi
