/*
 * Compares two RGBA images of one canvas pixel by pixel, using each pixel's four bytes as a 32-bit
 * word for fast equality. A pixel whose words differ is classified as Same, Antialiased or Counted
 * from a signed colour delta against max_delta. The public functions check buffer sizes once with
 * KORVENDI_CHECK and then run the per-pixel rule on raw pointers. Bulk word comparison and grey
 * fading go through a PixelKernels table (scalar, SSE2, or AVX2 when the CPU reports it), chosen
 * once per process. scan_row ties these together for a row: it skips runs of equal words in bulk,
 * classifies only differing pixels, and keeps a per-row memo of the last opaque word pair.
 */
#include "engine/pixel_diff/pixel_rule.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "engine/cpu.hpp"
#include "engine/fault.hpp"

#ifdef KORVENDI_X86
#include <immintrin.h>
#endif

namespace korvendi {

namespace {

// ---------------------------------------------------------------------------
// Per-pixel rule on raw pointers. The public functions below check their
// arguments once and then call these.

struct Background {
    // Channel levels are kept as doubles so the blend arithmetic stays in floating point.
    double r, g, b;
};

// Background that translucent pixels at byte offset k are blended over. Each channel is one of two
// levels, picked by the parity of k for red, or of k divided by one of two constants and floored
// for green and blue. E.g. k = 4: red parity is 0, giving 48; 4 / 1.618... = 2.47 floors to 2,
// even, giving 48; 4 / 2.618... = 1.53 floors to 1, odd, giving 207.
inline Background background_at(std::uint64_t k) {
    const double kd = static_cast<double>(k);
    // k is non-negative, so truncation is the floor; only the lowest bit of
    // the quotient matters.
    const auto gq = static_cast<std::uint64_t>(kd / 1.618033988749895);
    const auto bq = static_cast<std::uint64_t>(kd / 2.618033988749895);
    return {(k & 1) ? 207.0 : 48.0, (gq & 1) ? 207.0 : 48.0, (bq & 1) ? 207.0 : 48.0};
}

// p1 points at a pixel of the first image (byte offset k), p2 at a pixel of
// the second; the background follows k.
inline double pixel_delta(const std::uint8_t* p1, const std::uint8_t* p2, std::uint64_t k, bool y_only) {
    // The result is signed. With y_only it is the brightness difference, first minus second.
    // Otherwise it is a weighted sum of the squared brightness and two chromatic differences,
    // negated when the first pixel is brighter.
    const double r1 = p1[0], g1 = p1[1], b1 = p1[2], a1 = p1[3];
    const double r2 = p2[0], g2 = p2[1], b2 = p2[2], a2 = p2[3];
    double dr = r1 - r2;
    double dg = g1 - g2;
    double db = b1 - b2;
    const double da = a1 - a2;
    // Identical channels return exactly 0 without computing a background; the anti-aliasing scans
    // treat exactly 0 as an equal neighbour.
    if (dr == 0.0 && dg == 0.0 && db == 0.0 && da == 0.0) return 0.0;

    // If either pixel is not fully opaque, each is composited over the same background, and the
    // difference of the composites is taken. E.g. r1 = 255, a1 = 255 against r2 = 255, a2 = 0 with
    // bg.r = 48: (65025 - 0 - 48 * 255) / 255 = 207.
    if (!(p1[3] == 255 && p2[3] == 255)) {
        const Background bg = background_at(k);
        dr = ((r1 * a1 - r2 * a2) - bg.r * da) / 255.0;
        dg = ((g1 * a1 - g2 * a2) - bg.g * da) / 255.0;
        db = ((b1 * a1 - b2 * a2) - bg.b * da) / 255.0;
    }

    // The grouping matches the summation order in brightness_delta, so an opaque pair gives the
    // same bits through either path.
    const double y = (0.29889531 * dr + 0.58662247 * dg) + 0.11448223 * db;
    if (y_only) return y;
    const double i = (0.59597799 * dr - 0.2741761 * dg) - 0.32180189 * db;
    const double q = (0.21147017 * dr - 0.52261711 * dg) + 0.31114694 * db;
    const double delta = (0.5053 * y * y + 0.299 * i * i) + 0.1957 * q * q;
    // The sign carries which image is brighter: negative means the first pixel is brighter.
    // draw_diff_row relies on this to choose diff_color_alt.
    return y > 0.0 ? -delta : delta;
}

// Brightness difference (the y_only delta) of two pixels whose words are
// known to differ; `bg` is the background of the first pixel's offset,
// computed on first need.
struct LazyBackground {
    // Byte offset of the centre pixel; the background follows the centre, not the neighbour being
    // compared.
    std::uint64_t k;
    // Stays false when every compared pair is opaque, so such neighbourhoods never compute the
    // background.
    bool ready = false;
    Background bg{};
    const Background& get() {
        if (!ready) {
            bg = background_at(k);
            ready = true;
        }
        return bg;
    }
};

// Products of the brightness weights with every channel difference of two
// opaque pixels, -255 .. 255: the same multiplications the formula makes,
// done once.
struct BrightnessTerms {
    // Each entry is indexed by the channel difference plus 255, so indices 0..510 cover -255..255.
    // E.g. r1 = 10, r2 = 200 gives -190 + 255 = 65.
    double r[511], g[511], b[511];
    // Members are zero-initialised first, so the constructor is valid in a constant expression.
    constexpr BrightnessTerms() : r{}, g{}, b{} {
        for (int d = -255; d <= 255; ++d) {
            r[d + 255] = 0.29889531 * static_cast<double>(d);
            g[d + 255] = 0.58662247 * static_cast<double>(d);
            b[d + 255] = 0.11448223 * static_cast<double>(d);
        }
    }
};
// Built by the compiler, whose constant folding rounds like the hardware.
constexpr BrightnessTerms kBrightness;

// Gives the same value as pixel_delta with y_only for pairs whose words differ, skipping
// pixel_delta's equality check. The background is taken from the centre pixel's offset held in
// `background`.
inline double brightness_delta(const std::uint8_t* p1, const std::uint8_t* p2, LazyBackground& background) {
    double dr, dg, db;
    // With both alphas at 255 no blending happens, and three table lookups replace the three
    // multiplications with identical products.
    if (p1[3] == 255 && p2[3] == 255) {
        return (kBrightness.r[int{p1[0]} - int{p2[0]} + 255] + kBrightness.g[int{p1[1]} - int{p2[1]} + 255]) +
               kBrightness.b[int{p1[2]} - int{p2[2]} + 255];
    } else {
        const double r1 = p1[0], g1 = p1[1], b1 = p1[2], a1 = p1[3];
        const double r2 = p2[0], g2 = p2[1], b2 = p2[2], a2 = p2[3];
        const double da = a1 - a2;
        const Background& bg = background.get();
        dr = ((r1 * a1 - r2 * a2) - bg.r * da) / 255.0;
        dg = ((g1 * a1 - g2 * a2) - bg.g * da) / 255.0;
        db = ((b1 * a1 - b2 * a2) - bg.b * da) / 255.0;
    }
    return (0.29889531 * dr + 0.58662247 * dg) + 0.11448223 * db;
}

struct Neighbourhood {
    // Inclusive bounds of the 3x3 window, clamped to the canvas.
    std::uint64_t x0, x2, y0, y2;
    // True when the pixel lies on any edge: there one clamped bound equals the pixel's own
    // coordinate.
    bool border;
};

// Requires x < width and y < height; width - 1 and height - 1 assume a non-empty canvas. E.g. x =
// 0, width = 5: x0 = 0, x2 = 1, and border is true.
inline Neighbourhood neighbourhood(std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
    Neighbourhood n;
    n.x0 = x > 0 ? x - 1 : 0;
    n.x2 = x + 1 < width ? x + 1 : width - 1;
    n.y0 = y > 0 ? y - 1 : 0;
    n.y2 = y + 1 < height ? y + 1 : height - 1;
    n.border = x == n.x0 || x == n.x2 || y == n.y0 || y == n.y2;
    return n;
}

// True only when all eight neighbours exist, which permits the fixed pointer offsets of the fast
// paths.
inline bool interior(std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
    return x > 0 && y > 0 && x + 1 < width && y + 1 < height;
}

// The eight neighbours of an interior pixel in visiting order: column by
// column, top to bottom within a column.
constexpr int kDx[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
// Index j here also matches offset[j] in antialiased_interior, so a neighbour chosen by index maps
// back to its coordinates.
constexpr int kDy[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

// Reports whether a pixel's exact word recurs in at least three neighbours, with an edge position
// counting as one of them already. Interior pixels count all eight neighbours at once; edge pixels
// scan the clamped window.
bool siblings(const PixelWord* words, std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
    if (interior(x, y, width, height)) {
        // The scan answers true at the third equal neighbour (the second on
        // the border), so only the number of equal neighbours matters.
        const PixelWord* c = words + y * width + x;
        const PixelWord* up = c - width;
        const PixelWord* dn = c + width;
        const std::uint32_t v = *c;
        const unsigned equal = (up[-1] == v) + (up[0] == v) + (up[1] == v) + (c[-1] == v) + (c[1] == v) +
                               (dn[-1] == v) + (dn[0] == v) + (dn[1] == v);
        // Only the total matters here, so plain addition replaces the ordered scan.
        return equal >= 3;
    }
    const Neighbourhood n = neighbourhood(x, y, width, height);
    const std::uint32_t centre = words[y * width + x];
    // An edge pixel starts with one, so two equal neighbours are enough there.
    unsigned zeroes = n.border ? 1 : 0;
    for (std::uint64_t nx = n.x0; nx <= n.x2; ++nx) {
        for (std::uint64_t ny = n.y0; ny <= n.y2; ++ny) {
            if (nx == x && ny == y) continue;
            if (words[ny * width + nx] == centre) {
                // The match that would bring the count to three returns at once, without counting
                // further.
                if (zeroes > 1) return true;
                ++zeroes;
            }
        }
    }
    return false;
}

// Interior fast path of antialiased. Neighbours are read at fixed pointer offsets, and visiting
// order and tie-breaking equal the general scan, so both give the same answer for any interior
// pixel.
bool antialiased_interior(const std::uint8_t* img, const PixelWord* words, const PixelWord* other,
                          std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
    const std::uint64_t centre_index = y * width + x;
    // Byte offset of the centre pixel, used for the pixel bytes and for the background.
    const std::uint64_t k = centre_index * 4;
    const std::uint8_t* centre = img + k;
    const PixelWord* c = words + centre_index;
    const std::uint32_t centre_word = *c;
    const auto w = static_cast<std::ptrdiff_t>(width);
    // Column by column, top to bottom, in the same order as kDx and kDy.
    const std::ptrdiff_t offset[8] = {-w - 1, -1, w - 1, -w, w, -w + 1, 1, w + 1};

    std::uint32_t neighbour[8];
    unsigned equal = 0;
    for (int j = 0; j < 8; ++j) {
        neighbour[j] = c[offset[j]];
        equal += neighbour[j] == centre_word;
    }
    // See the general version below: more than two zero deltas end the test.
    if (equal > 2) return false;

    // Constructed per call, so the background is computed at most once per centre.
    LazyBackground background{k};
    unsigned zeroes = 0;
    double min = 0.0, max = 0.0;
    int min_j = 0, max_j = 0;
    for (int j = 0; j < 8; ++j) {
        // Equal words mean all four channels match, hence delta 0, with no floating-point work.
        const double d =
            neighbour[j] == centre_word ? 0.0 : brightness_delta(centre, centre + offset[j] * 4, background);
        if (d == 0.0) {
            ++zeroes;
            if (zeroes > 2) return false;
        } else if (d < min) {
            min = d;
            min_j = j;
        } else if (d > max) {
            max = d;
            max_j = j;
        }
    }
    // A pixel is considered only if it has both a brighter neighbour (negative delta) and a darker
    // one (positive delta).
    if (min == 0.0 || max == 0.0) return false;
    const std::uint64_t min_x = x + kDx[min_j], min_y = y + kDy[min_j];
    const std::uint64_t max_x = x + kDx[max_j], max_y = y + kDy[max_j];
    // Anti-aliased when the brightest or the darkest neighbour sits in a flat area in both images.
    // The sibling test checks that neighbour's own word in each image's word array.
    return (siblings(words, min_x, min_y, width, height) && siblings(other, min_x, min_y, width, height)) ||
           (siblings(words, max_x, max_y, width, height) && siblings(other, max_x, max_y, width, height));
}

// General form for edge pixels; interior pixels go to the fast path. `words` belong to img, and
// `other` to the image it is compared against.
bool antialiased(const std::uint8_t* img, const PixelWord* words, const PixelWord* other, std::uint64_t x,
                 std::uint64_t y, std::uint64_t width, std::uint64_t height) {
    if (interior(x, y, width, height)) return antialiased_interior(img, words, other, x, y, width, height);
    const Neighbourhood n = neighbourhood(x, y, width, height);
    const std::uint64_t centre_index = y * width + x;
    const std::uint64_t k = centre_index * 4;
    const std::uint8_t* centre = img + k;
    const std::uint32_t centre_word = words[centre_index];
    // An edge pixel starts with one zero, the same credit siblings gives.
    unsigned zeroes = n.border ? 1 : 0;

    // Neighbours with the same word have delta 0. The zero count only grows,
    // so once these alone lift it above 2 the scan below would end with
    // "not anti-aliased" whatever the order: answer without float work.
    unsigned equal = zeroes;
    for (std::uint64_t ny = n.y0; ny <= n.y2; ++ny) {
        const PixelWord* row = words + ny * width;
        for (std::uint64_t nx = n.x0; nx <= n.x2; ++nx) equal += row[nx] == centre_word;
    }
    // equal is at least 1, so the unsigned subtraction cannot wrap. E.g. an edge pixel with two
    // equal neighbours: 1 + 1 + 2 = 4, and 4 - 1 = 3 > 2, the same verdict the scan would reach.
    if (equal - 1 > 2) return false;  // the centre itself was counted too

    LazyBackground background{k};
    double min = 0.0, max = 0.0;
    // Remain 0 when no neighbour is brighter or darker; the check below returns before they are
    // used.
    std::uint64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;

    for (std::uint64_t nx = n.x0; nx <= n.x2; ++nx) {
        for (std::uint64_t ny = n.y0; ny <= n.y2; ++ny) {
            if (nx == x && ny == y) continue;
            const std::uint64_t ni = ny * width + nx;
            // Equal words have all four channel differences 0, hence delta 0.
            const double d = words[ni] == centre_word ? 0.0 : brightness_delta(centre, img + ni * 4, background);
            if (d == 0.0) {
                ++zeroes;
                if (zeroes > 2) return false;
            } else if (d < min) {
                min = d;
                min_x = nx;
                min_y = ny;
            } else if (d > max) {
                max = d;
                max_x = nx;
                max_y = ny;
            }
        }
    }

    // Both a brighter and a darker neighbour are required, as in the interior path.
    if (min == 0.0 || max == 0.0) return false;
    return (siblings(words, min_x, min_y, width, height) && siblings(other, min_x, min_y, width, height)) ||
           (siblings(words, max_x, max_y, width, height) && siblings(other, max_x, max_y, width, height));
}

// Maps a pixel to a grey level pulled toward white: the brightness offset from 255 is scaled by
// alpha and by the pixel's opacity, then clamped and truncated. E.g. brightness 100, a = 255,
// alpha = 0.1: (100 - 255) * 0.1 + 255 = 239.5, stored as 239. Any pixel with a = 0 gives 255.
inline std::uint8_t fade(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a, double alpha) {
    const double y = (0.29889531 * static_cast<double>(r) + 0.58662247 * static_cast<double>(g)) +
                     0.11448223 * static_cast<double>(b);
    double v = (static_cast<double>(a) / 255.0) * ((y - 255.0) * alpha) + 255.0;
    if (v < 0.0) v = 0.0;
    if (v > 255.0) v = 255.0;
    return static_cast<std::uint8_t>(v);
}

// Output pixels are always written fully opaque.
inline void put(std::uint8_t* out, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    out[0] = r;
    out[1] = g;
    out[2] = b;
    out[3] = 255;
}

// Everything a row kernel reads, checked once per call.
struct Rows {
    const std::uint8_t* img1;
    const std::uint8_t* img2;
    const PixelWord* words1;
    const PixelWord* words2;
    std::uint64_t width;
    std::uint64_t height;
    // A pixel counts only when the magnitude of its delta is strictly greater than this.
    double max_delta;
    // When true, the anti-aliasing test is skipped and every pixel over the threshold counts.
    bool include_aa;
};

// The delta of the last opaque pair of words seen in a row. Changed areas
// are often flat (one colour replaced by another), so the same pair recurs;
// for opaque pixels the delta depends on the two words alone.
struct DeltaMemo {
    std::uint32_t w1 = 0, w2 = 0;  // equal words never reach the memo, so {0, 0} means empty
    // The delta computed for the words held in w1 and w2.
    double delta = 0.0;
};

// Classification of a pixel whose words differ.
inline PixelClass classify_differing(const Rows& r, std::uint64_t x, std::uint64_t y, std::uint64_t i,
                                     double& delta, DeltaMemo& memo) {
    // Callers guarantee w1 != w2, so the {0, 0} empty memo can never falsely match.
    const std::uint32_t w1 = r.words1[i], w2 = r.words2[i];
    if (w1 == memo.w1 && w2 == memo.w2) {
        delta = memo.delta;
    } else {
        const std::uint64_t k = i * 4;
        delta = pixel_delta(r.img1 + k, r.img2 + k, k, false);
        // Only opaque pairs are remembered, because a translucent pair's delta also depends on the
        // background at k, which varies along the row. Alpha is the top byte of each word.
        if ((w1 >> 24) == 255 && (w2 >> 24) == 255) memo = DeltaMemo{w1, w2, delta};
    }
    // A delta equal to max_delta counts as Same.
    if (!(std::fabs(delta) > r.max_delta)) return PixelClass::Same;
    // The test runs from each image's side in turn, each passing the other's words for the sibling
    // test.
    if (!r.include_aa && (antialiased(r.img1, r.words1, r.words2, x, y, r.width, r.height) ||
                          antialiased(r.img2, r.words2, r.words1, x, y, r.width, r.height)))
        return PixelClass::Antialiased;
    return PixelClass::Counted;
}

// Validates the row index, that width * height * 4 does not overflow, and that both images and
// both word arrays cover the whole canvas. It then packs raw pointers, so the row kernels index
// without further checks.
Rows check_rows(std::uint64_t y, ByteView img1, ByteView img2, double max_delta, std::uint64_t width,
                std::uint64_t height, PixelWordSpan words1, PixelWordSpan words2, bool include_aa) {
    KORVENDI_CHECK(y < height, "row index out of range");
    std::uint64_t pixels = 0, bytes = 0;
    KORVENDI_CHECK(!__builtin_mul_overflow(width, height, &pixels) && !__builtin_mul_overflow(pixels, 4u, &bytes),
                   "canvas size overflows");
    KORVENDI_CHECK(img1.size() >= bytes && img2.size() >= bytes, "image buffer shorter than its canvas");
    KORVENDI_CHECK(words1.size() >= pixels && words2.size() >= pixels, "pixel words shorter than the canvas");
    return Rows{img1.data(), img2.data(), words1.data(), words2.data(), width, height, max_delta, include_aa};
}

// ---------------------------------------------------------------------------
// Bulk primitives: plain versions.

std::size_t first_word_mismatch_scalar(const PixelWord* a, const PixelWord* b, std::size_t n) {
    // Returns n when all words match, so the result is always a valid run length.
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

std::uint64_t count_word_mismatches_scalar(const PixelWord* a, const PixelWord* b, std::size_t n) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += a[i] != b[i];
    return count;
}

// Each mask byte becomes 0 or 1, and the return value is the number of ones.
std::uint64_t mark_word_mismatches_scalar(const PixelWord* a, const PixelWord* b, std::size_t n,
                                          std::uint8_t* mask) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool differ = a[i] != b[i];
        mask[i] = differ;
        count += differ;
    }
    return count;
}

void grey_fade_span_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, double alpha) {
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t v = fade(src[0], src[1], src[2], src[3], alpha);
        put(dst, v, v, v);
        src += 4;
        dst += 4;
    }
}

