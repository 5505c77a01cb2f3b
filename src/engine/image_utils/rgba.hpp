// RGBA buffers: the acceptance rule, small copy routines and padding of a pair
// to a common canvas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/buffer.hpp"
#include "engine/error.hpp"

namespace korvendi {

inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 62;

// width * height when it neither overflows nor reaches 2^62.
std::optional<std::uint64_t> checked_pixel_count(std::uint64_t width, std::uint64_t height);

// The RGBA buffer rule: RgbaOverflow, then InvalidRgbaLength. On success the
// pixel count.
Expected<std::uint64_t> check_rgba(std::uint64_t length, std::uint64_t width, std::uint64_t height);

// Byte size of a canvas as a size_t; a size beyond the address space is an
// internal fault.
std::size_t canvas_bytes(std::uint64_t width, std::uint64_t height);

// Drops alpha from `pixels` RGBA pixels at src, writing exactly 3 * pixels
// bytes at dst (nothing past them). Uses the widest vector unit this CPU has;
// the plain version gives the same bytes and is there for tests.
void rgba_row_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);
void rgba_row_to_rgb_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// Alpha dropped; bytes past the last whole pixel are ignored.
ByteBuffer rgba_to_rgb(ByteView source);
// The top-left width x rows block of an image `stride` pixels wide, as RGBA
// and with alpha dropped. A block reaching past the source is an internal
// fault.
ByteBuffer crop_rgba(ByteView source, std::uint64_t stride, std::uint64_t width, std::uint64_t rows);
ByteBuffer crop_rgba_to_rgb(ByteView source, std::uint64_t stride, std::uint64_t width, std::uint64_t rows);
Expected<ByteBuffer> pad_rgba(ByteView source, std::uint64_t width, std::uint64_t height,
                              std::uint64_t target_width, std::uint64_t target_height);

// A side is a view of the caller's buffer when it already had the common size;
// otherwise it points into the matching *_owned buffer. Moving the record keeps
// the views valid (vector moves keep their storage); a copy would point into
// the original's buffers, so the record cannot be copied.
struct PaddedPair {
    PaddedPair() = default;
    PaddedPair(PaddedPair&&) = default;
    PaddedPair& operator=(PaddedPair&&) = default;
    PaddedPair(const PaddedPair&) = delete;
    PaddedPair& operator=(const PaddedPair&) = delete;

    ByteView baseline;
    ByteView current;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    ByteBuffer baseline_owned;
    ByteBuffer current_owned;
};

Expected<PaddedPair> pad_pair_to_common_size(ByteView baseline, std::uint64_t baseline_width,
                                             std::uint64_t baseline_height, ByteView current,
                                             std::uint64_t current_width, std::uint64_t current_height);

}  // namespace korvendi
