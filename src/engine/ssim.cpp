#include "engine/ssim.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "engine/cpu.hpp"
#include "engine/fault.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/pool.hpp"

// The score must come out with the same bits on every machine and with any
// number of workers, so every floating-point operation below is performed
// exactly as written, in the order written. The vector kernels only run
// independent pixels side by side, and several rows' running sums are only
// interleaved; no sum is ever reassociated.

namespace korvendi {

namespace {

constexpr double kLumaR = 0.299;
constexpr double kLumaG = 0.587;
constexpr double kLumaB = 0.114;

// Rows of the padded plane whose running sums are advanced together, so the
// latency of one row's dependent additions is hidden behind the others.
constexpr std::size_t kRowBlock = 8;

// a * b as an element count of a double buffer; beyond the address space is
// an internal fault (never a silent wrap).
std::size_t plane_len(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    constexpr std::uint64_t limit = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double);
    if (__builtin_mul_overflow(a, b, &n) || n > limit)
        raise_internal_fault("plane size exceeds the address space");
    return static_cast<std::size_t>(n);
}

Plane make_plane(std::size_t n) {
    Plane p;
    p.resize(n);
    return p;
}

// Reflects an index about the edge pixel without repeating it; the caller
// guarantees a single reflection lands inside.
inline std::size_t mirror(std::int64_t t, std::int64_t n) {
    if (t < 0) return static_cast<std::size_t>(-t);
    if (t >= n) return static_cast<std::size_t>(2 * n - 2 - t);
    return static_cast<std::size_t>(t);
}

// The three weighted channels each depend on one byte only, so luma is three
// table look-ups of the rounded products and the two additions.
struct LumaTables {
    double r[256], g[256], b[256];
};

const LumaTables& luma_tables() {
    static const LumaTables tables = [] {
        LumaTables t;
        for (int v = 0; v < 256; ++v) {
            t.r[v] = static_cast<double>(v) * kLumaR;
            t.g[v] = static_cast<double>(v) * kLumaG;
            t.b[v] = static_cast<double>(v) * kLumaB;
        }
        return t;
    }();
    return tables;
}

void luma_row(double* dst, const std::uint8_t* rgba, std::size_t n, const LumaTables& t) {
    for (std::size_t i = 0; i < n; ++i, rgba += 4) dst[i] = (t.r[rgba[0]] + t.g[rgba[1]]) + t.b[rgba[2]];
}

// ---- Vector kernels -------------------------------------------------------
// Lanes<W>::type is a plain double for W == 1 and a GCC vector of W doubles
// otherwise; the same template body serves the scalar and the vector builds.

// The helpers below pass vectors by value only across always-inlined calls,
// so the vector calling convention never reaches a real call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int W>
struct Lanes {
    typedef double type __attribute__((vector_size(W * sizeof(double))));
};
template <>
struct Lanes<1> {
    using type = double;
};

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof(V));
}
template <class V>
[[gnu::always_inline]] inline V splat(double d) {
    if constexpr (std::is_same_v<V, double>) {
        return d;
    } else {
        V v;
        for (std::size_t q = 0; q < sizeof(V) / sizeof(double); ++q) v[q] = d;
        return v;
    }
}

template <int W>
struct Impl {
    using V = typename Lanes<W>::type;

    // dst[j] = prev[j] + row[j]: one row of the summed-area table.
    [[gnu::always_inline]] static inline void column_add(double* dst, const double* prev, const double* row,
                                                         std::size_t n) {
        std::size_t j = 0;
        for (; j + W <= n; j += W) store<V>(dst + j, load<V>(prev + j) + load<V>(row + j));
        for (; j < n; ++j) dst[j] = prev[j] + row[j];
    }

    // One output row of a box mean from table rows `top` (S[y]) and
    // `bottom` (S[y + k]).
    [[gnu::always_inline]] static inline void corners(double* out, const double* top, const double* bottom,
                                                      std::size_t width, std::size_t k, double area) {
        const V a = splat<V>(area);
        std::size_t x = 0;
        for (; x + W <= width; x += W) {
            const V v = ((load<V>(bottom + x + k) - load<V>(top + x + k)) - load<V>(bottom + x)) + load<V>(top + x);
            store<V>(out + x, v / a);
        }
        for (; x < width; ++x) out[x] = (((bottom[x + k] - top[x + k]) - bottom[x]) + top[x]) / area;
    }

