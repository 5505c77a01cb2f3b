#include "engine/image_utils/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "engine/cpu.hpp"
#include "engine/fault.hpp"
#include "engine/image_utils/rgba.hpp"

#ifdef KORVENDI_X86
#include <immintrin.h>
#endif

namespace korvendi {

namespace {

// Filter taps of one axis: for every output index the first input index and
// the normalised weights, computed once and shared by every row (vertical
// pass) or every column (horizontal pass).
struct AxisWeights {
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weights;
};

constexpr float kPi = 3.1415927f;

float sinc(float x) {
    if (x == 0.0f) return 1.0f;
    const float a = x * kPi;
    return std::sin(a) / a;
}

float lanczos3(float t) {
    if (std::fabs(t) < 3.0f) return sinc(t) * sinc(t / 3.0f);
    return 0.0f;
}

// Weights for n input samples and m output samples, of which only the first
// `outputs` are wanted. Every operation is a 32-bit float operation in the
// order the filter is defined with; the compiler may not contract them.
AxisWeights axis_weights(std::uint32_t n, std::uint32_t m, std::uint32_t outputs) {
    const float ratio = static_cast<float>(n) / static_cast<float>(m);
    const float scale = std::max(ratio, 1.0f);
    const float support = 3.0f * scale;

    AxisWeights aw;
    aw.left.resize(outputs);
    aw.count.resize(outputs);
    aw.offset.resize(outputs);
    // Each output has at most ceil(2 * support) + 1 taps.
    aw.weights.reserve(static_cast<std::size_t>(outputs) *
                       std::min<std::size_t>(n, static_cast<std::size_t>(2.0f * support) + 2));
    for (std::uint32_t o = 0; o < outputs; ++o) {
        const float centre = (static_cast<float>(o) + 0.5f) * ratio;
        std::int64_t left = static_cast<std::int64_t>(std::floor(centre - support));
        left = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(n) - 1);
        std::int64_t right = static_cast<std::int64_t>(std::ceil(centre + support));
        right = std::clamp<std::int64_t>(right, left + 1, static_cast<std::int64_t>(n));

        const std::size_t first = aw.weights.size();
        float sum = 0.0f;
        for (std::int64_t i = left; i < right; ++i) {
            const float t = (static_cast<float>(i) - (centre - 0.5f)) / scale;
            const float w = lanczos3(t);
            aw.weights.push_back(w);
            sum += w;
        }
        if (sum != 0.0f) {
            for (std::size_t k = first; k < aw.weights.size(); ++k) aw.weights[k] /= sum;
        } else {
            // Every tap lies outside the filter's support, so the weights sum
            // to +0. This happens only at the far end of axes of about 2^24
            // samples and more, where rounding carries an output's centre a
            // few samples past the last input. Each weight becomes the IEEE
            // quotient w / +0 (NaN for a zero weight, an infinity of the
            // weight's sign otherwise) without the division, which keeps every
            // kernel's result: their byte conversions saturate the non-finite
            // sums, a NaN to 255.
            for (std::size_t k = first; k < aw.weights.size(); ++k)
                aw.weights[k] = aw.weights[k] == 0.0f ? std::numeric_limits<float>::quiet_NaN()
                                                      : std::copysign(std::numeric_limits<float>::infinity(),
                                                                      aw.weights[k]);
        }
        aw.left[o] = static_cast<std::uint32_t>(left);
        aw.count[o] = static_cast<std::uint32_t>(right - left);
        aw.offset[o] = first;
    }
    return aw;
}

// Clamps to [0, 255] in the vector kernels' order, upper bound first, so that
// a NaN (an output without weights, see axis_weights) becomes 255 like theirs
// instead of reaching the conversion; then rounds half away from zero.
inline std::uint8_t to_byte(float v) {
    v = v < 255.0f ? v : 255.0f;
    v = v > 0.0f ? v : 0.0f;
    return static_cast<std::uint8_t>(std::round(v));
}

// ---------------------------------------------------------------------------
// Vertical pass: src rows of `row_bytes` bytes -> `rows` float rows.

// One byte column range [begin, end) of one output row.
inline void vertical_tail(const std::uint8_t* base, std::size_t row_bytes, const float* w,
                          std::uint32_t taps, float* out, std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
        float acc = 0.0f;
        const std::uint8_t* p = base + j;
        for (std::uint32_t k = 0; k < taps; ++k, p += row_bytes) acc += w[k] * static_cast<float>(*p);
        out[j] = acc;
    }
}