// The scalar table serves as the fallback and as the reference the vector tables must agree with.
constexpr PixelKernels kScalarKernels{"scalar", first_word_mismatch_scalar, count_word_mismatches_scalar,
                                      mark_word_mismatches_scalar, grey_fade_span_scalar};

#ifdef KORVENDI_X86
// ---------------------------------------------------------------------------
// SSE2: part of the x86-64 baseline, no dispatch needed.

inline __m128i load128(const PixelWord* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Tests 16 words per step by ORing four XORs, so one compare covers 64 bytes. On a hit it narrows
// to 4-word steps, then to the scalar tail.
std::size_t first_word_mismatch_sse2(const PixelWord* a, const PixelWord* b, std::size_t n) {
    std::size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i x0 = _mm_xor_si128(load128(a + i), load128(b + i));
        const __m128i x1 = _mm_xor_si128(load128(a + i + 4), load128(b + i + 4));
        const __m128i x2 = _mm_xor_si128(load128(a + i + 8), load128(b + i + 8));
        const __m128i x3 = _mm_xor_si128(load128(a + i + 12), load128(b + i + 12));
        const __m128i any = _mm_or_si128(_mm_or_si128(x0, x1), _mm_or_si128(x2, x3));
        // Fewer than 16 mask bits means some byte of the block is non-zero. The loop breaks
        // without advancing i, so the 4-word loop rescans this block.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xFFFF) break;
    }
    for (; i + 4 <= n; i += 4) {
        const int eq = _mm_movemask_epi8(_mm_cmpeq_epi32(load128(a + i), load128(b + i)));
        // There are four mask bits per word, so trailing ones / 4 is the first differing word.
        // E.g. words 0 and 1 equal, word 2 differs: eq = 0xF0FF, countr_one gives 8, and 8 / 4 =
        // 2.
        if (eq != 0xFFFF) return i + static_cast<std::size_t>(std::countr_one(static_cast<unsigned>(eq))) / 4;
    }
    return i + first_word_mismatch_scalar(a + i, b + i, n - i);
}

