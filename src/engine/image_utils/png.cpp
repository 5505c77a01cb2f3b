#include "engine/image_utils/png.hpp"

#include <spng.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "engine/cpu.hpp"
#include "engine/fault.hpp"
#include "engine/image_utils/rgba.hpp"

#ifdef KORVENDI_X86
#include <immintrin.h>
#endif

namespace korvendi {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// PNG allows at most 2^31 - 1 pixels per side.
constexpr std::uint32_t kMaxPngSide = 0x7fffffffu;
// The sides the encoder's interface can carry at all.
constexpr std::uint64_t kMaxU32Side = 0xffffffffu;

// ---------------------------------------------------------------------------
// Budgeted allocator for the decoder. libspng's allocation hooks carry no user
// pointer, so the budget of the decode running on this thread is reached
// through a thread-local; every block records its budget in a header so that
// frees and reallocs settle with the right one.

struct AllocBudget {
    std::size_t remaining = 0;
    bool limit_hit = false;       // a request would have passed the limit
    bool system_failed = false;   // malloc itself said no
};

thread_local AllocBudget* t_budget = nullptr;

struct alignas(16) BlockHeader {
    std::size_t total;  // bytes charged, header included
    AllocBudget* budget;
};
static_assert(sizeof(BlockHeader) == 16);

void* budget_malloc(std::size_t size) {
    AllocBudget* b = t_budget;
    if (b == nullptr) return nullptr;
    if (size > b->remaining || b->remaining - size < sizeof(BlockHeader)) {
        b->limit_hit = true;
        return nullptr;
    }
    const std::size_t total = size + sizeof(BlockHeader);
    void* p = std::malloc(total);
    if (p == nullptr) {
        b->system_failed = true;
        return nullptr;
    }
    b->remaining -= total;
    auto* h = static_cast<BlockHeader*>(p);
    h->total = total;
    h->budget = b;
    return h + 1;
}

void* budget_calloc(std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        if (t_budget != nullptr) t_budget->limit_hit = true;
        return nullptr;
    }
    void* p = budget_malloc(bytes);
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
}

void budget_free(void* ptr) {
    if (ptr == nullptr) return;
    auto* h = static_cast<BlockHeader*>(ptr) - 1;
    h->budget->remaining += h->total;
    std::free(h);
}

void* budget_realloc(void* ptr, std::size_t size) {
    if (ptr == nullptr) return budget_malloc(size);
    auto* h = static_cast<BlockHeader*>(ptr) - 1;
    AllocBudget* b = h->budget;
    const std::size_t old_total = h->total;
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader)) {
        b->limit_hit = true;
        return nullptr;
    }
    const std::size_t total = size + sizeof(BlockHeader);
    if (total > old_total && total - old_total > b->remaining) {
        b->limit_hit = true;
        return nullptr;  // the old block stays valid
    }
    void* p = std::realloc(h, total);
    if (p == nullptr) {
        b->system_failed = true;
        return nullptr;
    }
    b->remaining = b->remaining + old_total - total;
    auto* nh = static_cast<BlockHeader*>(p);
    nh->total = total;
    return nh + 1;
}

