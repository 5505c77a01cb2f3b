/*
 * Checks the engine's SSIM against a plain reference written here from the formulas. That
 * reference takes luma as 0.299/0.587/0.114 weights of RGB and a mirrored box mean through a
 * summed-area table. With both sides at least 11 it averages a per-pixel SSIM over 11x11 windows,
 * and otherwise it computes one global SSIM. Most comparisons are bit-for-bit, so the reference's
 * order of floating-point operations is what the engine must keep. The other tests pin the order
 * of input checks, the empty canvas, clamping into [0,1], symmetry, vector kernels against scalar,
 * and misuse throwing InternalFault.
 */
#include "engine/ssim.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/fault.hpp"

using namespace korvendi;

namespace {

// ---- A straightforward reference, plain loops over the formulas ------------

std::vector<double> ref_luma(const ByteBuffer& rgba) {
    std::vector<double> out;
    for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
        const double r = rgba[i], g = rgba[i + 1], b = rgba[i + 2];
        // Only whole 4-byte pixels are read, and alpha is ignored. The grouping (r+g)+b is kept
        // because results are compared by bits.
        out.push_back((r * 0.299 + g * 0.587) + b * 0.114);
    }
    return out;
}

// Reflects without repeating the edge: -1 maps to 1, and n maps to n-2. One reflection is only
// correct for t from -(n-1) to 2n-2.
long ref_mirror(long t, long n) {
    if (t < 0) return -t;
    if (t >= n) return 2 * n - 2 - t;
    return t;
}

// Pads each side by k/2 with mirrored values, builds a summed-area table, and takes each mean as a
// four-corner difference over k*k. For even k the window is off-centre: k = 4 covers offsets -2 to
// 1.
std::vector<double> ref_box_mean(const std::vector<double>& plane, long w, long h, long k) {
    const long p = k / 2, pw = w + 2 * p, ph = h + 2 * p;
    std::vector<std::vector<double>> padded(ph, std::vector<double>(pw));
    for (long i = 0; i < ph; ++i)
        for (long j = 0; j < pw; ++j) padded[i][j] = plane[ref_mirror(i - p, h) * w + ref_mirror(j - p, w)];
    std::vector<std::vector<double>> s(ph + 1, std::vector<double>(pw + 1, 0.0));
    // s[i+1][j+1] is the sum of padded rows 0..i and columns 0..j. It is built from a running row
    // sum plus the cell above, and this order fixes the rounding.
    for (long i = 0; i < ph; ++i) {
        double r = 0.0;
        for (long j = 0; j < pw; ++j) {
            r = r + padded[i][j];
            s[i + 1][j + 1] = s[i][j + 1] + r;
        }
    }
    std::vector<double> out(w * h);
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x)
            out[y * w + x] = (((s[y + k][x + k] - s[y][x + k]) - s[y + k][x]) + s[y][x]) / double(k * k);
    return out;
}

