// PNG decoding to 8-bit RGBA and encoding of RGBA buffers as 8-bit RGB PNGs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/buffer.hpp"
#include "engine/error.hpp"

namespace korvendi {

// The most memory the decoder may ask for: the decoded image in the codec's
// own layout must fit, and so must the codec's working memory (chunk caches,
// inflate state, decompressed metadata), counted separately.
inline constexpr std::uint64_t kPngDecodeMemoryLimit = 536'870'912;

struct DecodedImage {
    ByteBuffer rgba;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Any colour type and bit depth, interlaced or not; tRNS palette alpha and
// colour keys become alpha; 16-bit samples are rounded to 8 bits; gamma and
// colour-space chunks are ignored. Errors: PngDecode, RgbaOverflow,
// InvalidRgbaLength.
Expected<DecodedImage> decode_png_rgba(ByteView png);

// Writes the RGB bytes of an RGBA image as a non-interlaced 8-bit truecolour
// PNG (one zlib stream at level 6, adaptive per-row filters, no ancillary
// chunks). Errors: RgbaOverflow, InvalidRgbaLength, DimensionTooLarge,
// PngEncode.
Expected<ByteBuffer> encode_rgba_png(ByteView rgba, std::uint64_t width, std::uint64_t height);

// Row filter kernels of the encoder, exposed so that the vectorised versions
// can be checked against the plain ones.
namespace png_filter {

inline constexpr std::size_t kBpp = 3;  // bytes per RGB pixel
enum FilterType : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

// For one row of n bytes `cur` with the previous row `prev` (all zeros for the
// first row), writes the Sub, Up, Average and Paeth filtered rows to out[0..3]
// (n bytes each) and adds to sums[t] the sum of |b| over the filtered bytes b
// of filter type t taken as signed, for all five types. The kBpp bytes before
// cur[0] and before prev[0] are read as their left neighbours: zeros at the
// start of an image row, the preceding bytes when filtering a later segment
// of a row.
void filter_row_scalar(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                       std::uint8_t* const out[4], std::uint64_t sums[5]);
// Same results, using the widest vector unit this CPU has.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* const out[4],
                std::uint64_t sums[5]);
// The kernel filter_row dispatches to, by name ("avx2", "sse2", "scalar"),
// and the list of those this CPU can run, for tests.
using FilterRowFn = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t* const[4],
                             std::uint64_t[5]);
struct FilterKernel {
    const char* name;
    FilterRowFn fn;
};
std::size_t available_kernels(FilterKernel out[3]);

// The filter type with the smallest sum; ties go to the lower type number.
FilterType choose_filter(const std::uint64_t sums[5]);

}  // namespace png_filter

}  // namespace korvendi