class BudgetScope {
public:
    explicit BudgetScope(AllocBudget& b) : saved_(t_budget) { t_budget = &b; }
    ~BudgetScope() { t_budget = saved_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    AllocBudget* saved_;
};

struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<spng_ctx, CtxFree>;

// ---------------------------------------------------------------------------
// Error texts.

std::string format_error(std::string description) { return "Format error decoding Png: " + description; }

std::string describe(int rc) {
    switch (rc) {
        case SPNG_ESIGNATURE: return "Invalid PNG signature.";
        case SPNG_IO_EOF:
        case SPNG_EOF: return "Unexpected end of file.";
        default: break;
    }
    std::string text = spng_strerror(rc);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

ImageOpError decode_failure(int rc, const AllocBudget& budget) {
    if (budget.limit_hit || rc == SPNG_ECHUNK_LIMITS) return ImageOpError::png_decode("Memory limit exceeded");
    // The system refused memory that the limit allowed: that is exhaustion,
    // not a property of the file.
    if (budget.system_failed || rc == SPNG_EMEM) throw std::bad_alloc();
    return ImageOpError::png_decode(format_error(describe(rc)));
}

// Channels of the decoded image in the codec's own layout: palettes expanded
// to RGB, a tRNS chunk adding alpha to greyscale, RGB and palette images.
unsigned layout_channels(const spng_ihdr& ihdr, bool has_trns) {
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE: return has_trns ? 2 : 1;
        case SPNG_COLOR_TYPE_TRUECOLOR:
        case SPNG_COLOR_TYPE_INDEXED: return has_trns ? 4 : 3;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
        default: return 4;
    }
}

// Channels stored per pixel in the file (for 16-bit images, whose samples we
// take raw from the codec).
unsigned stored_channels(const spng_ihdr& ihdr) {
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE: return 1;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
        default: return 4;
    }
}

inline std::uint8_t round16(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

inline std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);  // the codec hands out host-endian samples
    return v;
}

// Converts one row of host-endian 16-bit samples to 8-bit RGBA; a tRNS colour
// key (greyscale and RGB only) makes matching pixels transparent.
void convert_row16(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, const spng_ihdr& ihdr,
                   const spng_trns* key) {
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            for (std::size_t x = 0; x < width; ++x, src += 2, dst += 4) {
                const std::uint16_t g = load16(src);
                const std::uint8_t v = round16(g);
                dst[0] = dst[1] = dst[2] = v;
                dst[3] = (key != nullptr && g == key->gray) ? 0 : 255;
            }
            break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            for (std::size_t x = 0; x < width; ++x, src += 4, dst += 4) {
                const std::uint8_t v = round16(load16(src));
                dst[0] = dst[1] = dst[2] = v;
                dst[3] = round16(load16(src + 2));
            }
            break;
        case SPNG_COLOR_TYPE_TRUECOLOR:
            for (std::size_t x = 0; x < width; ++x, src += 6, dst += 4) {
                const std::uint16_t r = load16(src), g = load16(src + 2), b = load16(src + 4);
                dst[0] = round16(r);
                dst[1] = round16(g);
                dst[2] = round16(b);
                dst[3] = (key != nullptr && r == key->red && g == key->green && b == key->blue) ? 0 : 255;
            }
            break;
        default:
            for (std::size_t x = 0; x < width * 4; ++x) dst[x] = round16(load16(src + 2 * x));
            break;
    }
}

}  // namespace

