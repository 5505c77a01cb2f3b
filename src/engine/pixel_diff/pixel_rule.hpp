// The per-pixel rule of the perceptual comparison and the row kernels built on
// it. A pixel of the baseline (img1) and the same pixel of the current image
// (img2) are first compared as 32-bit words; only where the words differ is the
// YIQ colour delta computed, and only where that exceeds max_delta is the
// anti-aliasing test run. Every float operation is evaluated in the order
// written here; results are bit-exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

#include "engine/buffer.hpp"
#include "engine/options.hpp"

namespace korvendi {

// A pixel word as read in place from an image's bytes. The bytes are uint8_t
// objects, and a load through a plain uint32_t lvalue may be assumed not to
// see them (the aliasing rule), so every word read goes through this type,
// which may alias anything. The attribute does not survive as a template
// argument (std::span<const PixelWord> is a span of plain words), hence the
// view below.
typedef std::uint32_t __attribute__((may_alias)) PixelWord;

// A read-only run of pixel words. Word storage proper (a vector or span of
// uint32_t) converts to it implicitly.
class PixelWordSpan {
public:
    PixelWordSpan() = default;
    PixelWordSpan(const PixelWord* data, std::size_t size) : data_(data), size_(size) {}
    template <std::ranges::contiguous_range R>
        requires std::ranges::sized_range<R> && std::same_as<std::ranges::range_value_t<R>, std::uint32_t>
    PixelWordSpan(const R& words) : data_(std::ranges::data(words)), size_(std::ranges::size(words)) {}

    const PixelWord* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint32_t operator[](std::size_t i) const { return data_[i]; }
    const PixelWord* begin() const { return data_; }
    const PixelWord* end() const { return data_ + size_; }

private:
    const PixelWord* data_ = nullptr;
    std::size_t size_ = 0;
};

// A buffer read as little-endian pixel words R | G << 8 | B << 16 | A << 24.
// `words` borrows the bytes when they start on a 4-byte boundary and their
// length is a multiple of 4; otherwise it points into `owned`, a copy of the
// first size / 4 words. Moving the record keeps `words` valid; copying it
// would not, so it cannot be copied.
struct PixelWords {
    PixelWordSpan words;
    std::vector<std::uint32_t, DefaultInitAllocator<std::uint32_t>> owned;

    PixelWords() = default;
    PixelWords(PixelWords&&) = default;
    PixelWords& operator=(PixelWords&&) = default;
    PixelWords(const PixelWords&) = delete;
    PixelWords& operator=(const PixelWords&) = delete;

    bool borrowed() const { return owned.empty(); }
};

PixelWords rgba_as_u32(ByteView bytes);

// Signed perceptual distance of pixel at byte offset k of img1 and pixel at
// byte offset m of img2. Non-opaque pixels are blended over a two-tone
// background chosen by k. With y_only, the brightness difference alone
// (positive when the img1 pixel is brighter); otherwise the YIQ distance,
// negated when the img1 pixel is the brighter one.
double color_delta(ByteView img1, ByteView img2, std::uint64_t k, std::uint64_t m, bool y_only);

// Background (red, green, blue) that non-opaque pixels at byte offset k are
// blended over: each channel 48 or 207.
Rgb blend_background(std::uint64_t k);

// Whether pixel (x, y) of `img` looks like an anti-aliased edge pixel; `words`
// are the pixel words of img, `other_words` those of the other image.
bool is_antialiased(ByteView img, std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height,
                    PixelWordSpan words, PixelWordSpan other_words);

// Whether at least three neighbours of (x, y) (two on the border) carry the
// same word as the pixel itself.
bool has_many_siblings(PixelWordSpan words, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                       std::uint64_t height);

enum class PixelClass : std::uint8_t {
    Same,         // does not differ (equal words, or delta within max_delta)
    Antialiased,  // differs, recognised as an anti-aliased edge pixel
    Counted,      // differs and is counted
};

struct PixelVerdict {
    PixelClass kind = PixelClass::Same;
    double delta = 0.0;
};

PixelVerdict classify_pixel(ByteView img1, ByteView img2, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                            std::uint64_t height, PixelWordSpan words1, PixelWordSpan words2, double max_delta,
                            bool include_aa);

// Grey value of a pixel in the diff image: its brightness faded towards white
// by `alpha` and by its own transparency.
std::uint8_t grey_fade(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a, double alpha);

// Writes the opaque grey fade of `pixels` RGBA pixels of src into dst.
void grey_fade_span(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, double alpha);

// Row kernels: pixels x = 0 .. width-1 of row y, in order. Each returns the
// number of counted pixels of the row. `out_row` holds width * 4 bytes,
// `mask_row` width bytes already zeroed (only 1s are written).
std::uint64_t draw_diff_row(std::uint64_t y, std::span<std::uint8_t> out_row, ByteView img1, ByteView img2,
                            double max_delta, double alpha, std::uint64_t width, std::uint64_t height,
                            PixelWordSpan words1, PixelWordSpan words2, bool include_aa, Rgb diff_color,
                            Rgb aa_color, std::optional<Rgb> diff_color_alt);

std::uint64_t mask_row(std::uint64_t y, std::span<std::uint8_t> mask_row, ByteView img1, ByteView img2,
                       double max_delta, std::uint64_t width, std::uint64_t height, PixelWordSpan words1,
                       PixelWordSpan words2, bool include_aa);

std::uint64_t count_row(std::uint64_t y, ByteView img1, ByteView img2, double max_delta, std::uint64_t width,
                        std::uint64_t height, PixelWordSpan words1, PixelWordSpan words2, bool include_aa);

// Bulk word and byte primitives behind the kernels and the exact evaluation,
// in one table per instruction set so that each vectorised variant can be
// checked against the plain one.
struct PixelKernels {
    const char* name;
    // Index of the first i < n with a[i] != b[i], or n.
    std::size_t (*first_word_mismatch)(const PixelWord* a, const PixelWord* b, std::size_t n);
    // Number of i < n with a[i] != b[i].
    std::uint64_t (*count_word_mismatches)(const PixelWord* a, const PixelWord* b, std::size_t n);
    // mask[i] = (a[i] != b[i]) for every i < n; returns the number of 1s.
    std::uint64_t (*mark_word_mismatches)(const PixelWord* a, const PixelWord* b, std::size_t n,
                                          std::uint8_t* mask);
    // grey_fade_span.
    void (*grey_fade_span)(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, double alpha);
};

const PixelKernels& scalar_pixel_kernels();
// The variants this build and this CPU can run, the plain one first.
std::vector<const PixelKernels*> available_pixel_kernels();
// The fastest variant available, chosen once.
const PixelKernels& pixel_kernels();

// Index of the first differing byte of two buffers of n bytes, or n.
std::size_t first_byte_mismatch(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace korvendi
