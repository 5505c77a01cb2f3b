#include "engine/pixel_diff/diff.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "engine/fault.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/pixel_diff/pixel_rule.hpp"
#include "engine/pool.hpp"

namespace korvendi {

namespace {

// From this many pixels on, the work is spread over the pool.
constexpr std::uint64_t kParallelPixels = 262144;
constexpr std::size_t kDiffChunkRows = 64;
// Chunk of the exact (word equality) mask and count.
constexpr std::size_t kExactChunk = 4096;
// Pixels compared and faded at a time when the diff image is drawn on the
// calling thread: both inputs and the output of one block fit in L1.
constexpr std::uint64_t kFadeBlock = 4096;

Expected<std::uint64_t> validate(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height,
                                 const PixelDiffOptions& options) {
    if (auto invalid = check_pixel_diff_options(options)) return std::unexpected(std::move(*invalid));
    auto pixels = check_rgba(img1.size(), width, height);
    if (!pixels) return std::unexpected(pixels.error());
    if (img2.size() != img1.size())
        return std::unexpected(ImageOpError::invalid_rgba_length(img1.size(), img2.size(), width, height));
    return *pixels;
}

double max_delta_of(double threshold) { return (35215.0 * threshold) * threshold; }

// Threshold 0 without anti-aliasing detection reduces to word equality.
bool exact_evaluation(double max_delta, const PixelDiffOptions& options) {
    return max_delta == 0.0 && !options.include_aa;
}

// Everything a driver hands to the row kernels.
struct Pair {
    ByteView img1, img2;
    PixelWords words1, words2;
    std::uint64_t width, height, pixels;
    double max_delta;
};

Pair make_pair(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height, std::uint64_t pixels,
               double max_delta) {
    return Pair{img1, img2, rgba_as_u32(img1), rgba_as_u32(img2), width, height, pixels, max_delta};
}

// Rows and exact chunks wholly before the first differing byte hold equal
// words only and count nothing; the parallel loops start at the first row, or
// the first 4,096-pixel chunk, that can count.
struct Start {
    std::uint64_t row;
    std::uint64_t chunk_pixel;
};

Start start_of(std::size_t mismatch, std::uint64_t width) {
    const std::uint64_t pixel = mismatch / 4;
    return {pixel / width, pixel / kExactChunk * kExactChunk};
}

template <class F>
std::uint64_t sum_rows_from(std::uint64_t first, std::uint64_t height, F&& row) {
    return pool::sum_range<std::uint64_t>(height - first, [&](std::size_t r) { return row(first + r); });
}

template <class F>
std::uint64_t sum_chunks_from(std::uint64_t first, std::uint64_t pixels, F&& chunk) {
    return pool::sum_chunks<std::uint64_t>(pixels - first, kExactChunk, [&](std::size_t b, std::size_t e) {
        return chunk(first + b, first + e);
    });
}

// Whether rgba_as_u32 reads these bytes in place.
bool word_view_borrowed(ByteView bytes) {
    return std::endian::native == std::endian::little &&
           reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::uint32_t) == 0 && bytes.size() % 4 == 0;
}

void fade_rows(ByteView img1, std::uint8_t* out, std::uint64_t width, std::uint64_t row_begin,
               std::uint64_t row_end, double alpha) {
    const std::uint64_t first = row_begin * width;
    grey_fade_span(img1.data() + first * 4, out + first * 4, (row_end - row_begin) * width, alpha);
}

// A validated request: its pixel count and whether it goes to the pool.
struct Request {
    std::uint64_t pixels;
    bool parallel;
};

Expected<Request> request(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height,
                          const PixelDiffOptions& options) {
    auto valid = validate(img1, img2, width, height, options);
    if (!valid) return std::unexpected(valid.error());
    return Request{*valid, *valid >= kParallelPixels};
}

// A result record of the canvas size, nothing counted yet.
template <class Result>
Result sized(std::uint64_t width, std::uint64_t height) {
    Result result;
    result.width = width;
    result.height = height;
    return result;
}

// A pair whose bytes differ somewhere, as the mask and the count evaluate it.
struct Evaluation {
    Pair p;
    std::uint64_t first_pixel;  // the pixel holding the first differing byte
    Start start;
    bool exact;
};

// The first differing byte of two large buffers, searched in parallel chunks:
// identical screenshots are the common case, and one thread alone cannot
// stream both buffers at the memory's full rate. A chunk that starts past a
// difference already found is skipped; every chunk before it is searched in
// full, so the result is the smallest differing offset.
std::size_t first_byte_mismatch_on_pool(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    constexpr std::size_t kChunk = std::size_t{256} * 1024;
    std::atomic<std::size_t> first{n};
    pool::for_chunks(n, kChunk, [&](std::size_t begin, std::size_t end) {
        if (begin >= first.load(std::memory_order_relaxed)) return;
        const std::size_t found = begin + first_byte_mismatch(a + begin, b + begin, end - begin);
        if (found == end) return;
        std::size_t current = first.load(std::memory_order_relaxed);
        while (found < current && !first.compare_exchange_weak(current, found, std::memory_order_relaxed)) {
        }
    });
    return first.load(std::memory_order_relaxed);
}

std::size_t first_mismatch(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, bool parallel) {
    return parallel ? first_byte_mismatch_on_pool(a, b, n) : first_byte_mismatch(a, b, n);
}

// Nothing when the two buffers are equal byte for byte.
std::optional<Evaluation> evaluation(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height,
                                     std::uint64_t pixels, const PixelDiffOptions& options) {
    const std::size_t mismatch = first_mismatch(img1.data(), img2.data(), img1.size(), pixels >= kParallelPixels);
    if (mismatch == img1.size()) return std::nullopt;
    const double max_delta = max_delta_of(options.threshold);
    return Evaluation{make_pair(img1, img2, width, height, pixels, max_delta), mismatch / 4,
                      start_of(mismatch, width), exact_evaluation(max_delta, options)};
}

}  // namespace