Expected<DecodedImage> decode_png_rgba(ByteView png) {
    // Refuse foreign bytes before the codec sees them.
    const std::size_t head = std::min<std::size_t>(png.size(), sizeof kSignature);
    if (head > 0 && std::memcmp(png.data(), kSignature, head) != 0)
        return std::unexpected(ImageOpError::png_decode(format_error("Invalid PNG signature.")));
    if (png.size() < sizeof kSignature)
        return std::unexpected(ImageOpError::png_decode(format_error("Unexpected end of file.")));

    AllocBudget budget;
    budget.remaining = static_cast<std::size_t>(kPngDecodeMemoryLimit);
    BudgetScope scope(budget);  // outlives the context, whose frees it settles

    spng_alloc alloc{budget_malloc, budget_realloc, budget_calloc, budget_free};
    CtxPtr ctx(spng_ctx_new2(&alloc, 0));
    if (!ctx) return std::unexpected(decode_failure(SPNG_EMEM, budget));
    spng_ctx* c = ctx.get();

    int rc = spng_set_image_limits(c, kMaxPngSide, kMaxPngSide);
    if (rc == 0)
        rc = spng_set_chunk_limits(c, static_cast<std::size_t>(kPngDecodeMemoryLimit),
                                   static_cast<std::size_t>(kPngDecodeMemoryLimit));
    // A corrupt critical chunk fails the decode; an ancillary chunk with a bad
    // checksum is dropped, since nothing in it affects the pixels.
    if (rc == 0) rc = spng_set_crc_action(c, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    if (rc == 0) rc = spng_set_png_buffer(c, png.data(), png.size());
    if (rc != 0) return std::unexpected(decode_failure(rc, budget));

    spng_ihdr ihdr{};
    rc = spng_get_ihdr(c, &ihdr);
    if (rc != 0) return std::unexpected(decode_failure(rc, budget));
    spng_trns trns{};
    rc = spng_get_trns(c, &trns);  // reads every chunk before the image data
    const bool has_trns = rc == 0;
    if (rc != 0 && rc != SPNG_ECHUNKAVAIL) return std::unexpected(decode_failure(rc, budget));

    // The decoded image, in the codec's layout, must fit the limit; checked
    // before any pixel memory is allocated.
    const std::uint64_t width = ihdr.width, height = ihdr.height;
    const std::uint64_t pixels = width * height;  // sides below 2^31: no overflow
    const std::uint64_t sample_bytes = ihdr.bit_depth == 16 ? 2 : 1;
    if (pixels > kPngDecodeMemoryLimit ||
        pixels * layout_channels(ihdr, has_trns) * sample_bytes > kPngDecodeMemoryLimit)
        return std::unexpected(ImageOpError::png_decode("Memory limit exceeded"));

    DecodedImage out;
    out.width = width;
    out.height = height;
    out.rgba.resize(canvas_bytes(width, height));

    if (ihdr.bit_depth <= 8) {
        // libspng expands palettes, low-bit greyscale (scaled to 0..255) and
        // tRNS straight into 8-bit RGBA.
        rc = spng_decode_image(c, out.rgba.data(), out.rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        if (rc != 0) return std::unexpected(decode_failure(rc, budget));
    } else {
        // 16-bit samples are taken raw and rounded here: the codec's own
        // 8-bit output truncates instead of rounding.
        const spng_trns* key = (has_trns && (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                                             ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR))
                                   ? &trns
                                   : nullptr;
        const std::size_t w = static_cast<std::size_t>(width);
        const std::size_t row_bytes = w * stored_channels(ihdr) * 2;
        ByteBuffer raw;
        if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
            raw.resize(row_bytes);
            rc = spng_decode_image(c, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
            if (rc != 0) return std::unexpected(decode_failure(rc, budget));
            for (std::uint64_t y = 0; y < height; ++y) {
                rc = spng_decode_row(c, raw.data(), raw.size());
                const bool last = y + 1 == height;
                if (rc != 0 && !(last && rc == SPNG_EOI))
                    return std::unexpected(decode_failure(rc == SPNG_EOI ? SPNG_EIDAT_TOO_SHORT : rc, budget));
                convert_row16(raw.data(), out.rgba.data() + y * w * 4, w, ihdr, key);
            }
        } else {
            std::size_t raw_size = 0;
            rc = spng_decoded_image_size(c, SPNG_FMT_PNG, &raw_size);
            if (rc != 0) return std::unexpected(decode_failure(rc, budget));
            KORVENDI_CHECK(raw_size == row_bytes * static_cast<std::size_t>(height), "unexpected 16-bit layout");
            raw.resize(raw_size);
            rc = spng_decode_image(c, raw.data(), raw.size(), SPNG_FMT_PNG, 0);
            if (rc != 0) return std::unexpected(decode_failure(rc, budget));
            for (std::uint64_t y = 0; y < height; ++y)
                convert_row16(raw.data() + y * row_bytes, out.rgba.data() + y * w * 4, w, ihdr, key);
        }
    }

    // Read on to IEND: this verifies the checksum of the last IDAT chunk,
    // which the image decode stops short of. Every pixel has been read by
    // now, so a file that ends right after its image data is accepted, and so
    // is trailing metadata too large (or in too many chunks) to keep.
    rc = spng_decode_chunks(c);
    const bool trailing_ok = rc == 0 || rc == SPNG_IO_EOF || rc == SPNG_EOF || rc == SPNG_ECHUNK_LIMITS ||
                             (rc == SPNG_EMEM && budget.limit_hit && !budget.system_failed);
    if (!trailing_ok) return std::unexpected(decode_failure(rc, budget));

    auto checked = check_rgba(out.rgba.size(), out.width, out.height);
    if (!checked) return std::unexpected(checked.error());
    return out;
}

// ---------------------------------------------------------------------------
// Row filters.

namespace png_filter {

namespace {

inline std::uint8_t abs_signed(std::uint8_t v) { return v < 128 ? v : static_cast<std::uint8_t>(256 - v); }

inline std::uint8_t paeth_predictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// The plain loop over bytes [begin, end) of a row.
inline void filter_span(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t begin, std::size_t end,
                        std::uint8_t* const out[4], std::uint64_t sums[5]) {
    // The left neighbours are read through pointers kBpp bytes back (into the
    // bytes before the row) rather than as cur[i - kBpp]: for the first pixel
    // of a row the unsigned i - kBpp wraps, and adding the wrapped offset
    // overflows the pointer, which is undefined even though the address it
    // comes back to is the right one.
    const std::uint8_t* const cur_left = cur - kBpp;
    const std::uint8_t* const prev_left = prev - kBpp;
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint8_t x = cur[i], a = cur_left[i], b = prev[i], c = prev_left[i];
        const auto f1 = static_cast<std::uint8_t>(x - a);
        const auto f2 = static_cast<std::uint8_t>(x - b);
        const auto f3 = static_cast<std::uint8_t>(x - ((a + b) >> 1));
        const auto f4 = static_cast<std::uint8_t>(x - paeth_predictor(a, b, c));
        out[0][i] = f1;
        out[1][i] = f2;
        out[2][i] = f3;
        out[3][i] = f4;
        s0 += abs_signed(x);
        s1 += abs_signed(f1);
        s2 += abs_signed(f2);
        s3 += abs_signed(f3);
        s4 += abs_signed(f4);
    }
    sums[0] += s0;
    sums[1] += s1;
    sums[2] += s2;
    sums[3] += s3;
    sums[4] += s4;
}

#ifdef KORVENDI_X86

// --- SSE2 (always present on x86-64) ---

inline __m128i abs8_sse2(__m128i v) { return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)); }

inline __m128i abs16_sse2(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

inline __m128i select_sse2(__m128i mask, __m128i if_set, __m128i if_clear) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

inline __m128i paeth16_sse2(__m128i a, __m128i b, __m128i c) {
    const __m128i db = _mm_sub_epi16(b, c);  // p - a
    const __m128i da = _mm_sub_epi16(a, c);  // p - b
    const __m128i pa = abs16_sse2(db);
    const __m128i pb = abs16_sse2(da);
    const __m128i pc = abs16_sse2(_mm_add_epi16(db, da));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i use_c = _mm_cmpgt_epi16(pb, pc);
    return select_sse2(not_a, select_sse2(use_c, c, b), a);
}

inline __m128i paeth8_sse2(__m128i a, __m128i b, __m128i c) {
    const __m128i z = _mm_setzero_si128();
    const __m128i lo = paeth16_sse2(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(c, z));
    const __m128i hi = paeth16_sse2(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(c, z));
    return _mm_packus_epi16(lo, hi);
}

inline __m128i avg_floor_sse2(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline std::uint64_t hsum64_sse2(__m128i v) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

void filter_row_sse2(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* const out[4],
                     std::uint64_t sums[5]) {
    const __m128i z = _mm_setzero_si128();
    __m128i acc0 = z, acc1 = z, acc2 = z, acc3 = z, acc4 = z;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i - kBpp));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - kBpp));
        const __m128i f1 = _mm_sub_epi8(x, a);
        const __m128i f2 = _mm_sub_epi8(x, b);
        const __m128i f3 = _mm_sub_epi8(x, avg_floor_sse2(a, b));
        const __m128i f4 = _mm_sub_epi8(x, paeth8_sse2(a, b, c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[0] + i), f1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1] + i), f2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2] + i), f3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[3] + i), f4);
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(abs8_sse2(x), z));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(abs8_sse2(f1), z));
        acc2 = _mm_add_epi64(acc2, _mm_sad_epu8(abs8_sse2(f2), z));
        acc3 = _mm_add_epi64(acc3, _mm_sad_epu8(abs8_sse2(f3), z));
        acc4 = _mm_add_epi64(acc4, _mm_sad_epu8(abs8_sse2(f4), z));
    }
    sums[0] += hsum64_sse2(acc0);
    sums[1] += hsum64_sse2(acc1);
    sums[2] += hsum64_sse2(acc2);
    sums[3] += hsum64_sse2(acc3);
    sums[4] += hsum64_sse2(acc4);
    filter_span(cur, prev, i, n, out, sums);
}