// 16 words -> 16 bytes, 1 where the words differ.
inline __m128i differ_bytes_sse2(const PixelWord* a, const PixelWord* b) {
    const __m128i e0 = _mm_cmpeq_epi32(load128(a), load128(b));
    const __m128i e1 = _mm_cmpeq_epi32(load128(a + 4), load128(b + 4));
    const __m128i e2 = _mm_cmpeq_epi32(load128(a + 8), load128(b + 8));
    const __m128i e3 = _mm_cmpeq_epi32(load128(a + 12), load128(b + 12));
    // Signed saturating packs turn each all-ones or all-zero 32-bit lane into a matching byte,
    // keeping word order.
    const __m128i eq = _mm_packs_epi16(_mm_packs_epi32(e0, e1), _mm_packs_epi32(e2, e3));
    // Inverts equality into 1 for a differing word and 0 for an equal one.
    return _mm_andnot_si128(eq, _mm_set1_epi8(1));
}

// Adds the two 64-bit partial sums.
inline std::uint64_t sum_sad_sse2(__m128i acc) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}

std::uint64_t count_word_mismatches_sse2(const PixelWord* a, const PixelWord* b, std::size_t n) {
    std::size_t i = 0;
    __m128i acc = _mm_setzero_si128();
    // Summing absolute differences against zero adds each group of eight 0/1 bytes into a 64-bit
    // lane, so the counts cannot overflow.
    for (; i + 16 <= n; i += 16) acc = _mm_add_epi64(acc, _mm_sad_epu8(differ_bytes_sse2(a + i, b + i), _mm_setzero_si128()));
    return sum_sad_sse2(acc) + count_word_mismatches_scalar(a + i, b + i, n - i);
}

