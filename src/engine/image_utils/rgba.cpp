#include "engine/image_utils/rgba.hpp"

#include <cstring>
#include <limits>

#include "engine/cpu.hpp"
#include "engine/fault.hpp"

#ifdef KORVENDI_X86
#include <immintrin.h>
#endif

namespace korvendi {

std::optional<std::uint64_t> checked_pixel_count(std::uint64_t width, std::uint64_t height) {
    std::uint64_t pixels = 0;
    if (__builtin_mul_overflow(width, height, &pixels) || pixels >= kMaxPixels) return std::nullopt;
    return pixels;
}

Expected<std::uint64_t> check_rgba(std::uint64_t length, std::uint64_t width, std::uint64_t height) {
    auto pixels = checked_pixel_count(width, height);
    if (!pixels) return std::unexpected(ImageOpError::rgba_overflow());
    const std::uint64_t expected = *pixels * 4;
    if (length != expected) return std::unexpected(ImageOpError::invalid_rgba_length(expected, length, width, height));
    return *pixels;
}

std::size_t canvas_bytes(std::uint64_t width, std::uint64_t height) {
    std::uint64_t pixels = 0, bytes = 0;
    if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, 4u, &bytes) ||
        bytes >= (std::uint64_t{1} << 63) || bytes > std::numeric_limits<std::size_t>::max())
        raise_internal_fault("canvas size exceeds the address space");
    return static_cast<std::size_t>(bytes);
}

namespace {

#ifdef KORVENDI_X86
// Eight pixels per step: a byte shuffle packs each 128-bit lane's four pixels
// into its low 12 bytes, a dword permutation closes the gap between the lanes.
KORVENDI_AVX2 void rgba_row_to_rgb_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                             0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t p = 0;
    // A whole 32-byte store keeps 24 bytes and spills 8 that the next step
    // overwrites; it is only used while those 8 still lie inside the row.
    for (; p + 11 <= pixels; p += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + p * 4));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, shuffle), gather);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + p * 3), packed);
    }
    // The last group of eight, stored as exactly its 24 bytes.
    if (p + 8 <= pixels) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + p * 4));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, shuffle), gather);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + p * 3), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + p * 3 + 16), _mm256_extracti128_si256(packed, 1));
        p += 8;
    }
    rgba_row_to_rgb_scalar(src + p * 4, dst + p * 3, pixels - p);
}
#endif

using RowToRgbFn = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

RowToRgbFn pick_row_to_rgb() {
#ifdef KORVENDI_X86
    if (cpu_has_avx2()) return rgba_row_to_rgb_avx2;
#endif
    return rgba_row_to_rgb_scalar;
}

// Bytes per row of the width x rows block of an image `stride` pixels wide,
// once the block is known to lie inside the source (width and rows non-zero).
// Every step is checked: a wrapped offset would otherwise pass the bound and
// read before the source.
std::uint64_t block_row_bytes(ByteView source, std::uint64_t stride, std::uint64_t width, std::uint64_t rows) {
    KORVENDI_CHECK(width <= stride, "crop wider than its source");
    std::uint64_t row_bytes = 0, last_start = 0, last_end = 0;
    const bool inside = !__builtin_mul_overflow(width, std::uint64_t{4}, &row_bytes) &&
                        !__builtin_mul_overflow(rows - 1, stride, &last_start) &&
                        !__builtin_mul_overflow(last_start, std::uint64_t{4}, &last_start) &&
                        !__builtin_add_overflow(last_start, row_bytes, &last_end) && last_end <= source.size();
    KORVENDI_CHECK(inside, "crop reaches past its source");
    return row_bytes;
}

}  // namespace

void rgba_row_to_rgb_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    for (std::size_t p = 0; p < pixels; ++p) {
        dst[p * 3 + 0] = src[p * 4 + 0];
        dst[p * 3 + 1] = src[p * 4 + 1];
        dst[p * 3 + 2] = src[p * 4 + 2];
    }
}

void rgba_row_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    static const RowToRgbFn fn = pick_row_to_rgb();
    fn(src, dst, pixels);
}

ByteBuffer rgba_to_rgb(ByteView source) {
    const std::size_t pixels = source.size() / 4;
    ByteBuffer out;
    out.resize(pixels * 3);
    rgba_row_to_rgb(source.data(), out.data(), pixels);
    return out;
}