double ref_ssim(const ByteBuffer& a, const ByteBuffer& b, long w, long h) {
    // These are the two stabilising constants: c1 is added to the mean term and c2 to the variance
    // term of each SSIM ratio.
    const double c1 = 6.5025, c2 = 58.5225;
    const auto x = ref_luma(a), y = ref_luma(b);
    const long n = w * h;
    // An empty canvas returns 1 before any division by n.
    if (n == 0) return 1.0;
    double score;
    // Windows are used only when both sides reach 11. Otherwise one global SSIM is taken over the
    // whole canvas.
    if (w >= 11 && h >= 11) {
        std::vector<double> xx(n), yy(n), xy(n);
        for (long i = 0; i < n; ++i) {
            xx[i] = x[i] * x[i];
            yy[i] = y[i] * y[i];
            xy[i] = x[i] * y[i];
        }
        const auto mux = ref_box_mean(x, w, h, 11), muy = ref_box_mean(y, w, h, 11);
        const auto exx = ref_box_mean(xx, w, h, 11), eyy = ref_box_mean(yy, w, h, 11),
                   exy = ref_box_mean(xy, w, h, 11);
        double total = 0.0;
        for (long i = 0; i < n; ++i) {
            const double mx = mux[i], my = muy[i];
            // Variance and covariance are taken as E[xy] minus the product of means, so rounding
            // can make them slightly negative.
            const double vx = exx[i] - mx * mx, vy = eyy[i] - my * my, cxy = exy[i] - mx * my;
            const double den = ((mx * mx + my * my) + c1) * ((vx + vy) + c2);
            // A zero denominator scores 1 for that pixel instead of dividing.
            total += den == 0.0 ? 1.0 : ((2 * mx * my + c1) * (2 * cxy + c2)) / den;
        }
        score = total / double(n);
    } else {
        // The global path takes the means first, then centred sums divided by n, which gives
        // population variance.
        double sx = 0, sy = 0;
        for (long i = 0; i < n; ++i) sx += x[i];
        for (long i = 0; i < n; ++i) sy += y[i];
        const double mx = sx / n, my = sy / n;
        double sxx = 0, syy = 0, sxy = 0;
        for (long i = 0; i < n; ++i) {
            sxx += (x[i] - mx) * (x[i] - mx);
            syy += (y[i] - my) * (y[i] - my);
            sxy += (x[i] - mx) * (y[i] - my);
        }
        const double vx = sxx / n, vy = syy / n, cxy = sxy / n;
        const double den = ((mx * mx + my * my) + c1) * ((vx + vy) + c2);
        score = den == 0.0 ? 1.0 : ((2 * mx * my + c1) * (2 * cxy + c2)) / den;
    }
    // A NaN or infinite score becomes 0, and any other score is clamped into [0, 1].
    if (!std::isfinite(score)) return 0.0;
    return score < 0.0 ? 0.0 : score > 1.0 ? 1.0 : score;
}

// ---- Fixtures ---------------------------------------------------------------

ByteBuffer solid(std::uint64_t w, std::uint64_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint8_t a = 255) {
    ByteBuffer out;
    for (std::uint64_t i = 0; i < w * h; ++i) out.insert(out.end(), {r, g, b, a});
    return out;
}

ByteBuffer random_rgba(std::uint64_t w, std::uint64_t h, std::mt19937& rng) {
    ByteBuffer out(w * h * 4);
    for (auto& v : out) v = static_cast<std::uint8_t>(rng());
    return out;
}

// A noisy copy: each pixel nudged so the pair is similar but not identical.
ByteBuffer perturbed(const ByteBuffer& src, std::mt19937& rng, int amount) {
    ByteBuffer out = src;
    // Every byte, alpha included, moves by up to ±amount and is clamped to 0..255. With amount 255
    // a byte can land anywhere.
    std::uniform_int_distribution<int> d(-amount, amount);
    for (auto& v : out) v = static_cast<std::uint8_t>(std::clamp(int(v) + d(rng), 0, 255));
    return out;
}

// A refusal fails the calling test, and the returned -1 makes the later comparison fail too.
double score(const ByteBuffer& a, const ByteBuffer& b, std::uint64_t w, std::uint64_t h) {
    auto s = ssim_rgba(view_of(a), view_of(b), w, h);
    EXPECT_TRUE(s.has_value());
    return s.value_or(-1.0);
}

// Compares doubles by bit pattern, so 0.0 against -0.0 and NaN against NaN count as different.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

}  // namespace

// 2^31 * 2^31 * 4 bytes is 2^64, which overflows 64 bits. That overflow is reported before either
// buffer length is checked.
TEST(Ssim, ValidationOrder) {
    const ByteBuffer four = solid(1, 1, 0, 0, 0);
    const ByteBuffer empty;
    // Overflow first, whatever the lengths.
    auto e = ssim_rgba(view_of(four), view_of(four), std::uint64_t{1} << 31, std::uint64_t{1} << 31);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), ImageOpError::rgba_overflow());
    e = ssim_rgba(view_of(four), view_of(four), ~std::uint64_t{0}, 2);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ImageOpErrorKind::RgbaOverflow);
    // Wrong baseline reported even when the current image is also wrong.
    e = ssim_rgba(view_of(empty), ByteView(four.data(), 3), 1, 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), ImageOpError::invalid_rgba_length(4, 0, 1, 1));
    e = ssim_rgba(view_of(four), ByteView(four.data(), 3), 1, 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), ImageOpError::invalid_rgba_length(4, 3, 1, 1));
}