// --- AVX2, chosen at run time ---

KORVENDI_AVX2 inline __m256i abs8_avx2(__m256i v) {
    return _mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v));
}

KORVENDI_AVX2 inline __m256i paeth16_avx2(__m256i a, __m256i b, __m256i c) {
    const __m256i db = _mm256_sub_epi16(b, c);
    const __m256i da = _mm256_sub_epi16(a, c);
    const __m256i pa = _mm256_abs_epi16(db);
    const __m256i pb = _mm256_abs_epi16(da);
    const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(db, da));
    const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    const __m256i use_c = _mm256_cmpgt_epi16(pb, pc);
    return _mm256_blendv_epi8(a, _mm256_blendv_epi8(b, c, use_c), not_a);
}

KORVENDI_AVX2 inline __m256i paeth8_avx2(__m256i a, __m256i b, __m256i c) {
    const __m256i z = _mm256_setzero_si256();
    const __m256i lo =
        paeth16_avx2(_mm256_unpacklo_epi8(a, z), _mm256_unpacklo_epi8(b, z), _mm256_unpacklo_epi8(c, z));
    const __m256i hi =
        paeth16_avx2(_mm256_unpackhi_epi8(a, z), _mm256_unpackhi_epi8(b, z), _mm256_unpackhi_epi8(c, z));
    return _mm256_packus_epi16(lo, hi);  // per 128-bit lane, undoing the unpacks
}