    // The per-pixel SSIM values of pixels [0, n), added in raster order to
    // `total`.
    [[gnu::always_inline]] static inline double windowed_total(double total, const double* mux,
                                                               const double* muy, const double* exx,
                                                               const double* eyy, const double* exy,
                                                               std::size_t n) {
        std::size_t i = 0;
        if constexpr (W > 1) {
            const V c1 = splat<V>(kSsimC1), c2 = splat<V>(kSsimC2), two = splat<V>(2.0);
            const V zero = splat<V>(0.0), one = splat<V>(1.0);
            for (; i + W <= n; i += W) {
                const V mx = load<V>(mux + i), my = load<V>(muy + i);
                const V vx = load<V>(exx + i) - mx * mx;
                const V vy = load<V>(eyy + i) - my * my;
                const V cxy = load<V>(exy + i) - mx * my;
                const V den = ((mx * mx + my * my) + c1) * ((vx + vy) + c2);
                const V num = ((two * mx) * my + c1) * (two * cxy + c2);
                const V val = den == zero ? one : num / den;
                for (int q = 0; q < W; ++q) total += val[q];
            }
        }
        for (; i < n; ++i) total += Impl<1>::pixel(mux[i], muy[i], exx[i], eyy[i], exy[i]);
        return total;
    }

    [[gnu::always_inline]] static inline double pixel(double mx, double my, double exx, double eyy, double exy) {
        const double vx = exx - mx * mx;
        const double vy = eyy - my * my;
        const double cxy = exy - mx * my;
        const double den = ((mx * mx + my * my) + kSsimC1) * ((vx + vy) + kSsimC2);
        if (den == 0.0) return 1.0;
        return ((2.0 * mx * my + kSsimC1) * (2.0 * cxy + kSsimC2)) / den;
    }
};

struct Kernels {
    void (*column_add)(double*, const double*, const double*, std::size_t);
    void (*corners)(double*, const double*, const double*, std::size_t, std::size_t, double);
    double (*windowed_total)(double, const double*, const double*, const double*, const double*,
                             const double*, std::size_t);
};

// scalar: one value at a time, the reference the vector builds are checked
// against; sse2: two lanes (the x86-64 baseline); avx2: four lanes, chosen at
// run time.
#define KORVENDI_SSIM_KERNELS(SUFFIX, W, ATTR)                                                               \
    ATTR void column_add_##SUFFIX(double* d, const double* p, const double* r, std::size_t n) {             \
        Impl<W>::column_add(d, p, r, n);                                                                     \
    }                                                                                                        \
    ATTR void corners_##SUFFIX(double* o, const double* t, const double* b, std::size_t w, std::size_t k,   \
                               double a) {                                                                   \
        Impl<W>::corners(o, t, b, w, k, a);                                                                  \
    }                                                                                                        \
    ATTR double windowed_total_##SUFFIX(double t, const double* a, const double* b, const double* c,        \
                                        const double* d, const double* e, std::size_t n) {                   \
        return Impl<W>::windowed_total(t, a, b, c, d, e, n);                                                 \
    }                                                                                                        \
    constexpr Kernels kKernels_##SUFFIX{column_add_##SUFFIX, corners_##SUFFIX, windowed_total_##SUFFIX};

KORVENDI_SSIM_KERNELS(scalar, 1, )
KORVENDI_SSIM_KERNELS(sse2, 2, )
KORVENDI_SSIM_KERNELS(avx2, 4, KORVENDI_AVX2)

#undef KORVENDI_SSIM_KERNELS

const Kernels& kernels_for(SsimKernels choice) {
    switch (choice) {
        case SsimKernels::scalar:
            return kKernels_scalar;
        case SsimKernels::sse2:
            return kKernels_sse2;
        case SsimKernels::avx2:
            KORVENDI_CHECK(cpu_has_avx2(), "AVX2 kernels requested on a CPU without AVX2");
            return kKernels_avx2;
        case SsimKernels::best:
            break;
    }
    return cpu_has_avx2() ? kKernels_avx2 : kKernels_sse2;
}

// ---- Box mean ---------------------------------------------------------------