std::uint64_t mark_word_mismatches_sse2(const PixelWord* a, const PixelWord* b, std::size_t n,
                                        std::uint8_t* mask) {
    std::size_t i = 0;
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i d = differ_bytes_sse2(a + i, b + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + i), d);
        acc = _mm_add_epi64(acc, _mm_sad_epu8(d, _mm_setzero_si128()));
    }
    return sum_sad_sse2(acc) + mark_word_mismatches_scalar(a + i, b + i, n - i, mask + i);
}

// SSE2 has no vector fade here; the scalar span is reused.
constexpr PixelKernels kSse2Kernels{"sse2", first_word_mismatch_sse2, count_word_mismatches_sse2,
                                    mark_word_mismatches_sse2, grey_fade_span_scalar};

// ---------------------------------------------------------------------------
// AVX2, chosen at run time.

KORVENDI_AVX2 inline __m256i load256(const PixelWord* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Same structure as the SSE2 search, with 32 words per block and 8 per narrowing step.
KORVENDI_AVX2 std::size_t first_word_mismatch_avx2(const PixelWord* a, const PixelWord* b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x0 = _mm256_xor_si256(load256(a + i), load256(b + i));
        const __m256i x1 = _mm256_xor_si256(load256(a + i + 8), load256(b + i + 8));
        const __m256i x2 = _mm256_xor_si256(load256(a + i + 16), load256(b + i + 16));
        const __m256i x3 = _mm256_xor_si256(load256(a + i + 24), load256(b + i + 24));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(x0, x1), _mm256_or_si256(x2, x3));
        // testz is non-zero only when every bit of `any` is zero.
        if (!_mm256_testz_si256(any, any)) break;
    }
    for (; i + 8 <= n; i += 8) {
        const auto eq = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi32(load256(a + i), load256(b + i))));
        // There are 32 mask bits, four per word, so trailing ones / 4 is again the word index.
        if (eq != 0xFFFFFFFFu) return i + static_cast<std::size_t>(std::countr_one(eq)) / 4;
    }
    return i + first_word_mismatch_scalar(a + i, b + i, n - i);
}