KORVENDI_AVX2 inline __m256i avg_floor_avx2(__m256i a, __m256i b) {
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

KORVENDI_AVX2 inline std::uint64_t hsum64_avx2(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

KORVENDI_AVX2 void filter_row_avx2(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                                   std::uint8_t* const out[4], std::uint64_t sums[5]) {
    const __m256i z = _mm256_setzero_si256();
    __m256i acc0 = z, acc1 = z, acc2 = z, acc3 = z, acc4 = z;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i));
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i - kBpp));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i - kBpp));
        const __m256i f1 = _mm256_sub_epi8(x, a);
        const __m256i f2 = _mm256_sub_epi8(x, b);
        const __m256i f3 = _mm256_sub_epi8(x, avg_floor_avx2(a, b));
        const __m256i f4 = _mm256_sub_epi8(x, paeth8_avx2(a, b, c));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + i), f1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + i), f2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + i), f3);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + i), f4);
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(abs8_avx2(x), z));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(abs8_avx2(f1), z));
        acc2 = _mm256_add_epi64(acc2, _mm256_sad_epu8(abs8_avx2(f2), z));
        acc3 = _mm256_add_epi64(acc3, _mm256_sad_epu8(abs8_avx2(f3), z));
        acc4 = _mm256_add_epi64(acc4, _mm256_sad_epu8(abs8_avx2(f4), z));
    }
    sums[0] += hsum64_avx2(acc0);
    sums[1] += hsum64_avx2(acc1);
    sums[2] += hsum64_avx2(acc2);
    sums[3] += hsum64_avx2(acc3);
    sums[4] += hsum64_avx2(acc4);
    filter_span(cur, prev, i, n, out, sums);
}

