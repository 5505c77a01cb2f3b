#include "engine/ssim.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/fault.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/pool.hpp"

// The score must come out with the same bits on every machine and with any
// number of workers, so every floating-point operation below is performed
// exactly as written, in the order written. The vector kernels only run
// independent lanes side by side (pixels of one row, or several rows' running
// sums); they never reassociate a sum.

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

    // dst[c] = a[c] * b[c].
    [[gnu::always_inline]] static inline void product(double* dst, const double* a, const double* b,
                                                      std::size_t n) {
        std::size_t c = 0;
        for (; c + W <= n; c += W) store<V>(dst + c, load<V>(a + c) * load<V>(b + c));
        for (; c < n; ++c) dst[c] = a[c] * b[c];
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
    void (*product)(double*, const double*, const double*, std::size_t);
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
    ATTR void product_##SUFFIX(double* d, const double* a, const double* b, std::size_t n) {                \
        Impl<W>::product(d, a, b, n);                                                                        \
    }                                                                                                        \
    ATTR double windowed_total_##SUFFIX(double t, const double* a, const double* b, const double* c,        \
                                        const double* d, const double* e, std::size_t n) {                   \
        return Impl<W>::windowed_total(t, a, b, c, d, e, n);                                                 \
    }                                                                                                        \
    constexpr Kernels kKernels_##SUFFIX{column_add_##SUFFIX, corners_##SUFFIX, product_##SUFFIX,             \
                                        windowed_total_##SUFFIX};

KORVENDI_SSIM_KERNELS(scalar, 1, )
KORVENDI_SSIM_KERNELS(sse2, 2, )
KORVENDI_SSIM_KERNELS(avx2, 4, [[gnu::target("avx2")]])

#undef KORVENDI_SSIM_KERNELS

bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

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

// Running row sums of `count` padded rows, advanced together column by
// column; each row's own additions stay in column order. Replaces every value
// by its row's running sum.
template <std::size_t... G>
void running_sums_block(double* const* rows, std::size_t n, std::index_sequence<G...>) {
    double* const p[] = {rows[G]...};
    double r[] = {(static_cast<void>(G), 0.0)...};
    for (std::size_t j = 0; j < n; ++j) ((r[G] += p[G][j], p[G][j] = r[G]), ...);
}

void running_sums(double* const* rows, std::size_t count, std::size_t n) {
    if (count == kRowBlock) {
        running_sums_block(rows, n, std::make_index_sequence<kRowBlock>());
        return;
    }
    for (std::size_t g = 0; g < count; ++g) {
        double r = 0.0;
        double* p = rows[g];
        for (std::size_t j = 0; j < n; ++j) {
            r += p[j];
            p[j] = r;
        }
    }
}

// A summed-area box mean produced a band of output rows at a time. Only the
// last k + 1 rows of the table are kept (a ring), and the padded plane exists
// only kRowBlock rows at a time; every table value and every addition is
// those of the whole padded plane and table, at a fraction of the memory.
// The values a box mean runs over, one row at a time: a luma plane, or the
// pixel-wise product of two; or the same with the luma taken straight from
// RGBA rows, so that no whole luma plane needs to exist.
struct RowSource {
    const double* plane_a = nullptr;
    const double* plane_b = nullptr;
    const std::uint8_t* rgba_a = nullptr;
    const std::uint8_t* rgba_b = nullptr;
    bool product = false;

    static RowSource plane(const double* a) { return {a, nullptr, nullptr, nullptr, false}; }
    static RowSource planes(const double* a, const double* b) { return {a, b, nullptr, nullptr, true}; }
    static RowSource rgba(const std::uint8_t* a) { return {nullptr, nullptr, a, nullptr, false}; }
    static RowSource rgbas(const std::uint8_t* a, const std::uint8_t* b) { return {nullptr, nullptr, a, b, true}; }
};

class BoxMeanStream {
public:
    BoxMeanStream(const Kernels& kern, RowSource source, std::uint64_t width, std::uint64_t height,
                  std::uint64_t window)
        : kern_(kern), src_(source) {
        KORVENDI_CHECK(window >= 1, "box mean window is empty");
        const std::uint64_t p = window / 2;
        KORVENDI_CHECK(width > p && height > p, "box mean window reaches past the mirrored plane");
        plane_len(width, height);
        w_ = static_cast<std::size_t>(width);
        h_ = static_cast<std::size_t>(height);
        k_ = static_cast<std::size_t>(window);
        p_ = static_cast<std::size_t>(p);
        pw_ = w_ + 2 * p_;
        ph_ = h_ + 2 * p_;
        area_ = static_cast<double>(k_) * static_cast<double>(k_);
        stride_ = pw_ + 1;
        ring_ = make_plane(plane_len(k_ + 1, stride_));
        // Table row 0 and column 0 of every row are zero; the rest is written.
        std::fill(ring_.begin(), ring_.end(), 0.0);
        block_ = make_plane(plane_len(kRowBlock, pw_));
        if (src_.rgba_a != nullptr) {
            luma_ = &luma_tables();
            if (src_.product && src_.rgba_b != src_.rgba_a) second_ = make_plane(w_);
        }
    }