// Running row sums of `count` padded rows, advanced together column by column
// so that one row's chain of dependent additions overlaps the others'; each
// row's own additions stay in column order:
//   out[g][j] = out[g][j - 1] + a[g][j]   (or + a[g][j] * b[g][j])
// Rows g are `stride` apart in a, b and out.
template <bool Product, std::size_t... G>
void running_sums_block(double* out, const double* a, const double* b, std::size_t stride, std::size_t n,
                        std::index_sequence<G...>) {
    double r[] = {(static_cast<void>(G), 0.0)...};
    for (std::size_t j = 0; j < n; ++j) {
        if constexpr (Product) {
            ((r[G] += a[G * stride + j] * b[G * stride + j], out[G * stride + j] = r[G]), ...);
        } else {
            ((r[G] += a[G * stride + j], out[G * stride + j] = r[G]), ...);
        }
    }
}

template <bool Product>
void running_sums(double* out, const double* a, const double* b, std::size_t stride, std::size_t count,
                  std::size_t n) {
    if (count == kRowBlock) {
        running_sums_block<Product>(out, a, b, stride, n, std::make_index_sequence<kRowBlock>());
        return;
    }
    for (std::size_t g = 0; g < count; ++g) {
        double r = 0.0;
        const double* pa = a + g * stride;
        double* po = out + g * stride;
        for (std::size_t j = 0; j < n; ++j) {
            if constexpr (Product) {
                r += pa[j] * b[g * stride + j];
            } else {
                r += pa[j];
            }
            po[j] = r;
        }
    }
}

// Where a plane's values come from: a luma plane, or RGBA rows whose luma is
// taken as the rows are read.
struct PlaneSource {
    const double* plane = nullptr;
    RgbaRows rgba{};
    bool from_rgba = false;

    static PlaneSource of_plane(const double* p) { return PlaneSource{p, RgbaRows{}, false}; }
    static PlaneSource of_rgba(RgbaRows rows) { return PlaneSource{nullptr, rows, true}; }
};

// Consecutive rows [first, first + rows) of a padded plane (the source
// mirrored about its edge pixels by p on every side), pw values per row.
class PaddedRows {
public:
    PaddedRows(PlaneSource source, std::size_t width, std::size_t height, std::size_t p, std::size_t capacity)
        : src_(source), w_(width), h_(height), p_(p), pw_(width + 2 * p) {
        data_ = make_plane(plane_len(capacity, pw_));
        if (src_.from_rgba) luma_ = &luma_tables();
    }

    // Loads padded rows [first, end).
    void load(std::size_t first, std::size_t end) {
        first_ = first;
        for (std::size_t i = first; i < end; ++i) {
            double* row = data_.data() + (i - first) * pw_;
            const std::size_t r = mirror(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(p_),
                                         static_cast<std::int64_t>(h_));
            double* mid = row + p_;
            if (src_.from_rgba)
                luma_row(mid, src_.rgba.row(r), w_, *luma_);
            else
                std::memcpy(mid, src_.plane + r * w_, w_ * sizeof(double));
            // Columns -p..-1 read columns p..1; columns w..w+p-1 read w-2..w-1-p.
            for (std::size_t j = 0; j < p_; ++j) row[j] = mid[p_ - j];
            for (std::size_t t = 0; t < p_; ++t) mid[w_ + t] = mid[w_ - 2 - t];
        }
    }

    const double* row(std::size_t i) const { return data_.data() + (i - first_) * pw_; }

private:
    PlaneSource src_;
    std::size_t w_, h_, p_, pw_;
    std::size_t first_ = 0;
    const LumaTables* luma_ = nullptr;
    Plane data_;
};

// The geometry of a box mean: width and height of the plane, window k,
// padding p, padded sizes.
struct BoxGeometry {
    std::size_t w, h, k, p, pw, ph;
    double area;

    BoxGeometry(std::uint64_t width, std::uint64_t height, std::uint64_t window) {
        KORVENDI_CHECK(window >= 1, "box mean window is empty");
        KORVENDI_CHECK(width > window / 2 && height > window / 2, "box mean window reaches past the mirrored plane");
        plane_len(width, height);
        w = static_cast<std::size_t>(width);
        h = static_cast<std::size_t>(height);
        k = static_cast<std::size_t>(window);
        p = k / 2;
        pw = w + 2 * p;
        ph = h + 2 * p;
        area = static_cast<double>(k) * static_cast<double>(k);
    }

    // Output row y needs table row y + k, i.e. padded rows up to y + k - 1.
    std::size_t padded_end(std::size_t y_end) const { return std::min(ph, y_end + k - 1); }
};