// 32 words -> 32 bytes in word order, 1 where the words differ.
KORVENDI_AVX2 inline __m256i differ_bytes_avx2(const PixelWord* a, const PixelWord* b) {
    const __m256i e0 = _mm256_cmpeq_epi32(load256(a), load256(b));
    const __m256i e1 = _mm256_cmpeq_epi32(load256(a + 8), load256(b + 8));
    const __m256i e2 = _mm256_cmpeq_epi32(load256(a + 16), load256(b + 16));
    const __m256i e3 = _mm256_cmpeq_epi32(load256(a + 24), load256(b + 24));
    // The packs work within 128-bit lanes; the permutation restores word order.
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(e0, e1), _mm256_packs_epi32(e2, e3));
    // After packing, the eight 32-bit groups hold four-word blocks in the order 0, 2, 4, 6, 1, 3,
    // 5, 7. Gathering from groups 0, 4, 1, 5, 2, 6, 3, 7 puts block n back at position n.
    const __m256i eq = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return _mm256_andnot_si256(eq, _mm256_set1_epi8(1));
}

// Folds the four 64-bit lane sums into one.
KORVENDI_AVX2 inline std::uint64_t sum_sad_avx2(__m256i acc) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

KORVENDI_AVX2 std::uint64_t count_word_mismatches_avx2(const PixelWord* a, const PixelWord* b, std::size_t n) {
    std::size_t i = 0;
    __m256i acc = _mm256_setzero_si256();
    for (; i + 32 <= n; i += 32)
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(differ_bytes_avx2(a + i, b + i), _mm256_setzero_si256()));
    return sum_sad_avx2(acc) + count_word_mismatches_scalar(a + i, b + i, n - i);
}