TEST(Ssim, EmptyCanvasScoresOne) {
    const ByteBuffer empty;
    // Zero area scores 1 even when the other side is 50.
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0, 50}, {50, 0}})
        EXPECT_EQ(score(empty, empty, w, h), 1.0) << w << "x" << h;
}

TEST(Ssim, BlackAgainstWhite) {
    const double c1 = 6.5025;
    // Means 0 and 255 with zero variances and zero covariance give (c1*c2)/((255²+c1)*c2), which
    // reduces to c1/(255²+c1).
    const double expected = c1 / (255.0 * 255.0 + c1);
    const ByteBuffer black1 = solid(1, 1, 0, 0, 0), white1 = solid(1, 1, 255, 255, 255);
    EXPECT_EQ(rgba_to_luma(view_of(black1))[0], 0.0);
    EXPECT_EQ(rgba_to_luma(view_of(white1))[0], 255.0);
    EXPECT_EQ(score(black1, white1, 1, 1), expected);
    // The smallest windowed canvas: every pixel has the 1x1 value, the mean
    // of 121 of them only differs in the last bits.
    const ByteBuffer black = solid(11, 11, 0, 0, 0), white = solid(11, 11, 255, 255, 255);
    // The box mean of 121 equal values need not return 255 exactly, hence the tolerance here and
    // the exact match with the reference.
    EXPECT_NEAR(score(black, white, 11, 11), expected, 1e-15);
    EXPECT_EQ(score(black, white, 11, 11), ref_ssim(black, white, 11, 11));
}

TEST(Ssim, IdenticalImagesScoreExactlyOne) {
    std::mt19937 rng(7);
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {10, 100}, {100, 10}, {11, 11},
                        {37, 23}, {64, 65}}) {
        const ByteBuffer a = random_rgba(w, h, rng);
        EXPECT_EQ(score(a, a, w, h), 1.0) << w << "x" << h;
        // Alpha is not part of luma.
        ByteBuffer b = a;
        for (std::size_t i = 3; i < b.size(); i += 4) b[i] = static_cast<std::uint8_t>(rng());
        // The second image keeps the RGB bytes and randomises only alpha, so the score must stay
        // exactly 1.
        EXPECT_EQ(score(a, b, w, h), 1.0) << w << "x" << h;
    }
}

TEST(Ssim, SymmetricBitForBit) {
    std::mt19937 rng(11);
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{7, 3}, {10, 100}, {100, 10}, {40, 31}}) {
        const ByteBuffer a = random_rgba(w, h, rng), b = perturbed(a, rng, 40);
        // Bit equality under swapped arguments means the engine's arithmetic is symmetric in
        // rounding, not just in the algebra.
        EXPECT_EQ(bits(score(a, b, w, h)), bits(score(b, a, w, h))) << w << "x" << h;
    }
}

TEST(Ssim, AntiCorrelatedContentClampsToZero) {
    ByteBuffer a = solid(2, 1, 0, 0, 0), b = solid(2, 1, 255, 255, 255);
    for (int c = 0; c < 3; ++c) {
        a[4 + c] = 255;
        b[4 + c] = 0;
    }
    // Luma is 0,255 against 255,0, so both means are 127.5 and the covariance is -127.5². The
    // numerator's second factor, -2*127.5² + c2, is negative, so the score clamps to 0.
    EXPECT_EQ(score(a, b, 2, 1), 0.0);
    // Windowed: a checkerboard against its inverse.
    ByteBuffer x = solid(16, 16, 0, 0, 0), y = solid(16, 16, 0, 0, 0);
    for (std::size_t i = 0; i < 256; ++i) {
        // (column + row) parity makes a checkerboard. y is its inverse, so local covariance is
        // negative and the average falls below 0.
        const std::uint8_t v = ((i % 16 + i / 16) % 2) ? 255 : 0;
        for (int c = 0; c < 3; ++c) {
            x[i * 4 + c] = v;
            y[i * 4 + c] = 255 - v;
        }
    }
    EXPECT_EQ(score(x, y, 16, 16), 0.0);
}