// A summed-area box mean produced a band of output rows at a time. Only the
// last k + 1 rows of the table are kept (a ring) and the padded plane exists
// a band at a time; every table value and every addition is those of the
// whole padded plane and table, at a fraction of the memory. The values are
// those of one padded plane, or the pixel-wise products of two.
class BoxMeanStream {
public:
    BoxMeanStream(const Kernels& kern, const BoxGeometry& geo) : kern_(kern), g_(geo) {
        stride_ = g_.pw + 1;
        ring_ = make_plane(plane_len(g_.k + 1, stride_));
        // Table row 0 and column 0 of every row are zero; the rest is written.
        std::fill(ring_.begin(), ring_.end(), 0.0);
        block_ = make_plane(plane_len(kRowBlock, g_.pw));
    }

    // Produces output rows [next, y_end) into band, whose row 0 is output row
    // band_y0. a (and b, for products) hold the padded rows this needs.
    void advance(std::size_t y_end, double* band, std::size_t band_y0, const PaddedRows& a, const PaddedRows* b) {
        const std::size_t last = g_.padded_end(y_end);
        while (next_padded_ < last) {
            const std::size_t i0 = next_padded_;
            const std::size_t count = std::min(kRowBlock, last - i0);
            if (b != nullptr)
                running_sums<true>(block_.data(), a.row(i0), b->row(i0), g_.pw, count, g_.pw);
            else
                running_sums<false>(block_.data(), a.row(i0), nullptr, g_.pw, count, g_.pw);
            for (std::size_t g = 0; g < count; ++g) {
                const std::size_t t = i0 + g + 1;  // the table row being completed
                double* s_new = ring_row(t);
                kern_.column_add(s_new + 1, ring_row(t - 1) + 1, block_.data() + g * g_.pw, g_.pw);
                if (t >= g_.k && t - g_.k < g_.h) {
                    const std::size_t y = t - g_.k;
                    kern_.corners(band + (y - band_y0) * g_.w, ring_row(y), s_new, g_.w, g_.k, g_.area);
                }
            }
            next_padded_ = i0 + count;
        }
    }

private:
    double* ring_row(std::size_t t) { return ring_.data() + (t % (g_.k + 1)) * stride_; }

    const Kernels& kern_;
    BoxGeometry g_;
    std::size_t stride_ = 0;
    std::size_t next_padded_ = 0;
    Plane ring_;
    Plane block_;
};

// Output rows per band: enough pixels that a band's fork-joins cost little
// next to its work, few enough that a band's rows stay in cache.
constexpr std::size_t kBandPixels = 32 * 1024;

std::size_t band_rows_for(std::size_t w, std::size_t h) {
    return std::min(h, std::max<std::size_t>(kRowBlock, (kBandPixels + w - 1) / w));
}

// A whole map of box means over one plane (b empty) or over the products of
// two planes.
Plane whole_box_mean(const Kernels& kern, PlaneSource a, const PlaneSource* b, std::uint64_t width,
                     std::uint64_t height, std::uint64_t window) {
    const BoxGeometry geo(width, height, window);
    const std::size_t band_rows = band_rows_for(geo.w, geo.h);
    const std::size_t capacity = band_rows + geo.k;
    PaddedRows rows_a(a, geo.w, geo.h, geo.p, capacity);
    std::optional<PaddedRows> rows_b;
    if (b != nullptr) rows_b.emplace(*b, geo.w, geo.h, geo.p, capacity);
    BoxMeanStream stream(kern, geo);
    Plane out = make_plane(plane_len(width, height));
    std::size_t padded = 0;
    for (std::size_t y0 = 0; y0 < geo.h; y0 += band_rows) {
        const std::size_t y1 = std::min(geo.h, y0 + band_rows);
        const std::size_t padded_end = geo.padded_end(y1);
        rows_a.load(padded, padded_end);
        if (rows_b) rows_b->load(padded, padded_end);
        stream.advance(y1, out.data() + y0 * geo.w, y0, rows_a, rows_b ? &*rows_b : nullptr);
        padded = padded_end;
    }
    return out;
}