KORVENDI_AVX2 std::uint64_t mark_word_mismatches_avx2(const PixelWord* a, const PixelWord* b,
                                                      std::size_t n, std::uint8_t* mask) {
    std::size_t i = 0;
    __m256i acc = _mm256_setzero_si256();
    for (; i + 32 <= n; i += 32) {
        const __m256i d = differ_bytes_avx2(a + i, b + i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + i), d);
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(d, _mm256_setzero_si256()));
    }
    return sum_sad_avx2(acc) + mark_word_mismatches_scalar(a + i, b + i, n - i, mask + i);
}

// Four pixels at a time in doubles; every operation is the scalar one, in the
// same order, so the bytes agree exactly.
KORVENDI_AVX2 void grey_fade_span_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                                       double alpha) {
    const __m256d kr = _mm256_set1_pd(0.29889531);
    const __m256d kg = _mm256_set1_pd(0.58662247);
    const __m256d kb = _mm256_set1_pd(0.11448223);
    const __m256d k255 = _mm256_set1_pd(255.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d va = _mm256_set1_pd(alpha);
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i all_ones = _mm_set1_epi32(-1);
    // The last four pixels faded and their result: flat areas repeat them.
    __m128i last_in = _mm_setzero_si128();
    __m128i last_out = _mm_set1_epi32(static_cast<int>(0xFFFFFFFFu));  // transparent black fades to white
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
        // Recomputes only when these four pixels differ from the previous four as a whole.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(p, last_in)) != 0xFFFF) {
            // Bytes are in memory order, so red is the lowest byte of each 32-bit lane.
            const __m256d r = _mm256_cvtepi32_pd(_mm_and_si128(p, low));
            const __m256d g = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(p, 8), low));
            const __m256d b = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(p, 16), low));
            const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(kr, r), _mm256_mul_pd(kg, g)),
                                            _mm256_mul_pd(kb, b));
            const __m256d faded = _mm256_mul_pd(_mm256_sub_pd(y, k255), va);
            __m256d v;
            // ORing in the low 24 bits leaves all-ones only where the alpha byte is 255.
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(p, _mm_set1_epi32(0x00FFFFFF)), all_ones)) == 0xFFFF) {
                // All four opaque: A / 255 is exactly 1.0, and 1.0 * x is x.
                v = _mm256_add_pd(faded, k255);
            } else {
                const __m256d a = _mm256_cvtepi32_pd(_mm_srli_epi32(p, 24));
                // Same operations in the same order as fade: (a / 255) times the scaled offset,
                // plus 255.
                v = _mm256_add_pd(_mm256_mul_pd(_mm256_div_pd(a, k255), faded), k255);
            }
            v = _mm256_min_pd(_mm256_max_pd(v, zero), k255);
            // Truncation matches the scalar static_cast after the clamp to 0..255.
            const __m128i q = _mm256_cvttpd_epi32(v);
            last_out =
                _mm_or_si128(_mm_or_si128(q, _mm_slli_epi32(q, 8)), _mm_or_si128(_mm_slli_epi32(q, 16), opaque));
            last_in = p;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), last_out);
    }
    // The last one to three pixels go through the scalar fade.
    grey_fade_span_scalar(src + i * 4, dst + i * 4, pixels - i, alpha);
}

constexpr PixelKernels kAvx2Kernels{"avx2", first_word_mismatch_avx2, count_word_mismatches_avx2,
                                    mark_word_mismatches_avx2, grey_fade_span_avx2};
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Kernel tables.

const PixelKernels& scalar_pixel_kernels() { return kScalarKernels; }