TEST(Ssim, MatchesReferenceBitForBit) {
    // Global path (a side below 11), windowed path at and above the window,
    // odd sizes, sizes that are not multiples of the vector or row-block width.
    std::mt19937 rng(2024);
    const std::pair<std::uint64_t, std::uint64_t> sizes[] = {
        {1, 1}, {2, 1}, {10, 100}, {100, 10}, {10, 10}, {11, 11}, {12, 11}, {11, 13},
        {17, 29}, {33, 8}, {64, 48}, {97, 61},
        // Several bands of rows: ragged last band, exact multiple, tall and narrow.
        {2049, 37}, {4096, 24}, {11, 3500},
    };
    for (auto [w, h] : sizes) {
        // Perturbation amounts 3, 60 and 255 run from near-identical images to unrelated ones.
        for (int amount : {3, 60, 255}) {
            const ByteBuffer a = random_rgba(w, h, rng), b = perturbed(a, rng, amount);
            const double expected = ref_ssim(a, b, long(w), long(h));
            EXPECT_EQ(bits(score(a, b, w, h)), bits(expected)) << w << "x" << h << " amount " << amount;
            const Plane x = rgba_to_luma(view_of(a)), y = rgba_to_luma(view_of(b));
            // The luma-plane entry point must give the same bits as the RGBA one.
            EXPECT_EQ(bits(ssim_luma(x, y, w, h)), bits(expected)) << w << "x" << h << " amount " << amount;
        }
    }
}

TEST(Ssim, BoxMeanMatchesReferenceAndMirrorsWithoutRepeatingTheEdge) {
    std::mt19937 rng(5);
    // 6x6 with k = 11 is the smallest plane that one reflection covers for p = 5. k = 1 needs no
    // padding, and 12x10 with k = 4 checks an even window.
    for (auto [w, h, k] : {std::tuple<long, long, long>{11, 11, 11}, {6, 6, 11}, {13, 9, 3}, {30, 17, 11},
                           {5, 4, 1}, {12, 10, 4}, {3000, 40, 11}}) {
        std::vector<double> plane(w * h);
        for (auto& v : plane) v = std::uniform_real_distribution<double>(0, 65025)(rng);
        const auto expected = ref_box_mean(plane, w, h, k);
        const Plane got = box_mean(plane, w, h, k);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(bits(got[i]), bits(expected[i])) << w << "x" << h << " k " << k << " at " << i;
    }
    // A plane that is zero except for one column: window 3 around column 0
    // reads columns 1, 0, 1, so the column-1 value counts twice, never the
    // edge column itself twice.
    const long w = 6, h = 4;
    std::vector<double> plane(w * h, 0.0);
    for (long y = 0; y < h; ++y) plane[y * w + 1] = 9.0;
    Plane m = box_mean(plane, w, h, 3);
    // At (0,0), rows -1,0,1 read 1,0,1 and columns -1,0,1 read 1,0,1. Column 1 is counted twice in
    // each of 3 rows: 2*3*9 = 54, and 54/9 = 6.
    EXPECT_EQ(m[0], (9.0 * 2 * 3) / 9.0);          // column -1 reads column 1
    // Columns 4, 5 and 4 are read, and all of them are zero.
    EXPECT_EQ(m[w - 1], 0.0);                      // column w reads w - 2 = 4 (zero)
    for (long y = 0; y < h; ++y) plane[y * w + 1] = 0.0;
    for (long y = 0; y < h; ++y) plane[y * w + (w - 2)] = 9.0;
    m = box_mean(plane, w, h, 3);
    EXPECT_EQ(m[w - 1], (9.0 * 2 * 3) / 9.0);
    EXPECT_EQ(m[0], 0.0);
    // Rows: only row 1 set; row -1 reads row 1.
    std::vector<double> rows(w * h, 0.0);
    for (long x = 0; x < w; ++x) rows[1 * w + x] = 9.0;
    m = box_mean(rows, w, h, 3);
    // Row 1 is read twice, for each of 3 columns: 54/9 = 6.
    EXPECT_EQ(m[0 * w + 2], (9.0 * 2 * 3) / 9.0);
    EXPECT_EQ(m[(h - 1) * w + 2], 0.0);  // row h reads h - 2 = 2 (zero)
}