SecondMoments second_moments(const Kernels& kern, PlaneView x, PlaneView y, std::uint64_t width,
                             std::uint64_t height) {
    const std::size_t n = plane_len(width, height);
    KORVENDI_CHECK(x.size() == n && y.size() == n, "luma planes have the wrong size");
    KORVENDI_CHECK(width >= kSsimWindow && height >= kSsimWindow, "second moments need a full window");
    // The products x*x, y*y and x*y are formed as each box mean reads them,
    // instead of as three whole planes first: the same rounded products,
    // without three planes of memory.
    const PlaneSource sx = PlaneSource::of_plane(x.data()), sy = PlaneSource::of_plane(y.data());
    SecondMoments m;
    pool::join([&] { m.exx = whole_box_mean(kern, sx, &sx, width, height, kSsimWindow); },
               [&] {
                   pool::join([&] { m.eyy = whole_box_mean(kern, sy, &sy, width, height, kSsimWindow); },
                              [&] { m.exy = whole_box_mean(kern, sx, &sy, width, height, kSsimWindow); });
               });
    return m;
}

// The windowed score. The five local-statistics maps (means of x and y, of
// x*x, y*y and x*y) are produced band by band: the band's padded luma rows of
// both images (a fork-join), then its five box means (a tree of fork-joins),
// then its per-pixel values are added to the total in raster order. No whole
// map or product plane is ever held.
double windowed_score(const Kernels& kern, PlaneSource x, PlaneSource y, std::uint64_t width,
                      std::uint64_t height) {
    const BoxGeometry geo(width, height, kSsimWindow);
    const std::size_t w = geo.w, h = geo.h;
    const std::size_t n = plane_len(width, height);
    const std::size_t band_rows = band_rows_for(w, h);
    const std::size_t band_len = plane_len(band_rows, w);
    const std::size_t capacity = band_rows + geo.k;

    // Two sets of padded rows and of band maps, so that three bands are in
    // flight at once: band j's padded luma rows are loaded while band j - 1's
    // five box means are produced and band j - 2's per-pixel values summed.
    PaddedRows rows_x[2] = {PaddedRows(x, w, h, geo.p, capacity), PaddedRows(x, w, h, geo.p, capacity)};
    PaddedRows rows_y[2] = {PaddedRows(y, w, h, geo.p, capacity), PaddedRows(y, w, h, geo.p, capacity)};
    BoxMeanStream mux(kern, geo), muy(kern, geo), exx(kern, geo), eyy(kern, geo), exy(kern, geo);
    Plane maps = make_plane(plane_len(10, band_len));
    auto map = [&](std::size_t set, std::size_t which) { return maps.data() + (set * 5 + which) * band_len; };

    const std::size_t bands = (h + band_rows - 1) / band_rows;
    auto band_start = [&](std::size_t j) { return j * band_rows; };
    auto band_end = [&](std::size_t j) { return std::min(h, (j + 1) * band_rows); };

    auto load = [&](std::size_t j) {
        const std::size_t first = j == 0 ? 0 : geo.padded_end(band_end(j - 1));
        const std::size_t end = geo.padded_end(band_end(j));
        pool::join([&] { rows_x[j % 2].load(first, end); }, [&] { rows_y[j % 2].load(first, end); });
    };
    auto produce = [&](std::size_t j) {
        const std::size_t set = j % 2, y0 = band_start(j), y1 = band_end(j);
        const PaddedRows& rx = rows_x[set];
        const PaddedRows& ry = rows_y[set];
        pool::join(
            [&] {
                pool::join([&] { mux.advance(y1, map(set, 0), y0, rx, nullptr); },
                           [&] { muy.advance(y1, map(set, 1), y0, ry, nullptr); });
            },
            [&] {
                pool::join([&] { exx.advance(y1, map(set, 2), y0, rx, &rx); },
                           [&] {
                               pool::join([&] { eyy.advance(y1, map(set, 3), y0, ry, &ry); },
                                          [&] { exy.advance(y1, map(set, 4), y0, rx, &ry); });
                           });
            });
    };
    // The total runs through the bands strictly in order, each band's pixels
    // in raster order.
    double total = 0.0;
    auto sum = [&](std::size_t j) {
        const std::size_t set = j % 2;
        total = kern.windowed_total(total, map(set, 0), map(set, 1), map(set, 2), map(set, 3), map(set, 4),
                                    (band_end(j) - band_start(j)) * w);
    };

    for (std::size_t step = 0; step < bands + 2; ++step) {
        const bool loading = step < bands, producing = step >= 1 && step <= bands, summing = step >= 2;
        auto produce_and_sum = [&] {
            if (producing && summing)
                pool::join([&] { sum(step - 2); }, [&] { produce(step - 1); });
            else if (producing)
                produce(step - 1);
            else if (summing)
                sum(step - 2);
        };
        if (loading)
            pool::join([&] { load(step); }, produce_and_sum);
        else
            produce_and_sum();
    }
    return total / static_cast<double>(n);
}