#endif  // KORVENDI_X86

FilterRowFn pick_filter_row() {
#ifdef KORVENDI_X86
    if (cpu_has_avx2()) return filter_row_avx2;
    return filter_row_sse2;
#else
    return filter_row_scalar;
#endif
}

}  // namespace

void filter_row_scalar(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                       std::uint8_t* const out[4], std::uint64_t sums[5]) {
    filter_span(cur, prev, 0, n, out, sums);
}

void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* const out[4],
                std::uint64_t sums[5]) {
    static const FilterRowFn fn = pick_filter_row();
    fn(cur, prev, n, out, sums);
}

std::size_t available_kernels(FilterKernel out[3]) {
    std::size_t k = 0;
    out[k++] = {"scalar", filter_row_scalar};
#ifdef KORVENDI_X86
    out[k++] = {"sse2", filter_row_sse2};
    if (cpu_has_avx2()) out[k++] = {"avx2", filter_row_avx2};
#endif
    return k;
}

FilterType choose_filter(const std::uint64_t sums[5]) {
    unsigned best = 0;
    for (unsigned t = 1; t < 5; ++t)
        if (sums[t] < sums[best]) best = t;
    return static_cast<FilterType>(best);
}

}  // namespace png_filter

// ---------------------------------------------------------------------------
// Encoder.