    // Produces output rows [next, y_end) into band, whose row 0 is output
    // row band_y0.
    void advance(std::size_t y_end, double* band, std::size_t band_y0) {
        // Output row y needs table row y + k, i.e. padded rows up to y + k - 1.
        const std::size_t last = std::min(ph_, y_end + k_ - 1);
        double* rows[kRowBlock];
        for (std::size_t g = 0; g < kRowBlock; ++g) rows[g] = block_.data() + g * pw_;
        while (next_padded_ < last) {
            const std::size_t i0 = next_padded_;
            const std::size_t count = std::min(kRowBlock, last - i0);
            for (std::size_t g = 0; g < count; ++g) fill_padded(i0 + g, rows[g]);
            running_sums(rows, count, pw_);
            for (std::size_t g = 0; g < count; ++g) {
                const std::size_t t = i0 + g + 1;  // the table row being completed
                double* s_new = ring_row(t);
                kern_.column_add(s_new + 1, ring_row(t - 1) + 1, rows[g], pw_);
                if (t >= k_ && t - k_ < h_) {
                    const std::size_t y = t - k_;
                    kern_.corners(band + (y - band_y0) * w_, ring_row(y), s_new, w_, k_, area_);
                }
            }
            next_padded_ = i0 + count;
        }
    }

private:
    double* ring_row(std::size_t t) { return ring_.data() + (t % (k_ + 1)) * stride_; }

    void fill_padded(std::size_t i, double* row) {
        const std::size_t r =
            mirror(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(p_), static_cast<std::int64_t>(h_));
        double* mid = row + p_;
        if (src_.rgba_a != nullptr) {
            luma_row(mid, src_.rgba_a + r * w_ * 4, w_, *luma_);
            if (src_.product && src_.rgba_b == src_.rgba_a) {
                kern_.product(mid, mid, mid, w_);
            } else if (src_.product) {
                luma_row(second_.data(), src_.rgba_b + r * w_ * 4, w_, *luma_);
                kern_.product(mid, mid, second_.data(), w_);
            }
        } else if (!src_.product) {
            std::memcpy(mid, src_.plane_a + r * w_, w_ * sizeof(double));
        } else {
            kern_.product(mid, src_.plane_a + r * w_, src_.plane_b + r * w_, w_);
        }
        // Columns -p..-1 read columns p..1; columns w..w+p-1 read w-2..w-1-p.
        for (std::size_t j = 0; j < p_; ++j) row[j] = mid[p_ - j];
        for (std::size_t t = 0; t < p_; ++t) mid[w_ + t] = mid[w_ - 2 - t];
    }

    const Kernels& kern_;
    RowSource src_;
    const LumaTables* luma_ = nullptr;
    Plane second_;  // the second image's luma row of a product
    std::size_t w_ = 0, h_ = 0, k_ = 0, p_ = 0, pw_ = 0, ph_ = 0, stride_ = 0;
    double area_ = 0;
    std::size_t next_padded_ = 0;
    Plane ring_;
    Plane block_;
};

Plane whole_box_mean(const Kernels& kern, RowSource source, std::uint64_t width, std::uint64_t height,
                     std::uint64_t window) {
    BoxMeanStream stream(kern, source, width, height, window);
    Plane out = make_plane(plane_len(width, height));
    stream.advance(static_cast<std::size_t>(height), out.data(), 0);
    return out;
}

SecondMoments second_moments(const Kernels& kern, PlaneView x, PlaneView y, std::uint64_t width,
                             std::uint64_t height) {
    const std::size_t n = plane_len(width, height);
    KORVENDI_CHECK(x.size() == n && y.size() == n, "luma planes have the wrong size");
    KORVENDI_CHECK(width >= kSsimWindow && height >= kSsimWindow, "second moments need a full window");
    // The products x*x, y*y and x*y are formed row by row as each box mean
    // reads them, instead of as three whole planes first: the same rounded
    // products, without three planes of memory.
    SecondMoments m;
    auto mean = [&](const double* a, const double* b) {
        return whole_box_mean(kern, RowSource::planes(a, b), width, height, kSsimWindow);
    };
    pool::join([&] { m.exx = mean(x.data(), x.data()); },
               [&] {
                   pool::join([&] { m.eyy = mean(y.data(), y.data()); }, [&] { m.exy = mean(x.data(), y.data()); });
               });
    return m;
}