void vertical_scalar(const std::uint8_t* src, std::size_t row_bytes, const AxisWeights& aw,
                     std::uint32_t rows, float* inter) {
    for (std::uint32_t o = 0; o < rows; ++o)
        vertical_tail(src + aw.left[o] * row_bytes, row_bytes, aw.weights.data() + aw.offset[o], aw.count[o],
                      inter + o * row_bytes, 0, row_bytes);
}

#ifdef KORVENDI_X86
// Lanes are independent byte columns; each lane adds its taps in index order,
// exactly as the scalar loop does.
void vertical_sse2(const std::uint8_t* src, std::size_t row_bytes, const AxisWeights& aw, std::uint32_t rows,
                   float* inter) {
    const __m128i zero = _mm_setzero_si128();
    for (std::uint32_t o = 0; o < rows; ++o) {
        const std::uint8_t* base = src + aw.left[o] * row_bytes;
        const float* w = aw.weights.data() + aw.offset[o];
        const std::uint32_t taps = aw.count[o];
        float* out = inter + o * row_bytes;
        std::size_t j = 0;
        for (; j + 32 <= row_bytes; j += 32) {
            __m128 acc[8];
            for (auto& a : acc) a = _mm_setzero_ps();
            const std::uint8_t* p = base + j;
            for (std::uint32_t k = 0; k < taps; ++k, p += row_bytes) {
                const __m128 wk = _mm_set1_ps(w[k]);
                for (int h = 0; h < 2; ++h) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * h));
                    const __m128i lo = _mm_unpacklo_epi8(v, zero);
                    const __m128i hi = _mm_unpackhi_epi8(v, zero);
                    const __m128 f0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
                    const __m128 f1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
                    const __m128 f2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
                    const __m128 f3 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
                    acc[4 * h + 0] = _mm_add_ps(acc[4 * h + 0], _mm_mul_ps(wk, f0));
                    acc[4 * h + 1] = _mm_add_ps(acc[4 * h + 1], _mm_mul_ps(wk, f1));
                    acc[4 * h + 2] = _mm_add_ps(acc[4 * h + 2], _mm_mul_ps(wk, f2));
                    acc[4 * h + 3] = _mm_add_ps(acc[4 * h + 3], _mm_mul_ps(wk, f3));
                }
            }
            for (int q = 0; q < 8; ++q) _mm_storeu_ps(out + j + 4 * q, acc[q]);
        }
        vertical_tail(base, row_bytes, w, taps, out, j, row_bytes);
    }
}