namespace {

inline void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Writes one chunk (length, type, data, CRC) at p; returns the end.
std::uint8_t* put_chunk(std::uint8_t* p, const char type[4], const std::uint8_t* data, std::size_t len) {
    put32(p, static_cast<std::uint32_t>(len));
    std::memcpy(p + 4, type, 4);
    if (len != 0) std::memcpy(p + 8, data, len);
    const std::uint32_t crc = libdeflate_crc32(0, p + 4, len + 4);
    put32(p + 8 + len, crc);
    return p + 12 + len;
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Zero bytes kept before each row buffer (the filters' left neighbours of the
// first pixel) and slack after it (for whole-vector stores).
constexpr std::size_t kRowPad = 32;

// Rows up to this many bytes are filtered in one pass.
constexpr std::size_t kFilterSegment = std::size_t{1} << 15;

// One IDAT chunk holds at most this much of the compressed stream; modest
// chunks keep every decoder's per-chunk limits happy.
constexpr std::size_t kIdatMax = std::size_t{1} << 20;

}  // namespace

Expected<ByteBuffer> encode_rgba_png(ByteView rgba, std::uint64_t width, std::uint64_t height) {
    auto checked = check_rgba(rgba.size(), width, height);
    if (!checked) return std::unexpected(checked.error());
    if (width > kMaxU32Side) return std::unexpected(ImageOpError::dimension_too_large("width"));
    if (height > kMaxU32Side) return std::unexpected(ImageOpError::dimension_too_large("height"));
    if (width == 0) return std::unexpected(ImageOpError::png_encode("Zero width not allowed"));
    if (height == 0) return std::unexpected(ImageOpError::png_encode("Zero height not allowed"));
    // PNG sides stop at 2^31 - 1; a larger side (which only a non-empty image
    // reaches here) would make a file no decoder accepts.
    if (width > kMaxPngSide) return std::unexpected(ImageOpError::dimension_too_large("width"));
    if (height > kMaxPngSide) return std::unexpected(ImageOpError::dimension_too_large("height"));

    using namespace png_filter;
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    const std::size_t row = w * kBpp;
    const std::size_t stride = row + 1;  // filter type byte, then the row

    // Alpha is dropped row by row (the same bytes rgba_to_rgb gives) straight
    // into two alternating zero-padded row buffers. The four filtered
    // candidates go to scratch rows; a very wide row is filtered in segments,
    // once to add up the sums and once more to write the chosen filter, so
    // that scratch memory stays small.
    const std::size_t segment = std::min(row, kFilterSegment);
    const std::size_t row_slot = kRowPad + row + kRowPad;
    const std::size_t scratch_slot = segment + kRowPad;
    ByteBuffer work;
    work.assign(2 * row_slot + 4 * scratch_slot, 0);
    std::uint8_t* rows[2] = {work.data() + kRowPad, work.data() + row_slot + kRowPad};
    std::uint8_t* const scratch_base = work.data() + 2 * row_slot;
    std::uint8_t* const scratch[4] = {scratch_base, scratch_base + scratch_slot, scratch_base + 2 * scratch_slot,
                                      scratch_base + 3 * scratch_slot};

    ByteBuffer filtered;
    filtered.resize(h * stride);
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* cur = rows[y & 1];
        const std::uint8_t* prev = rows[(y & 1) ^ 1];  // zeros while y == 0
        rgba_row_to_rgb(rgba.data() + y * w * 4, cur, w);
        std::uint8_t* dst = filtered.data() + y * stride;
        std::uint64_t sums[5] = {0, 0, 0, 0, 0};
        if (row == segment) {
            filter_row(cur, prev, row, scratch, sums);
            const FilterType type = choose_filter(sums);
            dst[0] = type;
            std::memcpy(dst + 1, type == None ? cur : scratch[type - 1], row);
            continue;
        }
        // The bytes before a segment are its true left neighbours.
        for (std::size_t off = 0; off < row; off += segment)
            filter_row(cur + off, prev + off, std::min(segment, row - off), scratch, sums);
        const FilterType type = choose_filter(sums);
        dst[0] = type;
        if (type == None) {
            std::memcpy(dst + 1, cur, row);
            continue;
        }
        for (std::size_t off = 0; off < row; off += segment) {
            const std::size_t len = std::min(segment, row - off);
            std::uint64_t unused[5] = {0, 0, 0, 0, 0};
            filter_row(cur + off, prev + off, len, scratch, unused);
            std::memcpy(dst + 1 + off, scratch[type - 1], len);
        }
    }
    ByteBuffer().swap(work);

    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(6));
    if (!compressor) throw std::bad_alloc();
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size());
    ByteBuffer zdata;
    zdata.resize(bound);
    const std::size_t zlen =
        libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), zdata.data(), bound);
    if (zlen == 0) return std::unexpected(ImageOpError::png_encode("Compression failed"));
    compressor.reset();
    ByteBuffer().swap(filtered);

    const std::size_t idat_chunks = (zlen + kIdatMax - 1) / kIdatMax;
    ByteBuffer png;
    png.resize(sizeof kSignature + 25 + idat_chunks * 12 + zlen + 12);
    std::uint8_t* p = png.data();
    std::memcpy(p, kSignature, sizeof kSignature);
    p += sizeof kSignature;
    std::uint8_t ihdr[13];
    put32(ihdr, static_cast<std::uint32_t>(width));
    put32(ihdr + 4, static_cast<std::uint32_t>(height));
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // truecolour
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // no interlace
    p = put_chunk(p, "IHDR", ihdr, sizeof ihdr);
    for (std::size_t off = 0; off < zlen; off += kIdatMax)
        p = put_chunk(p, "IDAT", zdata.data() + off, std::min(kIdatMax, zlen - off));
    p = put_chunk(p, "IEND", nullptr, 0);
    KORVENDI_CHECK(p == png.data() + png.size(), "PNG writer size mismatch");
    return png;
}

}  // namespace korvendi
