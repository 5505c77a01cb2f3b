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
    [[gnu::always_inline]] static inline double windowed_total(const double* mux, const double* muy,
                                                               const double* exx, const double* eyy,
                                                               const double* exy, std::size_t n) {
        double total = 0.0;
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
    double (*windowed_total)(const double*, const double*, const double*, const double*, const double*,
                             std::size_t);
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
    ATTR double windowed_total_##SUFFIX(const double* a, const double* b, const double* c, const double* d, \
                                        const double* e, std::size_t n) {                                    \
        return Impl<W>::windowed_total(a, b, c, d, e, n);                                                    \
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

// The summed-area box mean. Only the window's last k + 1 table rows are kept
// (a ring), and the padded plane is produced kRowBlock rows at a time: the
// table's values and the order of every addition are those of the full
// padded plane and table, at a fraction of the memory traffic.
//
// fill(source_row, dst) writes the `width` values of a source row.
template <class Fill>
Plane box_mean_core(const Kernels& kern, std::uint64_t width64, std::uint64_t height64, std::uint64_t window,
                    Fill&& fill) {
    KORVENDI_CHECK(window >= 1, "box mean window is empty");
    const std::uint64_t p64 = window / 2;
    KORVENDI_CHECK(width64 > p64 && height64 > p64, "box mean window reaches past the mirrored plane");
    const std::size_t n = plane_len(width64, height64);
    const std::size_t w = static_cast<std::size_t>(width64);
    const std::size_t h = static_cast<std::size_t>(height64);
    const std::size_t k = static_cast<std::size_t>(window);
    const std::size_t p = static_cast<std::size_t>(p64);
    const std::size_t pw = w + 2 * p;
    const std::size_t ph = h + 2 * p;
    const double area = static_cast<double>(k) * static_cast<double>(k);

    Plane out = make_plane(n);
    const std::size_t ring_rows = k + 1;
    const std::size_t stride = pw + 1;
    Plane ring = make_plane(plane_len(ring_rows, stride));
    std::fill_n(ring.data(), stride, 0.0);  // table row 0
    Plane block = make_plane(plane_len(kRowBlock, pw));
    double* rows[kRowBlock];
    for (std::size_t g = 0; g < kRowBlock; ++g) rows[g] = block.data() + g * pw;

    for (std::size_t i0 = 0; i0 < ph; i0 += kRowBlock) {
        const std::size_t count = std::min(kRowBlock, ph - i0);
        for (std::size_t g = 0; g < count; ++g) {
            double* row = rows[g];
            const std::size_t source_row =
                mirror(static_cast<std::int64_t>(i0 + g) - static_cast<std::int64_t>(p), static_cast<std::int64_t>(h));
            fill(source_row, row + p);
            // Columns -p..-1 read columns p..1; columns w..w+p-1 read w-2..w-1-p.
            for (std::size_t j = 0; j < p; ++j) row[j] = row[p + (p - j)];
            for (std::size_t t = 0; t < p; ++t) row[p + w + t] = row[p + (w - 2 - t)];
        }
        running_sums(rows, count, pw);
        for (std::size_t g = 0; g < count; ++g) {
            const std::size_t t = i0 + g + 1;  // table row being completed
            double* s_new = ring.data() + (t % ring_rows) * stride;
            const double* s_old = ring.data() + ((t - 1) % ring_rows) * stride;
            s_new[0] = 0.0;
            kern.column_add(s_new + 1, s_old + 1, rows[g], pw);
            if (t >= k && t - k < h) {
                const std::size_t y = t - k;
                kern.corners(out.data() + y * w, ring.data() + (y % ring_rows) * stride, s_new, w, k, area);
            }
        }
    }
    return out;
}

Plane box_mean_of_plane(const Kernels& kern, PlaneView plane, std::uint64_t width, std::uint64_t height,
                        std::uint64_t window) {
    KORVENDI_CHECK(plane.size() == plane_len(width, height), "box mean plane has the wrong size");
    const std::size_t w = static_cast<std::size_t>(width);
    return box_mean_core(kern, width, height, window, [&](std::size_t r, double* dst) {
        std::memcpy(dst, plane.data() + r * w, w * sizeof(double));
    });
}

Plane box_mean_of_product(const Kernels& kern, PlaneView a, PlaneView b, std::uint64_t width,
                          std::uint64_t height) {
    const std::size_t w = static_cast<std::size_t>(width);
    return box_mean_core(kern, width, height, kSsimWindow, [&](std::size_t r, double* dst) {
        kern.product(dst, a.data() + r * w, b.data() + r * w, w);
    });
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
    pool::join([&] { m.exx = box_mean_of_product(kern, x, x, width, height); },
               [&] {
                   pool::join([&] { m.eyy = box_mean_of_product(kern, y, y, width, height); },
                              [&] { m.exy = box_mean_of_product(kern, x, y, width, height); });
               });
    return m;
}

double windowed_score(const Kernels& kern, PlaneView x, PlaneView y, std::uint64_t width, std::uint64_t height) {
    Plane mux, muy;
    SecondMoments m;
    pool::join(
        [&] {
            pool::join([&] { mux = box_mean_of_plane(kern, x, width, height, kSsimWindow); },
                       [&] { muy = box_mean_of_plane(kern, y, width, height, kSsimWindow); });
        },
        [&] { m = second_moments(kern, x, y, width, height); });
    const std::size_t n = mux.size();
    const double total = kern.windowed_total(mux.data(), muy.data(), m.exx.data(), m.eyy.data(), m.exy.data(), n);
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

}  // namespace

bool ssim_kernels_supported(SsimKernels kernels) {
    return kernels != SsimKernels::avx2 || cpu_has_avx2();
}

Plane rgba_to_luma(ByteView rgba) {
    const std::size_t n = rgba.size() / 4;
    Plane out = make_plane(plane_len(n, 1));
    // Each weighted channel depends on one byte only: look the rounded
    // products up instead of converting and multiplying per pixel.
    double tr[256], tg[256], tb[256];
    for (int v = 0; v < 256; ++v) {
        tr[v] = static_cast<double>(v) * kLumaR;
        tg[v] = static_cast<double>(v) * kLumaG;
        tb[v] = static_cast<double>(v) * kLumaB;
    }
    const std::uint8_t* s = rgba.data();
    double* d = out.data();
    for (std::size_t i = 0; i < n; ++i, s += 4) d[i] = (tr[s[0]] + tg[s[1]]) + tb[s[2]];
    return out;
}

Plane box_mean(PlaneView plane, std::uint64_t width, std::uint64_t height, std::uint64_t window,
               SsimKernels kernels) {
    return box_mean_of_plane(kernels_for(kernels), plane, width, height, window);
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
                             ? windowed_score(kernels_for(kernels), x, y, width, height)
                             : global_score(x, y);
    if (!std::isfinite(score)) return 0.0;
    return std::clamp(score, 0.0, 1.0);
}

Expected<double> ssim_rgba(ByteView baseline, ByteView current, std::uint64_t width, std::uint64_t height) {
    if (auto ok = check_rgba(baseline.size(), width, height); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_rgba(current.size(), width, height); !ok) return std::unexpected(std::move(ok.error()));
    const Plane x = rgba_to_luma(baseline);
    const Plane y = rgba_to_luma(current);
    return ssim_luma(x, y, width, height);
}

}  // namespace korvendi