ByteBuffer crop_rgba(ByteView source, std::uint64_t stride, std::uint64_t width, std::uint64_t rows) {
    ByteBuffer out;
    if (width == 0 || rows == 0) return out;
    const std::uint64_t row_bytes = block_row_bytes(source, stride, width, rows);
    out.resize(canvas_bytes(width, rows));
    for (std::uint64_t r = 0; r < rows; ++r)
        std::memcpy(out.data() + r * row_bytes, source.data() + r * stride * 4, row_bytes);
    return out;
}

ByteBuffer crop_rgba_to_rgb(ByteView source, std::uint64_t stride, std::uint64_t width, std::uint64_t rows) {
    ByteBuffer out;
    if (width == 0 || rows == 0) return out;
    block_row_bytes(source, stride, width, rows);
    out.resize(canvas_bytes(width, rows) / 4 * 3);
    // Full-width rows are contiguous: one long row.
    if (width == stride) {
        rgba_row_to_rgb(source.data(), out.data(), static_cast<std::size_t>(width * rows));
        return out;
    }
    for (std::uint64_t r = 0; r < rows; ++r)
        rgba_row_to_rgb(source.data() + r * stride * 4, out.data() + r * width * 3, static_cast<std::size_t>(width));
    return out;
}

Expected<ByteBuffer> pad_rgba(ByteView source, std::uint64_t width, std::uint64_t height,
                              std::uint64_t target_width, std::uint64_t target_height) {
    if (target_width < width || target_height < height)
        return std::unexpected(ImageOpError::source_larger_than_target());
    if (!checked_pixel_count(target_width, target_height)) return std::unexpected(ImageOpError::rgba_overflow());
    ByteBuffer canvas;
    canvas.resize(canvas_bytes(target_width, target_height));
    // A canvas with a zero side has no bytes to write, and an empty buffer may
    // have no storage at all: its null data() must not reach memset, not even
    // with a length of 0.
    if (canvas.empty()) return canvas;
    std::uint8_t* out = canvas.data();
    const std::uint64_t target_row_bytes = target_width * 4;
    // Every byte is written once: the source rows, then transparent black for
    // the margin to their right and for the rows below them.
    std::uint64_t copied_rows = 0;
    if (width != 0 && height != 0) {
        const std::uint64_t row_bytes = width * 4;
        KORVENDI_CHECK(height <= source.size() / row_bytes, "padding source rows reach past the buffer");
        for (std::uint64_t r = 0; r < height; ++r) {
            std::memcpy(out + r * target_row_bytes, source.data() + r * row_bytes, row_bytes);
            std::memset(out + r * target_row_bytes + row_bytes, 0, target_row_bytes - row_bytes);
        }
        copied_rows = height;
    }
    std::memset(out + copied_rows * target_row_bytes, 0, canvas.size() - copied_rows * target_row_bytes);
    return canvas;
}

namespace {

// The image as it stands on a width x height canvas: read in place when it
// already has that size, else padded into `owned`.
Expected<ByteView> on_canvas(ByteView image, std::uint64_t image_width, std::uint64_t image_height,
                             std::uint64_t width, std::uint64_t height, ByteBuffer& owned) {
    if (image_width == width && image_height == height) return image;
    auto padded = pad_rgba(image, image_width, image_height, width, height);
    if (!padded) return std::unexpected(std::move(padded.error()));
    owned = std::move(*padded);
    return view_of(owned);
}

}  // namespace

Expected<PaddedPair> pad_pair_to_common_size(ByteView baseline, std::uint64_t baseline_width,
                                             std::uint64_t baseline_height, ByteView current,
                                             std::uint64_t current_width, std::uint64_t current_height) {
    if (auto ok = check_rgba(baseline.size(), baseline_width, baseline_height); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = check_rgba(current.size(), current_width, current_height); !ok)
        return std::unexpected(std::move(ok.error()));
    PaddedPair pair;
    pair.width = std::max(baseline_width, current_width);
    pair.height = std::max(baseline_height, current_height);
    auto b = on_canvas(baseline, baseline_width, baseline_height, pair.width, pair.height, pair.baseline_owned);
    if (!b) return std::unexpected(std::move(b.error()));
    pair.baseline = *b;
    auto c = on_canvas(current, current_width, current_height, pair.width, pair.height, pair.current_owned);
    if (!c) return std::unexpected(std::move(c.error()));
    pair.current = *c;
    return pair;
}

}  // namespace korvendi