void fade_canvas(ByteView src, std::uint8_t* dst, std::uint64_t width, std::uint64_t height, double alpha) {
    KORVENDI_CHECK(src.size() >= canvas_bytes(width, height), "fade source holds fewer pixels than its canvas");
    if (width * height >= kParallelPixels)
        pool::for_chunks(height, kDiffChunkRows,
                         [&](std::size_t r0, std::size_t r1) { fade_rows(src, dst, width, r0, r1, alpha); });
    else
        fade_rows(src, dst, width, 0, height, alpha);
}

Expected<DiffImage> diff_image_rgba(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height,
                                    const PixelDiffOptions& options) {
    auto req = request(img1, img2, width, height, options);
    if (!req) return std::unexpected(req.error());
    const auto [pixels, parallel] = *req;
    DiffImage result = sized<DiffImage>(width, height);
    result.rgba.resize(canvas_bytes(width, height));
    std::uint8_t* out = result.rgba.data();
    const double alpha = options.alpha;
    const std::uint8_t* a = img1.data();
    const std::uint8_t* b = img2.data();

    // The two buffers are compared part by part, and a part found equal is
    // faded at once, while its baseline bytes are still in cache: identical
    // inputs then cost one pass over both buffers rather than a comparison
    // pass followed by a fade pass. Equal pixels fade in the drawn rows as
    // well, so fading the parts before the first difference early gives the
    // same bytes.
    if (parallel && !(word_view_borrowed(img1) && word_view_borrowed(img2))) {
        // Unaligned input: settle equality first so that identical buffers
        // never pay for the word copies.
        if (first_byte_mismatch_on_pool(a, b, img1.size()) == img1.size()) {
            fade_canvas(img1, out, width, height, alpha);
            return result;
        }
    }

    std::optional<Pair> p;
    auto draw = [&](std::uint64_t y) {
        const std::uint64_t row_bytes = width * 4;
        return draw_diff_row(y, std::span<std::uint8_t>(out + y * row_bytes, row_bytes), p->img1, p->img2,
                             p->max_delta, alpha, width, height, p->words1.words, p->words2.words, options.include_aa,
                             options.diff_color, options.aa_color, options.diff_color_alt);
    };

    if (parallel) {
        p.emplace(make_pair(img1, img2, width, height, pixels, max_delta_of(options.threshold)));
        // Rows r0 .. r1 - 1 of a chunk of 64: those before the chunk's first
        // differing byte are faded, the others drawn.
        auto draw_diff_chunk = [&](std::size_t r0, std::size_t r1) {
            const std::uint64_t begin = r0 * width * 4, len = (r1 - r0) * width * 4;
            const std::size_t mismatch = first_byte_mismatch(a + begin, b + begin, len);
            const std::uint64_t first = mismatch == len ? r1 : r0 + mismatch / 4 / width;
            fade_rows(img1, out, width, r0, first, alpha);
            std::uint64_t n = 0;
            for (std::uint64_t y = first; y < r1; ++y) n += draw(y);
            return n;
        };
        result.diff_count = pool::sum_chunks<std::uint64_t>(height, kDiffChunkRows, draw_diff_chunk);
        return result;
    }

    std::uint64_t faded = 0;  // pixels found equal and faded so far
    std::uint64_t mismatch = pixels;
    while (faded < pixels) {
        const std::uint64_t n = std::min<std::uint64_t>(kFadeBlock, pixels - faded);
        if (std::memcmp(a + faded * 4, b + faded * 4, n * 4) != 0) {
            mismatch = faded + first_byte_mismatch(a + faded * 4, b + faded * 4, n * 4) / 4;
            break;
        }
        grey_fade_span(a + faded * 4, out + faded * 4, n, alpha);
        faded += n;
    }
    if (mismatch == pixels) return result;

    // Rows before the first difference hold equal words only: their diff is
    // the fade alone.
    const std::uint64_t first_row = mismatch / width;
    if (first_row * width > faded) grey_fade_span(a + faded * 4, out + faded * 4, first_row * width - faded, alpha);
    p.emplace(make_pair(img1, img2, width, height, pixels, max_delta_of(options.threshold)));
    for (std::uint64_t y = first_row; y < height; ++y) result.diff_count += draw(y);
    return result;
}