KORVENDI_AVX2 void vertical_avx2(const std::uint8_t* src, std::size_t row_bytes,
                                 const AxisWeights& aw, std::uint32_t rows, float* inter) {
    for (std::uint32_t o = 0; o < rows; ++o) {
        const std::uint8_t* base = src + aw.left[o] * row_bytes;
        const float* w = aw.weights.data() + aw.offset[o];
        const std::uint32_t taps = aw.count[o];
        float* out = inter + o * row_bytes;
        std::size_t j = 0;
        for (; j + 64 <= row_bytes; j += 64) {
            __m256 acc[8];
            for (auto& a : acc) a = _mm256_setzero_ps();
            const std::uint8_t* p = base + j;
            for (std::uint32_t k = 0; k < taps; ++k, p += row_bytes) {
                const __m256 wk = _mm256_set1_ps(w[k]);
                for (int q = 0; q < 8; ++q) {
                    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * q));
                    const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
                    acc[q] = _mm256_add_ps(acc[q], _mm256_mul_ps(wk, f));
                }
            }
            for (int q = 0; q < 8; ++q) _mm256_storeu_ps(out + j + 8 * q, acc[q]);
        }
        for (; j + 8 <= row_bytes; j += 8) {
            __m256 acc = _mm256_setzero_ps();
            const std::uint8_t* p = base + j;
            for (std::uint32_t k = 0; k < taps; ++k, p += row_bytes) {
                const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(w[k]), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b))));
            }
            _mm256_storeu_ps(out + j, acc);
        }
        vertical_tail(base, row_bytes, w, taps, out, j, row_bytes);
    }
}

// Strip kernels: the source is processed in vertical strips kStripBytes
// wide. Every source row of a strip is converted to floats once, lazily as
// the filter window moves down, into a ring that holds as many rows as the
// longest filter, instead of once per output row that reads it. One strip is
// one block of kBlock lanes summed in registers; a narrow strip keeps a whole
// filter window of converted rows in L1 (wider strips measured slower).
constexpr std::size_t kBlock = 64;
constexpr std::size_t kStripBytes = 64;
constexpr std::size_t kPrefetchRows = 8;

struct StripRing {
    std::size_t lanes;  // floats per ring row: the strip width rounded up to kBlock
    std::size_t cap;    // ring rows
    std::unique_ptr<float[]> data;
};

inline StripRing make_ring(const AxisWeights& aw, std::uint32_t rows, std::size_t row_bytes) {
    StripRing ring;
    ring.lanes = (std::min(kStripBytes, row_bytes) + kBlock - 1) / kBlock * kBlock;
    ring.cap = 1;
    for (std::uint32_t o = 0; o < rows; ++o) ring.cap = std::max<std::size_t>(ring.cap, aw.count[o]);
    ring.data.reset(new float[ring.cap * ring.lanes]);
    return ring;
}

// Source rows [from, to), bytes [j, j + n) of each, into their ring slots;
// lanes past n are zeroed (computed, never stored).
__attribute__((always_inline)) inline void fill_ring(const std::uint8_t* src, std::size_t row_bytes,
                                                     std::size_t height, std::size_t j, std::size_t n,
                                                     std::size_t from, std::size_t to, StripRing& ring) {
    for (std::size_t i = from; i < to; ++i) {
        const std::uint8_t* s = src + i * row_bytes + j;
        // Rows lie far apart, beyond what the hardware prefetcher follows.
        if (i + kPrefetchRows < height)
            for (std::size_t l = 0; l < n; l += 64)
                _mm_prefetch(reinterpret_cast<const char*>(s + kPrefetchRows * row_bytes + l), _MM_HINT_T0);
        float* d = ring.data.get() + (i % ring.cap) * ring.lanes;
        for (std::size_t l = 0; l < n; ++l) d[l] = static_cast<float>(s[l]);
        for (std::size_t l = n; l < ring.lanes; ++l) d[l] = 0.0f;
    }
}