// Scalar comes first, then SSE2 on x86 builds, then AVX2 when cpu_has_avx2 reports support.
std::vector<const PixelKernels*> available_pixel_kernels() {
    std::vector<const PixelKernels*> out{&kScalarKernels};
#ifdef KORVENDI_X86
    out.push_back(&kSse2Kernels);
    if (cpu_has_avx2()) out.push_back(&kAvx2Kernels);
#endif
    return out;
}

const PixelKernels& pixel_kernels() {
    // Chosen on the first call and cached in a function-local static, whose initialisation the
    // language makes thread-safe.
    static const PixelKernels* chosen = [] {
#ifdef KORVENDI_X86
        return cpu_has_avx2() ? &kAvx2Kernels : &kSse2Kernels;
#else
        return &kScalarKernels;
#endif
    }();
    return *chosen;
}

std::size_t first_byte_mismatch(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    // The C library's memcmp is the fastest equality test available; blocks
    // keep the search for the exact byte short.
    constexpr std::size_t kBlock = 4096;
    std::size_t i = 0;
    while (i < n) {
        // The final block may be shorter than kBlock.
        const std::size_t len = std::min(kBlock, n - i);
        if (std::memcmp(a + i, b + i, len) != 0) {
            while (a[i] == b[i]) ++i;
            return i;
        }
        i += len;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Public per-pixel functions.

PixelWords rgba_as_u32(ByteView bytes) {
    // The word's low byte is the first byte of each pixel, so alpha is the top byte. On
    // little-endian hosts an aligned buffer whose size is a multiple of 4 is viewed in place. The
    // result then borrows `bytes` and must not outlive it; otherwise the pixels are copied into
    // `owned`.
    PixelWords out;
    const std::size_t count = bytes.size() / 4;
    if constexpr (std::endian::native == std::endian::little) {
        if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::uint32_t) == 0 && bytes.size() % 4 == 0) {
            out.words = PixelWordSpan(reinterpret_cast<const PixelWord*>(bytes.data()), count);
            return out;
        }
        out.owned.resize(count);
        // The copy is skipped for zero pixels, where data() may be null.
        if (count) std::memcpy(out.owned.data(), bytes.data(), count * 4);
    } else {
        out.owned.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* p = bytes.data() + i * 4;
            // Builds the same little-endian layout on big-endian hosts by assembling each word
            // from its bytes.
            out.owned[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                           std::uint32_t{p[3]} << 24;
        }
    }
    out.words = PixelWordSpan(out.owned);
    return out;
}

double color_delta(ByteView img1, ByteView img2, std::uint64_t k, std::uint64_t m, bool y_only) {
    // Written as a subtraction after the bounds test, so the check cannot overflow the way k + 4
    // could.
    KORVENDI_CHECK(k <= img1.size() && img1.size() - k >= 4, "pixel offset outside the first image");
    KORVENDI_CHECK(m <= img2.size() && img2.size() - m >= 4, "pixel offset outside the second image");
    // The background follows k, the first image's offset, whatever m is.
    return pixel_delta(img1.data() + k, img2.data() + m, k, y_only);
}

// Both background levels fit a byte exactly, so the conversion loses nothing.
Rgb blend_background(std::uint64_t k) {
    const Background bg = background_at(k);
    return {static_cast<std::uint8_t>(bg.r), static_cast<std::uint8_t>(bg.g), static_cast<std::uint8_t>(bg.b)};
}

namespace {
// Requires the pixel to lie on the canvas, width * height not to overflow, and the word array to
// cover every pixel.
void check_pixel(std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height,
                 std::uint64_t words_size) {
    std::uint64_t pixels = 0;
    KORVENDI_CHECK(x < width && y < height, "pixel outside the image");
    KORVENDI_CHECK(!__builtin_mul_overflow(width, height, &pixels) && words_size >= pixels,
                   "pixel words shorter than the image");
}
}  // namespace

bool is_antialiased(ByteView img, std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height,
                    PixelWordSpan words, PixelWordSpan other_words) {
    // Checked against the shorter word array, since both are indexed at neighbour positions.
    check_pixel(x, y, width, height, std::min<std::uint64_t>(words.size(), other_words.size()));
    // check_pixel has already ruled out overflow of width * height.
    KORVENDI_CHECK(img.size() / 4 >= width * height, "image shorter than its size");
    return antialiased(img.data(), words.data(), other_words.data(), x, y, width, height);
}

bool has_many_siblings(PixelWordSpan words, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                       std::uint64_t height) {
    check_pixel(x, y, width, height, words.size());
    return siblings(words.data(), x, y, width, height);
}

PixelVerdict classify_pixel(ByteView img1, ByteView img2, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                            std::uint64_t height, PixelWordSpan words1, PixelWordSpan words2, double max_delta,
                            bool include_aa) {
    KORVENDI_CHECK(x < width, "pixel outside the image");
    const Rows r = check_rows(y, img1, img2, max_delta, width, height, words1, words2, include_aa);
    const std::uint64_t i = y * width + x;
    PixelVerdict v;
    // Equal words give the default-constructed verdict without computing a delta.
    if (r.words1[i] == r.words2[i]) return v;
    // A fresh memo is used, so a single pixel never reuses another call's delta.
    DeltaMemo memo;
    v.kind = classify_differing(r, x, y, i, v.delta, memo);
    return v;
}