double global_score(PlaneView x, PlaneView y) {
    const std::size_t n = x.size();
    const double count = static_cast<double>(n);
    double sx = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
    }
    const double mx = sx / count, my = sy / count;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    const double vx = sxx / count, vy = syy / count, cxy = sxy / count;
    const double den = ((mx * mx + my * my) + kSsimC1) * ((vx + vy) + kSsimC2);
    if (den == 0.0) return 1.0;
    return ((2.0 * mx * my + kSsimC1) * (2.0 * cxy + kSsimC2)) / den;
}

// A NaN or infinite score is 0; any other is clamped to [0, 1] (a negative
// zero comes out as 0.0 too).
double final_score(double score) {
    if (!std::isfinite(score) || score <= 0.0) return 0.0;
    return std::min(score, 1.0);
}

}  // namespace

bool ssim_kernels_supported(SsimKernels kernels) {
    return kernels != SsimKernels::avx2 || cpu_has_avx2();
}

Plane rgba_to_luma(ByteView rgba) {
    const std::size_t n = rgba.size() / 4;
    Plane out = make_plane(plane_len(n, 1));
    luma_row(out.data(), rgba.data(), n, luma_tables());
    return out;
}

Plane box_mean(PlaneView plane, std::uint64_t width, std::uint64_t height, std::uint64_t window,
               SsimKernels kernels) {
    KORVENDI_CHECK(plane.size() == plane_len(width, height), "box mean plane has the wrong size");
    return whole_box_mean(kernels_for(kernels), PlaneSource::of_plane(plane.data()), nullptr, width, height,
                          window);
}

SecondMoments ssim_second_moments(PlaneView x, PlaneView y, std::uint64_t width, std::uint64_t height,
                                  SsimKernels kernels) {
    return second_moments(kernels_for(kernels), x, y, width, height);
}

double ssim_luma(PlaneView x, PlaneView y, std::uint64_t width, std::uint64_t height, SsimKernels kernels) {
    const std::size_t n = plane_len(width, height);
    KORVENDI_CHECK(x.size() == n && y.size() == n, "luma planes have the wrong size");
    if (n == 0) return 1.0;
    const double score = (width >= kSsimWindow && height >= kSsimWindow)
                             ? windowed_score(kernels_for(kernels), PlaneSource::of_plane(x.data()),
                                              PlaneSource::of_plane(y.data()), width, height)
                             : global_score(x, y);
    return final_score(score);
}

RgbaRows RgbaRows::contiguous(ByteView rgba, std::uint64_t width) {
    return RgbaRows{rgba.data(), canvas_bytes(width, 1), {}};
}

double ssim_rgba_rows(RgbaRows baseline, RgbaRows current, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return 1.0;
    for (const RgbaRows* rows : {&baseline, &current})
        KORVENDI_CHECK(rows->table.empty() ? rows->base != nullptr : rows->table.size() == height,
                       "RGBA row source does not hold the canvas's rows");
    if (width < kSsimWindow || height < kSsimWindow) {
        // Small canvases take the global path over two whole luma planes.
        const std::size_t w = static_cast<std::size_t>(width);
        const std::size_t n = plane_len(width, height);
        Plane x = make_plane(n), y = make_plane(n);
        const LumaTables& t = luma_tables();
        for (std::size_t r = 0; w != 0 && r < n / w; ++r) {
            luma_row(x.data() + r * w, baseline.row(r), w, t);
            luma_row(y.data() + r * w, current.row(r), w, t);
        }
        return ssim_luma(x, y, width, height);
    }
    // The windowed path takes every luma row straight from the RGBA rows as a
    // box mean reads it: the same values as the two luma planes, without
    // building them (two whole planes of fresh memory cost more than the
    // repeated look-ups).
    return final_score(windowed_score(kernels_for(SsimKernels::best), PlaneSource::of_rgba(baseline),
                                      PlaneSource::of_rgba(current), width, height));
}

Expected<double> ssim_rgba(ByteView baseline, ByteView current, std::uint64_t width, std::uint64_t height) {
    if (auto ok = check_rgba(baseline.size(), width, height); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_rgba(current.size(), width, height); !ok) return std::unexpected(std::move(ok.error()));
    return ssim_rgba_rows(RgbaRows::contiguous(baseline, width), RgbaRows::contiguous(current, width), width,
                          height);
}

}  // namespace korvendi