void vertical_sse2_strips(const std::uint8_t* src, std::size_t row_bytes, std::size_t height,
                          const AxisWeights& aw, std::uint32_t rows, float* inter) {
    StripRing ring = make_ring(aw, rows, row_bytes);
    alignas(16) float partial[kBlock];
    for (std::size_t j = 0; j < row_bytes; j += kStripBytes) {
        const std::size_t n = std::min(kStripBytes, row_bytes - j);
        std::size_t filled = 0;
        for (std::uint32_t o = 0; o < rows; ++o) {
            const std::size_t first = aw.left[o];
            const std::size_t end = first + aw.count[o];
            fill_ring(src, row_bytes, height, j, n, std::max(filled, first), end, ring);
            filled = std::max(filled, end);
            const float* w = aw.weights.data() + aw.offset[o];
            const std::uint32_t taps = aw.count[o];
            for (std::size_t b = 0; b < n; b += kBlock) {
                const std::size_t m = std::min(kBlock, n - b);
                float* out = m == kBlock ? inter + o * row_bytes + j + b : partial;
                for (std::size_t half = 0; half < kBlock; half += 32) {
                    __m128 acc[8];
                    for (auto& a : acc) a = _mm_setzero_ps();
                    std::size_t slot = first % ring.cap;
                    for (std::uint32_t k = 0; k < taps; ++k) {
                        const float* p = ring.data.get() + slot * ring.lanes + b + half;
                        const __m128 wk = _mm_set1_ps(w[k]);
                        for (int q = 0; q < 8; ++q)
                            acc[q] = _mm_add_ps(acc[q], _mm_mul_ps(wk, _mm_loadu_ps(p + 4 * q)));
                        if (++slot == ring.cap) slot = 0;
                    }
                    for (int q = 0; q < 8; ++q) _mm_storeu_ps(out + half + 4 * q, acc[q]);
                }
                if (m != kBlock) std::memcpy(inter + o * row_bytes + j + b, partial, m * sizeof(float));
            }
        }
    }
}

KORVENDI_AVX2 void vertical_avx2_strips(const std::uint8_t* src, std::size_t row_bytes,
                                        std::size_t height, const AxisWeights& aw,
                                        std::uint32_t rows, float* inter) {
    StripRing ring = make_ring(aw, rows, row_bytes);
    alignas(32) float partial[kBlock];
    for (std::size_t j = 0; j < row_bytes; j += kStripBytes) {
        const std::size_t n = std::min(kStripBytes, row_bytes - j);
        std::size_t filled = 0;
        for (std::uint32_t o = 0; o < rows; ++o) {
            const std::size_t first = aw.left[o];
            const std::size_t end = first + aw.count[o];
            fill_ring(src, row_bytes, height, j, n, std::max(filled, first), end, ring);
            filled = std::max(filled, end);
            const float* w = aw.weights.data() + aw.offset[o];
            const std::uint32_t taps = aw.count[o];
            for (std::size_t b = 0; b < n; b += kBlock) {
                const std::size_t m = std::min(kBlock, n - b);
                __m256 acc[8];
                for (auto& a : acc) a = _mm256_setzero_ps();
                std::size_t slot = first % ring.cap;
                for (std::uint32_t k = 0; k < taps; ++k) {
                    const float* p = ring.data.get() + slot * ring.lanes + b;
                    const __m256 wk = _mm256_set1_ps(w[k]);
                    for (int q = 0; q < 8; ++q)
                        acc[q] = _mm256_add_ps(acc[q], _mm256_mul_ps(wk, _mm256_loadu_ps(p + 8 * q)));
                    if (++slot == ring.cap) slot = 0;
                }
                float* out = m == kBlock ? inter + o * row_bytes + j + b : partial;
                for (int q = 0; q < 8; ++q) _mm256_storeu_ps(out + 8 * q, acc[q]);
                if (m != kBlock) std::memcpy(inter + o * row_bytes + j + b, partial, m * sizeof(float));
            }
        }
    }
    _mm256_zeroupper();
}
#endif

// ---------------------------------------------------------------------------
// Horizontal pass: `rows` float rows of `width` pixels -> bytes, target_width
// pixels per row.

void horizontal_scalar(const float* inter, std::size_t width, const AxisWeights& aw, std::uint32_t rows,
                       std::size_t target_width, std::uint8_t* out) {
    for (std::uint32_t y = 0; y < rows; ++y) {
        const float* row = inter + y * width * 4;
        std::uint8_t* dst = out + y * target_width * 4;
        for (std::size_t o = 0; o < target_width; ++o) {
            const float* w = aw.weights.data() + aw.offset[o];
            const float* px = row + static_cast<std::size_t>(aw.left[o]) * 4;
            const std::uint32_t taps = aw.count[o];
            for (int c = 0; c < 4; ++c) {
                float acc = 0.0f;
                for (std::uint32_t k = 0; k < taps; ++k) acc += w[k] * px[4 * k + c];
                dst[4 * o + c] = to_byte(acc);
            }
        }
    }
}