TEST(Ssim, SecondMomentsAreBoxMeansOfProducts) {
    std::mt19937 rng(3);
    const long w = 23, h = 14;
    std::vector<double> x(w * h), y(w * h), xx(w * h), yy(w * h), xy(w * h);
    for (long i = 0; i < w * h; ++i) {
        x[i] = std::uniform_real_distribution<double>(0, 255)(rng);
        y[i] = std::uniform_real_distribution<double>(0, 255)(rng);
        xx[i] = x[i] * x[i];
        yy[i] = y[i] * y[i];
        xy[i] = x[i] * y[i];
    }
    // Each moment must be the box mean of the product plane, formed before averaging, bit for bit.
    const SecondMoments m = ssim_second_moments(x, y, w, h);
    const auto exx = ref_box_mean(xx, w, h, 11), eyy = ref_box_mean(yy, w, h, 11), exy = ref_box_mean(xy, w, h, 11);
    for (long i = 0; i < w * h; ++i) {
        ASSERT_EQ(bits(m.exx[i]), bits(exx[i])) << i;
        ASSERT_EQ(bits(m.eyy[i]), bits(eyy[i])) << i;
        ASSERT_EQ(bits(m.exy[i]), bits(exy[i])) << i;
    }
}

TEST(Ssim, VectorKernelsMatchScalar) {
    std::mt19937 rng(99);
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{11, 11}, {13, 27}, {67, 45}, {130, 20}}) {
        const ByteBuffer a = random_rgba(w, h, rng), b = perturbed(a, rng, 50);
        const Plane x = rgba_to_luma(view_of(a)), y = rgba_to_luma(view_of(b));
        const double scalar = ssim_luma(x, y, w, h, SsimKernels::scalar);
        const Plane scalar_mean = box_mean(x, w, h, 11, SsimKernels::scalar);
        for (SsimKernels k : {SsimKernels::sse2, SsimKernels::avx2, SsimKernels::best}) {
            // Kernels the CPU lacks are skipped, so on such machines only scalar is exercised.
            if (!ssim_kernels_supported(k)) continue;
            EXPECT_EQ(bits(ssim_luma(x, y, w, h, k)), bits(scalar)) << w << "x" << h;
            const Plane mean = box_mean(x, w, h, 11, k);
            for (std::size_t i = 0; i < mean.size(); ++i) ASSERT_EQ(bits(mean[i]), bits(scalar_mean[i])) << i;
        }
    }
}

TEST(Ssim, NonFiniteScoresBecomeZero) {
    std::vector<double> x(4, 1.0), y(4, 1.0);
    x[2] = std::nan("");
    // One NaN luma value makes the 2x2 global score NaN, which becomes 0.
    EXPECT_EQ(ssim_luma(x, y, 2, 2), 0.0);
    std::vector<double> big(121, 1e300), small(121, 0.0);
    big[60] = std::numeric_limits<double>::infinity();
    // 11x11 takes the windowed path, where the infinity makes the score non-finite, so it becomes
    // 0.
    EXPECT_EQ(ssim_luma(big, small, 11, 11), 0.0);
}

TEST(Ssim, MisuseIsAnInternalFault) {
    std::vector<double> x(10, 0.0);
    // 10 values cannot fill a 4x4 plane, which needs 16.
    EXPECT_THROW(ssim_luma(x, x, 4, 4), InternalFault);
    // With k = 11, p = 5 exceeds w-1 = 4, which one reflection can reach.
    EXPECT_THROW(box_mean(x, 5, 2, 11), InternalFault);  // window wider than one reflection covers
    EXPECT_THROW(box_mean(x, 5, 2, 0), InternalFault);
    // A row table that does not hold one row per canvas row.
    const std::vector<std::uint8_t> rgba(12 * 4, 7);
    // Two row pointers are given for a height of 3.
    const std::vector<const std::uint8_t*> table(2, rgba.data());
    const RgbaRows whole = RgbaRows::contiguous(ByteView(rgba), 12);
    EXPECT_THROW(ssim_rgba_rows(whole, RgbaRows::of_table(table), 12, 3), InternalFault);
    // A default RgbaRows holds no rows, although height 1 needs one.
    EXPECT_THROW(ssim_rgba_rows(RgbaRows{}, whole, 12, 1), InternalFault);
}