std::uint8_t grey_fade(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a, double alpha) {
    return fade(r, g, b, a, alpha);
}

void grey_fade_span(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, double alpha) {
    // Dispatches to the kernel table chosen for this process.
    pixel_kernels().grey_fade_span(src, dst, pixels, alpha);
}

// ---------------------------------------------------------------------------
// Row kernels. Runs of equal words are skipped (or faded) in bulk; the rule
// runs only at the pixels whose words differ.

namespace {

// Walks row y of a checked pair. A run of equal words goes to
// equal_run(x, length) in one piece; each pixel whose words differ is
// classified and handed to differing(x, kind, delta). Returns the number of
// counted pixels. Both callbacks are inlined into each row kernel.
template <class EqualRun, class Differing>
inline std::uint64_t scan_row(const Rows& r, std::uint64_t y, EqualRun&& equal_run, Differing&& differing) {
    // Looked up once per row; after the first call this returns the cached table.
    const PixelKernels& kernels = pixel_kernels();
    const std::uint64_t width = r.width;
    const std::uint64_t base = y * width;
    const PixelWord* a = r.words1 + base;
    const PixelWord* b = r.words2 + base;
    std::uint64_t counted = 0;
    std::uint64_t x = 0;
    DeltaMemo memo;
    while (x < width) {
        if (a[x] == b[x]) {
            // a[x] equals b[x], so run is at least 1 and x always advances.
            const std::size_t run = kernels.first_word_mismatch(a + x, b + x, width - x);
            equal_run(kernels, x, run);
            x += run;
            continue;
        }
        double delta = 0.0;
        const PixelClass kind = classify_differing(r, x, y, base + x, delta, memo);
        counted += kind == PixelClass::Counted;
        differing(x, kind, delta);
        ++x;
    }
    return counted;
}

}  // namespace

std::uint64_t draw_diff_row(std::uint64_t y, std::span<std::uint8_t> out_row, ByteView img1, ByteView img2,
                            double max_delta, double alpha, std::uint64_t width, std::uint64_t height,
                            PixelWordSpan words1, PixelWordSpan words2, bool include_aa, Rgb diff_color,
                            Rgb aa_color, std::optional<Rgb> diff_color_alt) {
    const Rows r = check_rows(y, img1, img2, max_delta, width, height, words1, words2, include_aa);
    // Four bytes per output pixel, so the row buffer must hold at least width pixels.
    KORVENDI_CHECK(out_row.size() / 4 >= width, "diff row shorter than the image row");
    // Unchanged and below-threshold pixels are drawn from the first image.
    const std::uint8_t* src = r.img1 + y * width * 4;
    std::uint8_t* out = out_row.data();
    return scan_row(
        r, y,
        [&](const PixelKernels& kernels, std::uint64_t x, std::size_t run) {
            // Equal runs are faded in bulk through the selected kernel.
            kernels.grey_fade_span(src + x * 4, out + x * 4, run, alpha);
        },
        [&](std::uint64_t x, PixelClass kind, double delta) {
            std::uint8_t* px = out + x * 4;
            switch (kind) {
                case PixelClass::Counted: {
                    // The alternate colour marks pixels where the first image is brighter, meaning
                    // a negative delta, when one is given.
                    const Rgb& c = (diff_color_alt && delta < 0.0) ? *diff_color_alt : diff_color;
                    put(px, c[0], c[1], c[2]);
                    break;
                }
                case PixelClass::Antialiased:
                    put(px, aa_color[0], aa_color[1], aa_color[2]);
                    break;
                // Below-threshold pixels are faded like equal runs, so both look alike in the
                // output.
                case PixelClass::Same: {
                    const std::uint8_t* s = src + x * 4;
                    const std::uint8_t v = fade(s[0], s[1], s[2], s[3], alpha);
                    put(px, v, v, v);
                    break;
                }
            }
        });
}

// Sets 1 only at counted pixels and leaves every other mask byte untouched, so the caller supplies
// a cleared row.
std::uint64_t mask_row(std::uint64_t y, std::span<std::uint8_t> mask_row, ByteView img1, ByteView img2,
                       double max_delta, std::uint64_t width, std::uint64_t height, PixelWordSpan words1,
                       PixelWordSpan words2, bool include_aa) {
    const Rows r = check_rows(y, img1, img2, max_delta, width, height, words1, words2, include_aa);
    KORVENDI_CHECK(mask_row.size() >= width, "mask row shorter than the image row");
    return scan_row(
        r, y, [](const PixelKernels&, std::uint64_t, std::size_t) {},
        [&](std::uint64_t x, PixelClass kind, double) {
            if (kind == PixelClass::Counted) mask_row[x] = 1;
        });
}

// Both callbacks are empty; only the count of pixels classified Counted is returned.
std::uint64_t count_row(std::uint64_t y, ByteView img1, ByteView img2, double max_delta, std::uint64_t width,
                        std::uint64_t height, PixelWordSpan words1, PixelWordSpan words2, bool include_aa) {
    const Rows r = check_rows(y, img1, img2, max_delta, width, height, words1, words2, include_aa);
    return scan_row(
        r, y, [](const PixelKernels&, std::uint64_t, std::size_t) {}, [](std::uint64_t, PixelClass, double) {});
}

}  // namespace korvendi