#ifdef KORVENDI_X86
// Clamps to [0, 255] and rounds half away from zero: for v >= 0 the fraction
// v - trunc(v) is exact, so comparing it with 0.5 rounds exactly as round().
inline __m128i round_clamped_sse2(__m128 v) {
    v = _mm_max_ps(_mm_min_ps(v, _mm_set1_ps(255.0f)), _mm_setzero_ps());
    const __m128i t = _mm_cvttps_epi32(v);
    const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
    const __m128i up = _mm_castps_si128(_mm_cmpge_ps(frac, _mm_set1_ps(0.5f)));
    return _mm_sub_epi32(t, up);
}

inline void store_pixel(std::uint8_t* dst, __m128i v) {
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
    const int word = _mm_cvtsi128_si32(b);
    __builtin_memcpy(dst, &word, 4);
}

// One row, one pixel's four channels per vector; each channel keeps its own
// tap order. Always inlined, so that the AVX2 kernel's last odd row runs in
// that kernel's own body (see there).
__attribute__((always_inline)) inline void horizontal_row_sse2(const float* row, const AxisWeights& aw,
                                                               std::size_t target_width, std::uint8_t* dst) {
    for (std::size_t o = 0; o < target_width; ++o) {
        const float* w = aw.weights.data() + aw.offset[o];
        const float* px = row + static_cast<std::size_t>(aw.left[o]) * 4;
        const std::uint32_t taps = aw.count[o];
        __m128 acc = _mm_setzero_ps();
        for (std::uint32_t k = 0; k < taps; ++k)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(px + 4 * k)));
        store_pixel(dst + 4 * o, round_clamped_sse2(acc));
    }
}

void horizontal_sse2(const float* inter, std::size_t width, const AxisWeights& aw, std::uint32_t rows,
                     std::size_t target_width, std::uint8_t* out) {
    for (std::uint32_t y = 0; y < rows; ++y)
        horizontal_row_sse2(inter + y * width * 4, aw, target_width, out + y * target_width * 4);
}

// Two rows at once: the low half of each vector holds a pixel of row y, the
// high half the same pixel of row y + 1; both use the same column weights.
KORVENDI_AVX2 void horizontal_avx2(const float* inter, std::size_t width,
                                   const AxisWeights& aw, std::uint32_t rows,
                                   std::size_t target_width, std::uint8_t* out) {
    const std::size_t in_stride = width * 4;
    const std::size_t out_stride = target_width * 4;
    std::uint32_t y = 0;
    for (; y + 2 <= rows; y += 2) {
        const float* row0 = inter + y * in_stride;
        const float* row1 = row0 + in_stride;
        std::uint8_t* dst0 = out + y * out_stride;
        std::uint8_t* dst1 = dst0 + out_stride;
        for (std::size_t o = 0; o < target_width; ++o) {
            const float* w = aw.weights.data() + aw.offset[o];
            const std::size_t base = static_cast<std::size_t>(aw.left[o]) * 4;
            const std::uint32_t taps = aw.count[o];
            __m256 acc = _mm256_setzero_ps();
            for (std::uint32_t k = 0; k < taps; ++k) {
                const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row0 + base + 4 * k)),
                                                      _mm_loadu_ps(row1 + base + 4 * k), 1);
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(w[k]), v));
            }
            store_pixel(dst0 + 4 * o, round_clamped_sse2(_mm256_castps256_ps128(acc)));
            store_pixel(dst1 + 4 * o, round_clamped_sse2(_mm256_extractf128_ps(acc, 1)));
        }
    }
    // The odd last row stays in this function: handing it to the SSE2 kernel
    // as a tail call once skipped the compiler's vzeroupper and left every
    // later SSE instruction paying the AVX transition penalty.
    if (y < rows) horizontal_row_sse2(inter + y * in_stride, aw, target_width, out + y * out_stride);
    _mm256_zeroupper();
}
#endif