// Output rows per band: enough pixels that a band's fork-joins cost little
// next to its work, few enough that the bands stay in cache.
constexpr std::size_t kBandPixels = 32 * 1024;

// The windowed score. The five local-statistics maps (means of x and y, of
// x*x, y*y and x*y) are produced band by band, the five box means of a band
// as a tree of fork-joins; the per-pixel values of the previous band are
// added to the total in raster order meanwhile, so no whole map is ever held.
// x and y are the sources of the two luma planes (both planes, or both RGBA).
double windowed_score(const Kernels& kern, RowSource x, RowSource y, std::uint64_t width, std::uint64_t height) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t n = plane_len(width, height);
    const std::size_t band_rows = std::min(h, std::max<std::size_t>(16, (kBandPixels + w - 1) / w));
    const std::size_t band_len = plane_len(band_rows, w);

    auto times = [](RowSource a, RowSource b) {
        return RowSource{a.plane_a, b.plane_a, a.rgba_a, b.rgba_a, true};
    };
    BoxMeanStream mux(kern, x, width, height, kSsimWindow);
    BoxMeanStream muy(kern, y, width, height, kSsimWindow);
    BoxMeanStream exx(kern, times(x, x), width, height, kSsimWindow);
    BoxMeanStream eyy(kern, times(y, y), width, height, kSsimWindow);
    BoxMeanStream exy(kern, times(x, y), width, height, kSsimWindow);

    // Two sets of five band maps: one being produced, one being summed.
    Plane maps = make_plane(plane_len(10, band_len));
    auto map = [&](std::size_t set, std::size_t which) { return maps.data() + (set * 5 + which) * band_len; };

    double total = 0.0;
    auto sum_band = [&](std::size_t set, std::size_t rows) {
        total = kern.windowed_total(total, map(set, 0), map(set, 1), map(set, 2), map(set, 3), map(set, 4),
                                    rows * w);
    };
    auto produce_band = [&](std::size_t set, std::size_t y0, std::size_t y1) {
        pool::join(
            [&] {
                pool::join([&] { mux.advance(y1, map(set, 0), y0); }, [&] { muy.advance(y1, map(set, 1), y0); });
            },
            [&] {
                pool::join([&] { exx.advance(y1, map(set, 2), y0); },
                           [&] {
                               pool::join([&] { eyy.advance(y1, map(set, 3), y0); },
                                          [&] { exy.advance(y1, map(set, 4), y0); });
                           });
            });
    };

    std::size_t prev_rows = 0;
    for (std::size_t y0 = 0, band = 0; y0 < h; y0 += band_rows, ++band) {
        const std::size_t y1 = std::min(h, y0 + band_rows);
        const std::size_t set = band % 2;
        if (prev_rows == 0) {
            produce_band(set, y0, y1);
        } else {
            pool::join([&] { sum_band(1 - set, prev_rows); }, [&] { produce_band(set, y0, y1); });
        }
        prev_rows = y1 - y0;
    }
    sum_band(((h + band_rows - 1) / band_rows - 1) % 2, prev_rows);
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

// A NaN or infinite score is 0; any other is clamped to [0, 1].
double final_score(double score) {
    if (!std::isfinite(score)) return 0.0;
    return std::clamp(score, 0.0, 1.0);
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
    return whole_box_mean(kernels_for(kernels), RowSource::plane(plane.data()), width, height, window);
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
                             ? windowed_score(kernels_for(kernels), RowSource::plane(x.data()),
                                              RowSource::plane(y.data()), width, height)
                             : global_score(x, y);
    return final_score(score);
}

Expected<double> ssim_rgba(ByteView baseline, ByteView current, std::uint64_t width, std::uint64_t height) {
    if (auto ok = check_rgba(baseline.size(), width, height); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_rgba(current.size(), width, height); !ok) return std::unexpected(std::move(ok.error()));
    if (width < kSsimWindow || height < kSsimWindow) {
        const Plane x = rgba_to_luma(baseline);
        const Plane y = rgba_to_luma(current);
        return ssim_luma(x, y, width, height);
    }
    // The windowed path takes every luma row straight from the RGBA rows as a
    // box mean reads it: the same values as the two luma planes, without
    // building them (two whole planes of fresh memory cost more than the
    // repeated look-ups).
    return final_score(windowed_score(kernels_for(SsimKernels::best), RowSource::rgba(baseline.data()),
                                      RowSource::rgba(current.data()), width, height));
}

}  // namespace korvendi