Expected<DiffMask> diff_mask_rgba(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height,
                                  const PixelDiffOptions& options) {
    auto req = request(img1, img2, width, height, options);
    if (!req) return std::unexpected(req.error());
    const auto [pixels, parallel] = *req;
    DiffMask result = sized<DiffMask>(width, height);
    result.mask.assign(static_cast<std::size_t>(pixels), 0);
    std::uint8_t* mask = result.mask.data();

    const std::optional<Evaluation> ev = evaluation(img1, img2, width, height, pixels, options);
    if (!ev) return result;
    const Pair& p = ev->p;
    const PixelWord* w1 = p.words1.words.data();
    const PixelWord* w2 = p.words2.words.data();
    const PixelKernels& kernels = pixel_kernels();
    auto row = [&](std::uint64_t y) {
        return mask_row(y, std::span<std::uint8_t>(mask + y * width, width), p.img1, p.img2, p.max_delta, width,
                        height, p.words1.words, p.words2.words, options.include_aa);
    };
    const bool exact = ev->exact;
    const Start start = ev->start;

    if (parallel) {
        if (exact)
            result.diff_count = sum_chunks_from(start.chunk_pixel, pixels, [&](std::size_t b, std::size_t e) {
                return kernels.mark_word_mismatches(w1 + b, w2 + b, e - b, mask + b);
            });
        else
            result.diff_count = sum_rows_from(start.row, height, row);
        return result;
    }

    if (exact) {
        const std::uint64_t first = ev->first_pixel;
        result.diff_count = kernels.mark_word_mismatches(w1 + first, w2 + first, pixels - first, mask + first);
    } else {
        for (std::uint64_t y = start.row; y < height; ++y) result.diff_count += row(y);
    }
    return result;
}

Expected<DiffCount> diff_count_rgba(ByteView img1, ByteView img2, std::uint64_t width, std::uint64_t height,
                                    const PixelDiffOptions& options, std::optional<std::uint64_t> cap) {
    auto req = request(img1, img2, width, height, options);
    if (!req) return std::unexpected(req.error());
    const auto [pixels, parallel] = *req;
    DiffCount result = sized<DiffCount>(width, height);
    // A cap of 0 is reached before any pixel is looked at.
    if (cap && *cap == 0) return result;

    const std::optional<Evaluation> ev = evaluation(img1, img2, width, height, pixels, options);
    if (!ev) return result;
    const Pair& p = ev->p;
    const PixelWord* w1 = p.words1.words.data();
    const PixelWord* w2 = p.words2.words.data();
    const PixelKernels& kernels = pixel_kernels();
    auto row = [&](std::uint64_t y) {
        return count_row(y, p.img1, p.img2, p.max_delta, width, height, p.words1.words, p.words2.words,
                         options.include_aa);
    };
    auto chunk = [&](std::size_t b, std::size_t e) { return kernels.count_word_mismatches(w1 + b, w2 + b, e - b); };
    const bool exact = ev->exact;
    const Start start = ev->start;

    if (parallel) {
        if (!cap) {
            result.diff_count = exact ? sum_chunks_from(start.chunk_pixel, pixels, chunk)
                                      : sum_rows_from(start.row, height, row);
            return result;
        }
        // Tasks skip their chunk or row once the shared counter has reached
        // the cap; what was counted is kept whole, so the result may pass it.
        const std::uint64_t limit = *cap;
        std::atomic<std::uint64_t> counter{0};
        auto guarded = [&](auto&& work) -> std::uint64_t {
            if (counter.load(std::memory_order_relaxed) >= limit) return 0;
            const std::uint64_t n = work();
            counter.fetch_add(n, std::memory_order_relaxed);
            return n;
        };
        if (exact)
            result.diff_count = sum_chunks_from(start.chunk_pixel, pixels, [&](std::size_t b, std::size_t e) {
                return guarded([&] { return chunk(b, e); });
            });
        else
            result.diff_count =
                sum_rows_from(start.row, height, [&](std::size_t y) { return guarded([&] { return row(y); }); });
        return result;
    }

    if (exact) {
        const std::uint64_t first = ev->first_pixel;
        if (!cap) {
            result.diff_count = chunk(first, pixels);
            return result;
        }
        // Count block by block; the block that reaches the cap is walked word
        // by word to stop right at it.
        const std::uint64_t limit = *cap;
        std::uint64_t total = 0;
        for (std::uint64_t b = first; b < pixels; b += kExactChunk) {
            const std::uint64_t e = std::min<std::uint64_t>(pixels, b + kExactChunk);
            const std::uint64_t n = chunk(b, e);
            if (total + n < limit) {
                total += n;
                continue;
            }
            for (std::uint64_t i = b;; ++i) {
                if (w1[i] != w2[i] && ++total == limit) break;
            }
            break;
        }
        result.diff_count = total;
        return result;
    }

    for (std::uint64_t y = start.row; y < height; ++y) {
        result.diff_count += row(y);
        if (cap && result.diff_count >= *cap) break;
    }
    return result;
}

}  // namespace korvendi