ResampleKernel best_kernel() {
#ifdef KORVENDI_X86
    return cpu_has_avx2() ? ResampleKernel::Avx2 : ResampleKernel::Sse2;
#else
    return ResampleKernel::Scalar;
#endif
}

}  // namespace

bool resample_kernel_supported(ResampleKernel kernel) {
    switch (kernel) {
        case ResampleKernel::Scalar: return true;
#ifdef KORVENDI_X86
        case ResampleKernel::Sse2: return true;
        case ResampleKernel::Avx2: return cpu_has_avx2();
#else
        default: return false;
#endif
    }
    return false;
}

ByteBuffer resample_lanczos3_with(ResampleKernel kernel, ByteView rgba, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t target_width,
                                  std::uint32_t target_height, std::uint32_t rows) {
    KORVENDI_CHECK(width > 0 && height > 0 && target_width > 0 && target_height > 0,
                   "resampling an empty image");
    KORVENDI_CHECK(rows <= target_height, "more resampled rows than the target height");
    std::uint64_t source_bytes = 0;
    KORVENDI_CHECK(!__builtin_mul_overflow(std::uint64_t{width} * height, 4u, &source_bytes) &&
                       source_bytes == rgba.size(),
                   "resample source size does not match its dimensions");
    KORVENDI_CHECK(resample_kernel_supported(kernel), "resample kernel not supported on this CPU");

    ByteBuffer out;
    if (rows == 0) return out;
    const std::size_t row_bytes = std::size_t{width} * 4;

    const AxisWeights vertical = axis_weights(height, target_height, rows);
    const AxisWeights horizontal = axis_weights(width, target_width, target_width);

    std::size_t inter_count = 0;
    KORVENDI_CHECK(!__builtin_mul_overflow(row_bytes, std::size_t{rows}, &inter_count) &&
                       inter_count <= (std::size_t{1} << 60),
                   "resample intermediate exceeds the address space");
    // Every element is written by the vertical pass before it is read.
    std::unique_ptr<float[]> inter(new float[inter_count]);
    out.resize(canvas_bytes(target_width, rows));

    switch (kernel) {
#ifdef KORVENDI_X86
        case ResampleKernel::Avx2:
            if (row_bytes >= kBlock)
                vertical_avx2_strips(rgba.data(), row_bytes, height, vertical, rows, inter.get());
            else
                vertical_avx2(rgba.data(), row_bytes, vertical, rows, inter.get());
            horizontal_avx2(inter.get(), width, horizontal, rows, target_width, out.data());
            break;
        case ResampleKernel::Sse2:
            if (row_bytes >= kBlock)
                vertical_sse2_strips(rgba.data(), row_bytes, height, vertical, rows, inter.get());
            else
                vertical_sse2(rgba.data(), row_bytes, vertical, rows, inter.get());
            horizontal_sse2(inter.get(), width, horizontal, rows, target_width, out.data());
            break;
#endif
        default:
            vertical_scalar(rgba.data(), row_bytes, vertical, rows, inter.get());
            horizontal_scalar(inter.get(), width, horizontal, rows, target_width, out.data());
            break;
    }
    return out;
}

ByteBuffer resample_lanczos3(ByteView rgba, std::uint32_t width, std::uint32_t height,
                             std::uint32_t target_width, std::uint32_t target_height, std::uint32_t rows) {
    return resample_lanczos3_with(best_kernel(), rgba, width, height, target_width, target_height, rows);
}

}  // namespace korvendi
