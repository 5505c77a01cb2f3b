/*
 * Checks the pixel-diff engine from its smallest parts up to its three drivers. Low-level tests
 * pin color_delta, the offset-dependent blend background, grey_fade, the sibling and anti-aliasing
 * tests and the word kernels to exact values, or to plain scans written here. Driver tests then
 * check how diff_image_rgba, diff_mask_rgba and diff_count_rgba classify pixels, the order in
 * which they validate arguments, and how they honour caps. The Image helper builds the RGBA
 * buffers that every test passes to the engine through view(). A row-by-row Reference built from
 * the kernels alone is the yardstick for large canvases on both the sequential and the parallel
 * paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/fault.hpp"
#include "engine/pixel_diff/diff.hpp"
#include "engine/pixel_diff/pixel_rule.hpp"

using namespace korvendi;

namespace {

using Px = std::array<std::uint8_t, 4>;

// Opaque extremes. kWhite is also Image's default fill, so in most tests the unchanged pixels are
// white.
constexpr Px kWhite{255, 255, 255, 255};
constexpr Px kBlack{0, 0, 0, 255};

// Opaque grey with equal channels. KnownValues expects grey_fade at alpha 1.0 to return c
// unchanged for such a pixel.
Px grey(std::uint8_t c) { return {c, c, c, 255}; }

// A small RGBA image built pixel by pixel.
struct Image {
    // Sizes in pixels. bytes holds width * height * 4 bytes, row-major, four channel bytes per
    // pixel.
    std::uint64_t width = 0, height = 0;
    ByteBuffer bytes;

    Image(std::uint64_t w, std::uint64_t h, Px fill = kWhite) : width(w), height(h) {
        // One 4-byte copy of fill per pixel. A zero width or height leaves bytes empty.
        bytes.resize(w * h * 4);
        for (std::uint64_t i = 0; i < w * h; ++i) std::memcpy(bytes.data() + i * 4, fill.data(), 4);
    }
    // No bounds check, so x and y must lie inside the image. Pixel (2, 1) of a 5-wide image starts
    // at byte (1 * 5 + 2) * 4 = 28.
    void set(std::uint64_t x, std::uint64_t y, Px p) { std::memcpy(bytes.data() + (y * width + x) * 4, p.data(), 4); }
    Px at(std::uint64_t x, std::uint64_t y) const {
        Px p;
        std::memcpy(p.data(), bytes.data() + (y * width + x) * 4, 4);
        return p;
    }
    ByteView view() const { return view_of(bytes); }
};

// Only threshold and include_aa are set. Colours and alpha keep the defaults of PixelDiffOptions,
// which several tests compare against, such as zero.aa_color.
PixelDiffOptions opts(double threshold, bool include_aa = false) {
    PixelDiffOptions o;
    o.threshold = threshold;
    o.include_aa = include_aa;
    return o;
}

// Passes a's sizes for both images and unwraps the result with value(), so an error result fails
// the calling test. Without a cap the full count comes back.
std::uint64_t count(const Image& a, const Image& b, const PixelDiffOptions& o,
                    std::optional<std::uint64_t> cap = std::nullopt) {
    return diff_count_rgba(a.view(), b.view(), a.width, a.height, o, cap).value().diff_count;
}

// Uses the DiffImage's own width for the row stride, not that of either input.
Px diff_pixel(const DiffImage& d, std::uint64_t x, std::uint64_t y) {
    Px p;
    std::memcpy(p.data(), d.rgba.data() + (y * d.width + x) * 4, 4);
    return p;
}

// The tests expect painted diff pixels to carry alpha 255.
Px opaque(Rgb c) { return {c[0], c[1], c[2], 255}; }

}  // namespace

// ---------------------------------------------------------------------------
// Colour delta and its background

TEST(ColorDelta, BackgroundFollowsTheByteOffset) {
    // Expected background for the pixel at byte offset 4 * i. It depends on the offset alone, so
    // one translucent colour can blend differently at different positions.
    const Rgb expected[8] = {{48, 48, 48},  {48, 48, 207}, {48, 48, 207}, {48, 207, 48},
                             {48, 207, 48}, {48, 48, 207}, {48, 48, 207}, {48, 207, 48}};
    for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(blend_background(4 * i), expected[i]) << "pixel " << i;
    EXPECT_EQ(blend_background(1)[0], 207);  // odd offsets only arise between pixels of one image
}

TEST(ColorDelta, WhiteAgainstBlackIsSignedByBrightness) {
    const Px w = kWhite, b = kBlack;
    const ByteView wv(w.data(), 4), bv(b.data(), 4);
    // With the last argument false the full delta comes back. White as the first pixel and black
    // as the second gives a negative value, and swapping them only flips the sign.
    const double d = color_delta(wv, bv, 0, 0, false);
    EXPECT_NEAR(d, -32857.13, 0.01);
    EXPECT_NEAR(color_delta(bv, wv, 0, 0, false), 32857.13, 0.01);
    EXPECT_GT(color_delta(wv, bv, 0, 0, true), 254.99);  // brightness: baseline brighter
    EXPECT_LT(color_delta(bv, wv, 0, 0, true), -254.99);
}

TEST(ColorDelta, ExactValuesOfColouredAndBlendedPairs) {
    // Worked out by hand from the formula, in 64-bit floats. White against
    // black leaves I and Q at about 0; these pairs weigh every coefficient,
    // and the translucent ones the background of their offset.
    struct Case {
        Px p1, p2;
        std::uint64_t k;
        double delta, brightness;
    };
    // Expected values are hexadecimal float literals, so EXPECT_EQ can demand bit-exact results
    // rather than a tolerance. k is the byte offset of the pixel in both buffers; the translucent
    // cases use offsets 12, 8, 4 and 20 so that different backgrounds take part.
    const Case cases[] = {
        {{255, 0, 0, 255}, {0, 255, 0, 255}, 0, 0x1.7bab8087fbad2p+14, -0x1.257b50e6a260ep+6},
        {{0, 0, 255, 255}, {255, 255, 0, 255}, 0, 0x1.fc0ba106b95dcp+14, -0x1.893a66c2acb85p+7},
        {{10, 200, 30, 255}, {12, 190, 60, 255}, 0, -0x1.bb5abc649a0c9p+5, 0x1.d57edf84098f8p+0},
        {{200, 100, 50, 128}, {20, 40, 250, 255}, 12, -0x1.d4d924e70ac21p+12, 0x1.2a7d399ff89d3p+6},
        {{200, 100, 50, 128}, {20, 40, 250, 255}, 8, -0x1.afb0079acfa37p+11, 0x1.29dfec73f7e54p+5},
        {{0, 0, 0, 0}, {255, 255, 255, 255}, 4, 0x1.2d239440512c5p+14, -0x1.79983b4f61673p+7},
        {{90, 90, 200, 60}, {90, 90, 200, 61}, 20, 0x1.8d97328034514p-7, -0x1.2443bea77be64p-3},
    };
    for (const Case& c : cases) {
        // The zero bytes before offset k only place the pixel at offset k, which chooses its
        // background; color_delta reads the pixel at the offsets it is given.
        ByteBuffer a(c.k + 4, 0), b(c.k + 4, 0);
        std::memcpy(a.data() + c.k, c.p1.data(), 4);
        std::memcpy(b.data() + c.k, c.p2.data(), 4);
        // Both buffers use the same offset here, so each pixel is blended against the same
        // background.
        EXPECT_EQ(color_delta(view_of(a), view_of(b), c.k, c.k, false), c.delta) << "offset " << c.k;
        EXPECT_EQ(color_delta(view_of(a), view_of(b), c.k, c.k, true), c.brightness) << "offset " << c.k;
    }
}

TEST(ColorDelta, BlendedPixelsThatMeetGiveZero) {
    // Two transparent pixels blend to the background whatever their colour.
    const Px t1{10, 20, 30, 0}, t2{200, 100, 0, 0};
    EXPECT_EQ(color_delta(ByteView(t1.data(), 4), ByteView(t2.data(), 4), 0, 0, false), 0.0);
    // Opaque (48, 48, 48) sits exactly on the background of offset 0.
    const Px g = grey(48), t{0, 0, 0, 0};
    EXPECT_EQ(color_delta(ByteView(g.data(), 4), ByteView(t.data(), 4), 0, 0, false), 0.0);
    // At offset 12 the green background is 207, so the same pair differs.
    ByteBuffer g4(16), t4(16, 0);
    for (int i = 0; i < 4; ++i) std::memcpy(g4.data() + 4 * i, g.data(), 4);
    EXPECT_NE(color_delta(view_of(g4), view_of(t4), 12, 12, false), 0.0);
}

// 200,000 random pairs at random pixel offsets must stay below 35215. reference() scales that
// bound by threshold squared, so a threshold of 1.0 gives a limit that no delta reaches.
TEST(ColorDelta, MagnitudeStaysBelowThresholdOne) {
    std::mt19937_64 rng(7);
    std::vector<Px> extremes;
    for (int v : {0, 255})
        for (int a : {0, 1, 254, 255}) extremes.push_back({std::uint8_t(v), std::uint8_t(255 - v), std::uint8_t(v), std::uint8_t(a)});
    ByteBuffer p1(4), p2(4);
    for (int n = 0; n < 200000; ++n) {
        for (auto* p : {&p1, &p2})
            for (auto& c : *p) c = static_cast<std::uint8_t>(rng());
        // Offsets are multiples of 4 from 0 to 252, covering many background positions.
        const std::uint64_t k = 4 * (rng() % 64);
        ByteBuffer a(k + 4), b(k + 4);
        std::memcpy(a.data() + k, p1.data(), 4);
        std::memcpy(b.data() + k, p2.data(), 4);
        // ASSERT stops at the first failure instead of reporting up to 200,000 of them.
        ASSERT_LT(std::fabs(color_delta(view_of(a), view_of(b), k, k, false)), 35215.0);
    }
}

// Out-of-range offsets throw InternalFault rather than returning an error result.
TEST(ColorDelta, OffsetsOutsideTheBufferAreFaults) {
    ByteBuffer a(8, 0), b(8, 0);
    // Offset 8 lies past the end of an 8-byte buffer.
    EXPECT_THROW(color_delta(view_of(a), view_of(b), 8, 0, false), InternalFault);
    // Offset 6 leaves only two bytes, too few for a whole pixel.
    EXPECT_THROW(color_delta(view_of(a), view_of(b), 0, 6, false), InternalFault);
}

// ---------------------------------------------------------------------------
// Grey fade

TEST(GreyFade, KnownValues) {
    // Black at alpha 0.1 becomes 229 while white stays 255. At alpha 1.0 pure red becomes 76, and
    // a grey keeps its value.
    EXPECT_EQ(grey_fade(0, 0, 0, 255, 0.1), 229);
    EXPECT_EQ(grey_fade(255, 255, 255, 255, 0.1), 255);
    EXPECT_EQ(grey_fade(255, 0, 0, 255, 0.1), 237);
    EXPECT_EQ(grey_fade(255, 0, 0, 255, 1.0), 76);
    for (int c = 0; c < 256; ++c) {
        const auto v = static_cast<std::uint8_t>(c);
        EXPECT_EQ(grey_fade(v, v, v, 255, 1.0), c);
        // A pixel with alpha 0 fades to 255 whatever its colour and whatever the fade strength.
        EXPECT_EQ(grey_fade(v, 0, 255 - v, 0, 0.7), 255);    // transparent
        // A fade strength of 0.0 gives 255 for every pixel alpha checked, 0 to 255.
        EXPECT_EQ(grey_fade(v, 0, 255 - v, v, 0.0), 255);    // alpha 0
    }
}

// ---------------------------------------------------------------------------
// Siblings and anti-aliasing

TEST(Siblings, CountsEqualNeighboursWithBorderBonus) {
    // words are pixel words compared for exact equality. The cases show the rule: an interior
    // pixel needs three equal neighbours, while a pixel on any border starts with a bonus of one,
    // so two are enough.
    struct Case {
        std::uint64_t w, h, x, y;
        std::vector<std::uint32_t> words;
        bool expected;
    };
    const std::vector<Case> cases = {
        // Interior pixel (1,1) of 3x3: two equal neighbours are not enough, three are.
        {3, 3, 1, 1, {7, 7, 0, 1, 7, 2, 3, 4, 5}, false},
        {3, 3, 1, 1, {7, 7, 0, 1, 7, 2, 3, 7, 5}, true},
        // Border pixel (0,1): two equal neighbours suffice, one does not.
        {3, 3, 0, 1, {7, 9, 9, 7, 9, 9, 7, 9, 9}, true},
        {3, 3, 0, 1, {7, 9, 9, 7, 9, 9, 8, 9, 9}, false},
        // One pixel wide: only the pixels above and below are neighbours.
        {1, 3, 0, 1, {4, 4, 4}, true},
        {1, 3, 0, 1, {4, 4, 5}, false},
        {1, 3, 0, 0, {4, 4, 4}, false},
        // 1x1: no neighbours at all.
        {1, 1, 0, 0, {4}, false},
    };
    // The pixel words are given directly, so these cases test only the counting, with no colour
    // arithmetic involved.
    for (const auto& c : cases)
        EXPECT_EQ(has_many_siblings(c.words, c.x, c.y, c.w, c.h), c.expected)
            << c.w << "x" << c.h << " at " << c.x << "," << c.y;
}

namespace {
// A 5x5 edge: black columns 0-1, grey column 2, white columns 3-4. The grey
// centre pixel is a typical anti-aliased edge pixel.
Image edge_image() {
    // Starts white, so only columns 0 to 2 need writing.
    Image img(5, 5, kWhite);
    for (std::uint64_t y = 0; y < 5; ++y) {
        img.set(0, y, kBlack);
        img.set(1, y, kBlack);
        img.set(2, y, grey(128));
    }
    return img;
}

// Asks whether (x, y) of img is anti-aliased. Deltas come from img alone; other's words only enter
// the sibling checks of the darkest and brightest neighbour, as plain_antialiased spells out.
bool aa(const Image& img, const Image& other, std::uint64_t x, std::uint64_t y) {
    const PixelWords a = rgba_as_u32(img.view()), b = rgba_as_u32(other.view());
    return is_antialiased(img.view(), x, y, img.width, img.height, a.words, b.words);
}
}  // namespace

TEST(AntiAliasing, EdgePixelBetweenDarkAndBrightAreas) {
    const Image a = edge_image();
    Image b = a;
    b.set(2, 2, grey(100));
    // The grey centre has black neighbours on its left and white ones on its right. Each has
    // siblings in both images, and its two equal grey neighbours stay within the interior limit of
    // two.
    EXPECT_TRUE(aa(a, b, 2, 2));
    // Same change in a flat area: three equal neighbours rule it out.
    Image flat(5, 5, kWhite), flat2 = flat;
    // In the flat pair all eight neighbours of (2,2) in flat are equal to it, which gives three or
    // more zero deltas.
    flat2.set(2, 2, kBlack);
    EXPECT_FALSE(aa(flat, flat2, 2, 2));
    EXPECT_FALSE(aa(flat2, flat, 2, 2));  // every neighbour brighter: no darker one
    // 1x1 image: no neighbours, never anti-aliased.
    Image one(1, 1, kWhite), one2(1, 1, kBlack);
    // The one pixel has no neighbours, so no darker or brighter neighbour is ever found.
    EXPECT_FALSE(aa(one, one2, 0, 0));
}

TEST(AntiAliasing, ZeroDeltaNeighboursEndTheTest) {
    // Interior pixel with exactly two equal neighbours stays a candidate; a
    // third makes it solid.
    Image a = edge_image();
    Image b = a;
    b.set(2, 2, grey(100));
    // (1,3) is a neighbour of (2,2). With (2,1) and (2,3) it makes three zero-delta neighbours,
    // more than an interior pixel may have.
    a.set(1, 3, grey(128));  // third neighbour equal to the centre (with (2,1) and (2,3))
    EXPECT_FALSE(aa(a, b, 2, 2));
    // On the border two equal neighbours already suffice: top-row centre of the edge.
    const Image e = edge_image();
    Image e2 = e;
    e2.set(2, 0, grey(100));
    EXPECT_TRUE(aa(e, e2, 2, 0));  // border start 1, plus (2,1): 2, not above 2
    Image e3 = e;
    // (1,1) is the second neighbour of (2,0) equal to it. Together with the border bonus that
    // makes three, so the candidate is rejected.
    e3.set(1, 1, grey(128));  // second equal neighbour of (2,0)
    EXPECT_FALSE(aa(e3, e2, 2, 0));
}

TEST(AntiAliasing, FirstExtremeInColumnOrderWins) {
    // Centre (1,1) of a 4x4 image. Two equally bright white neighbours: (0,2)
    // comes first column by column and has siblings; (1,0) comes first row
    // by row and has none. The darkest neighbour (2,2) has no siblings.
    Image a(4, 4);
    const Px g60 = grey(60), g70 = grey(70), g80 = grey(80), g90 = grey(90), g100 = grey(100);
    a.set(0, 0, g60), a.set(1, 0, kWhite), a.set(2, 0, g80), a.set(3, 0, grey(40));
    a.set(0, 1, g70), a.set(1, 1, grey(128)), a.set(2, 1, g90), a.set(3, 1, grey(45));
    a.set(0, 2, kWhite), a.set(1, 2, g100), a.set(2, 2, kBlack), a.set(3, 2, grey(50));
    a.set(0, 3, kWhite), a.set(1, 3, kWhite), a.set(2, 3, grey(30)), a.set(3, 3, grey(55));
    Image b = a;
    b.set(1, 1, grey(200));
    // (0,2) is a border pixel whose equal neighbours (0,3) and (1,3) give the two it needs, in a
    // and in b alike.
    EXPECT_TRUE(aa(a, b, 1, 1));
    // Without the siblings of (0,2) nothing qualifies.
    Image c = a;
    // (0,3) is not a neighbour of (1,1), so the extremes stay the same; (0,2) just loses one of
    // its two siblings.
    c.set(0, 3, grey(20));
    Image c2 = c;
    c2.set(1, 1, grey(200));
    EXPECT_FALSE(aa(c, c2, 1, 1));
    // The siblings must be there in the other image too.
    Image d2 = b;
    // (0,2) still has both siblings in a, but in the other image only (0,3) is left.
    d2.set(1, 3, grey(21));
    EXPECT_FALSE(aa(a, d2, 1, 1));
}

namespace {
// The test as a plain scan, neighbour by neighbour, with color_delta.
bool plain_siblings(const std::vector<std::uint32_t>& w, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                    std::uint64_t height) {
    // Neighbour window clipped at the edges. When x is 0, x0 equals x, which the border test below
    // detects.
    const std::uint64_t x0 = x ? x - 1 : 0, x2 = std::min(x + 1, width - 1);
    const std::uint64_t y0 = y ? y - 1 : 0, y2 = std::min(y + 1, height - 1);
    // Starting at 1 on any border means a border pixel needs two equal neighbours and an interior
    // one three, because the check runs before the increment.
    int zeroes = (x == x0 || x == x2 || y == y0 || y == y2) ? 1 : 0;
    for (std::uint64_t nx = x0; nx <= x2; ++nx)
        for (std::uint64_t ny = y0; ny <= y2; ++ny) {
            if (nx == x && ny == y) continue;
            if (w[ny * width + nx] == w[y * width + x]) {
                if (zeroes > 1) return true;
                ++zeroes;
            }
        }
    return false;
}

// Columns form the outer loop and rows the inner one. Only a strictly lower or higher delta
// replaces an extreme, so on a tie the first neighbour in column order is kept.
bool plain_antialiased(const Image& img, const std::vector<std::uint32_t>& w, const std::vector<std::uint32_t>& o,
                       std::uint64_t x, std::uint64_t y) {
    const std::uint64_t width = img.width, height = img.height;
    const std::uint64_t x0 = x ? x - 1 : 0, x2 = std::min(x + 1, width - 1);
    const std::uint64_t y0 = y ? y - 1 : 0, y2 = std::min(y + 1, height - 1);
    int zeroes = (x == x0 || x == x2 || y == y0 || y == y2) ? 1 : 0;
    // Both extremes start at 0, so only strictly negative or strictly positive deltas register. A
    // neighbour with delta 0 counts as equal even when its word differs, as blended transparent
    // pixels do.
    double mn = 0, mx = 0;
    std::uint64_t mnx = 0, mny = 0, mxx = 0, mxy = 0;
    for (std::uint64_t nx = x0; nx <= x2; ++nx)
        for (std::uint64_t ny = y0; ny <= y2; ++ny) {
            if (nx == x && ny == y) continue;
            // Brightness-only delta with the centre first. A negative value means a brighter
            // neighbour, so mn tracks the brightest and mx the darkest.
            const double d = color_delta(img.view(), img.view(), 4 * (y * width + x), 4 * (ny * width + nx), true);
            if (d == 0) {
                // The border bonus also applies here: two zero-delta neighbours reject a border
                // pixel, three an interior one.
                if (++zeroes > 2) return false;
            } else if (d < mn) {
                mn = d, mnx = nx, mny = ny;
            } else if (d > mx) {
                mx = d, mxx = nx, mxy = ny;
            }
        }
    // A candidate needs at least one neighbour darker and one brighter than itself.
    if (mn == 0 || mx == 0) return false;
    // An extreme qualifies only if it has many siblings in both images, so one that is solid in
    // just one image does not count.
    return (plain_siblings(w, mnx, mny, width, height) && plain_siblings(o, mnx, mny, width, height)) ||
           (plain_siblings(w, mxx, mxy, width, height) && plain_siblings(o, mxx, mxy, width, height));
}
}  // namespace

TEST(AntiAliasing, AgreesWithAPlainScanEverywhere) {
    // Few colours, some translucent, so that equal and zero-delta neighbours,
    // ties and blended pixels are common.
    std::mt19937_64 rng(77);
    // Seven entries, including two transparent colours with different bytes and one translucent
    // red, so equal words, zero deltas and ties all occur often.
    const Px palette[] = {kWhite, kBlack, grey(128), grey(48), {0, 0, 0, 0}, {9, 9, 9, 0}, {200, 10, 10, 128}};
    std::uint64_t aa_seen = 0;
    // Sizes include one-pixel-wide and one-pixel-high canvases and 2x2, where every pixel lies on
    // a border.
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{9, 7}, {1, 6}, {6, 1}, {2, 2}, {31, 23}}) {
        for (int round = 0; round < 20; ++round) {
            Image a(w, h), b(w, h);
            for (std::uint64_t y = 0; y < h; ++y)
                for (std::uint64_t x = 0; x < w; ++x) {
                    a.set(x, y, palette[rng() % 7]);
                    // The pixel in b keeps a's value two times out of three.
                    b.set(x, y, rng() % 3 ? a.at(x, y) : palette[rng() % 7]);
                }
            const PixelWords wa = rgba_as_u32(a.view()), wb = rgba_as_u32(b.view());
            // Copies of the words, for the plain scans that take vectors.
            const std::vector<std::uint32_t> va(wa.words.begin(), wa.words.end()), vb(wb.words.begin(), wb.words.end());
            for (std::uint64_t y = 0; y < h; ++y)
                for (std::uint64_t x = 0; x < w; ++x) {
                    const bool expected = plain_antialiased(a, va, vb, x, y);
                    ASSERT_EQ(is_antialiased(a.view(), x, y, w, h, wa.words, wb.words), expected)
                        << w << "x" << h << " at " << x << "," << y;
                    ASSERT_EQ(has_many_siblings(wa.words, x, y, w, h), plain_siblings(va, x, y, w, h));
                    aa_seen += expected;
                }
        }
    }
    // Checks that the random fixtures did produce anti-aliased pixels, so that the agreement above
    // covers that case too.
    EXPECT_GT(aa_seen, 20u);
}

TEST(AntiAliasing, OutOfRangePixelIsAFault) {
    const Image a = edge_image();
    const PixelWords w = rgba_as_u32(a.view());
    // x = 5 is one past the last column of the 5-wide image.
    EXPECT_THROW(is_antialiased(a.view(), 5, 0, 5, 5, w.words, w.words), InternalFault);
    // Height 6 asks for 30 words where the image holds only 25.
    EXPECT_THROW(has_many_siblings(w.words, 0, 0, 5, 6), InternalFault);
}

// ---------------------------------------------------------------------------
// Drivers: classification results

TEST(Drivers, AntiAliasedPixelAtThresholdZero) {
    const Image a = edge_image();
    Image b = a;
    b.set(2, 2, grey(100));
    const PixelDiffOptions zero = opts(0.0);
    // At threshold 0 without include_aa, the diff image leaves the anti-aliased pixel uncounted
    // and paints it aa_color. The count and mask drivers compare words exactly and count it.
    auto img = diff_image_rgba(a.view(), b.view(), 5, 5, zero).value();
    EXPECT_EQ(img.diff_count, 0u);
    EXPECT_EQ(diff_pixel(img, 2, 2), opaque(zero.aa_color));
    EXPECT_EQ(count(a, b, zero), 1u);
    auto mask = diff_mask_rgba(a.view(), b.view(), 5, 5, zero).value();
    EXPECT_EQ(mask.diff_count, 1u);
    EXPECT_EQ(mask.mask[2 * 5 + 2], 1);

    // With include_aa, the pixel is counted and painted by every driver, at threshold 0 and at 0.1
    // alike.
    for (double t : {0.0, 0.1}) {
        const PixelDiffOptions with_aa = opts(t, true);
        auto img2 = diff_image_rgba(a.view(), b.view(), 5, 5, with_aa).value();
        EXPECT_EQ(img2.diff_count, 1u);
        // The current pixel is darker: diff_color (no alternative given).
        EXPECT_EQ(diff_pixel(img2, 2, 2), opaque(with_aa.diff_color));
        EXPECT_EQ(count(a, b, with_aa), 1u);
        EXPECT_EQ(diff_mask_rgba(a.view(), b.view(), 5, 5, with_aa).value().diff_count, 1u);
    }
    // Perceptual at 0.1: anti-aliased, so nothing counted anywhere.
    EXPECT_EQ(count(a, b, opts(0.1)), 0u);
    EXPECT_EQ(diff_mask_rgba(a.view(), b.view(), 5, 5, opts(0.1)).value().diff_count, 0u);
}

TEST(Drivers, TransparentPixelsWithDifferentColourBytes) {
    Image a(2, 2, kWhite), b = a;
    a.set(1, 0, {10, 20, 30, 0});
    b.set(1, 0, {200, 100, 0, 0});
    auto img = diff_image_rgba(a.view(), b.view(), 2, 2, opts(0.0)).value();
    // Both pixels are transparent, so their delta is 0. The diff image counts nothing and fades
    // the pixel to white.
    EXPECT_EQ(img.diff_count, 0u);
    EXPECT_EQ(diff_pixel(img, 1, 0), kWhite);
    // The exact paths compare whole words, and the colour bytes differ.
    EXPECT_EQ(count(a, b, opts(0.0)), 1u);
    auto mask = diff_mask_rgba(a.view(), b.view(), 2, 2, opts(0.0)).value();
    EXPECT_EQ(mask.diff_count, 1u);
    // Row-major index 1 is pixel (1, 0).
    EXPECT_EQ(mask.mask, (ByteBuffer{0, 1, 0, 0}));
    EXPECT_EQ(count(a, b, opts(0.1)), 0u);
    EXPECT_EQ(diff_mask_rgba(a.view(), b.view(), 2, 2, opts(0.1)).value().diff_count, 0u);
    // include_aa at threshold 0 is perceptual: delta 0 never counts.
    EXPECT_EQ(count(a, b, opts(0.0, true)), 0u);
}

TEST(Drivers, DiffColoursFollowTheDeltaSign) {
    Image a(3, 1, kWhite), b(3, 1, kWhite);
    // The baseline a is white and the current b black, so the pixel got darker.
    a.set(0, 0, kWhite), b.set(0, 0, kBlack);  // got darker: negative delta
    a.set(2, 0, kBlack), b.set(2, 0, kWhite);  // got brighter
    PixelDiffOptions o = opts(0.1);
    o.diff_color_alt = Rgb{0, 255, 0};
    // Darker pixels take diff_color_alt when it is set, brighter ones diff_color. Unchanged pixels
    // are faded.
    auto img = diff_image_rgba(a.view(), b.view(), 3, 1, o).value();
    EXPECT_EQ(img.diff_count, 2u);
    EXPECT_EQ(diff_pixel(img, 0, 0), opaque(*o.diff_color_alt));
    EXPECT_EQ(diff_pixel(img, 1, 0), kWhite);
    EXPECT_EQ(diff_pixel(img, 2, 0), opaque(o.diff_color));
    // With no alternative colour, darker pixels fall back to diff_color.
    o.diff_color_alt.reset();
    EXPECT_EQ(diff_pixel(diff_image_rgba(a.view(), b.view(), 3, 1, o).value(), 0, 0), opaque(o.diff_color));
}

TEST(Drivers, IdenticalAndThresholdOneGiveNothing) {
    std::mt19937 rng(3);
    Image a(37, 11), b(37, 11);
    for (auto& v : a.bytes) v = static_cast<std::uint8_t>(rng());
    for (auto& v : b.bytes) v = static_cast<std::uint8_t>(rng());
    ByteBuffer faded(a.bytes.size());
    // The expected fade of a at alpha 0.1. Comparing it with diff images built with the default
    // options only holds if that default fades the same way.
    grey_fade_span(a.bytes.data(), faded.data(), 37 * 11, 0.1);
    for (double t : {0.0, 0.1, 1.0}) {
        // Byte-identical buffers at every threshold.
        EXPECT_EQ(count(a, a, opts(t)), 0u);
        auto m = diff_mask_rgba(a.view(), a.view(), 37, 11, opts(t)).value();
        EXPECT_EQ(m.diff_count, 0u);
        EXPECT_EQ(m.mask, ByteBuffer(37 * 11, 0));
        auto d = diff_image_rgba(a.view(), a.view(), 37, 11, opts(t)).value();
        EXPECT_EQ(d.diff_count, 0u);
        EXPECT_EQ(d.rgba, faded);
    }
    // Threshold 1.0 on random, different buffers.
    EXPECT_EQ(count(a, b, opts(1.0)), 0u);
    EXPECT_EQ(count(a, b, opts(1.0, true)), 0u);
    auto d = diff_image_rgba(a.view(), b.view(), 37, 11, opts(1.0)).value();
    EXPECT_EQ(d.diff_count, 0u);
    EXPECT_EQ(d.rgba, faded);
}

TEST(Drivers, EmptyCanvas) {
    // A zero in either dimension with empty views succeeds: outputs are empty and the sizes are
    // echoed back.
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0, 7}, {9, 0}}) {
        auto d = diff_image_rgba({}, {}, w, h, opts(0.1)).value();
        EXPECT_TRUE(d.rgba.empty());
        EXPECT_EQ(d.diff_count, 0u);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        auto m = diff_mask_rgba({}, {}, w, h, opts(0.0)).value();
        EXPECT_TRUE(m.mask.empty());
        EXPECT_EQ(m.width, w);
        // Even with a cap of 5, the count is 0.
        auto c = diff_count_rgba({}, {}, w, h, opts(0.0), 5).value();
        EXPECT_EQ(c.diff_count, 0u);
        EXPECT_EQ(c.height, h);
    }
}

TEST(Drivers, ValidationOrder) {
    const ByteBuffer buf(16, 0), short_buf(12, 0);
    // 16 bytes fit a 2x2 image; 12 bytes are one pixel short.
    const ByteView four(buf), three(short_buf);
    const double nan = std::nan("");
    PixelDiffOptions bad_both = opts(nan);
    bad_both.alpha = 2.0;
    PixelDiffOptions bad_alpha = opts(0.1);
    bad_alpha.alpha = -0.5;
    PixelDiffOptions neg_zero = opts(-0.0);
    neg_zero.alpha = -0.0;

    struct Case {
        const char* name;
        PixelDiffOptions o;
        ByteView a, b;
        std::uint64_t w, h;
        ImageOpError expected;
    };
    const ImageOpError threshold = ImageOpError::argument("threshold must be in the range [0.0, 1.0]");
    const ImageOpError alpha = ImageOpError::argument("alpha must be in the range [0.0, 1.0]");
    // Each case breaks several rules, so the error reported shows which check runs first:
    // threshold, then alpha, then size overflow, then buffer lengths. 2^31 by 2^31 pixels times 4
    // bytes is 2^64, which does not fit in 64 bits.
    const std::vector<Case> cases = {
        {"nan threshold before alpha", bad_both, three, four, 1u << 31, 1u << 31, threshold},
        {"threshold above 1", opts(1.0000001), four, four, 2, 2, threshold},
        {"alpha before buffers", bad_alpha, three, four, 1u << 31, 1u << 31, alpha},
        {"overflow", opts(0.1), four, four, std::uint64_t{1} << 32, std::uint64_t{1} << 31,
         ImageOpError::rgba_overflow()},
        {"len1", opts(0.1), three, four, 2, 2, ImageOpError::invalid_rgba_length(16, 12, 2, 2)},
        {"len2", opts(0.1), four, three, 2, 2, ImageOpError::invalid_rgba_length(16, 12, 2, 2)},
        {"len2 against len1", opts(0.1), four, ByteView(buf.data(), 8), 4, 1,
         ImageOpError::invalid_rgba_length(16, 8, 4, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diff_image_rgba(c.a, c.b, c.w, c.h, c.o).error(), c.expected);
        EXPECT_EQ(diff_mask_rgba(c.a, c.b, c.w, c.h, c.o).error(), c.expected);
        EXPECT_EQ(diff_count_rgba(c.a, c.b, c.w, c.h, c.o, 3).error(), c.expected);
    }
    // -0.0 passes both range tests.
    EXPECT_TRUE(diff_count_rgba(four, four, 2, 2, neg_zero, std::nullopt).has_value());
    EXPECT_TRUE(diff_image_rgba(four, four, 2, 2, neg_zero).has_value());
}

// ---------------------------------------------------------------------------
// Capped counts (small images: sequential)

TEST(CappedCount, ExactStopsAtTheCap) {
    Image a(20, 20, kWhite), b = a;
    // Pixel i goes to (2i mod 20, 2i), ten distinct positions. Each grey(i) is near black and
    // differs from white.
    for (std::uint64_t i = 0; i < 10; ++i) b.set(i * 2 % 20, i * 2, grey(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(count(a, b, opts(0.0)), 10u);
    // In exact mode the count stops exactly at the cap, and a cap above the total returns the
    // total.
    EXPECT_EQ(count(a, b, opts(0.0), 3), 3u);
    EXPECT_EQ(count(a, b, opts(0.0), 10), 10u);
    EXPECT_EQ(count(a, b, opts(0.0), 20), 10u);
}

TEST(CappedCount, PerceptualStopsAfterTheRow) {
    Image a(10, 6, kWhite), b = a;
    for (std::uint64_t y = 0; y < 3; ++y)
        for (std::uint64_t x = 0; x < 10; x += 2) b.set(x, y, kBlack);
    EXPECT_EQ(count(a, b, opts(0.1)), 15u);
    // The perceptual count stops at the end of the row in which the cap is reached. With cap 7,
    // row 0 gives 5 and row 1 brings the total to 10, where it stops.
    EXPECT_EQ(count(a, b, opts(0.1), 7), 10u);
    EXPECT_EQ(count(a, b, opts(0.1), 5), 5u);
    EXPECT_EQ(count(a, b, opts(0.1), 16), 15u);
    // A cap of 0 returns 0 before any work is done.
    EXPECT_EQ(count(a, b, opts(0.1), 0), 0u);  // reached before any work
}

// ---------------------------------------------------------------------------
// Sequential and parallel paths

namespace {

// Screen-like content: flat blocks from a small palette (some of it
// translucent) with scattered noise, so that equal neighbours, blended
// pixels and anti-aliasing candidates all occur.
Image random_image(std::uint64_t w, std::uint64_t h, std::mt19937_64& rng) {
    // Seven entries, two of them translucent and one transparent, mixing flat areas with blending.
    const Px palette[] = {kWhite, kBlack, grey(128), {255, 0, 0, 255}, {0, 0, 255, 128}, {10, 200, 30, 0},
                          {90, 90, 200, 60}};
    Image img(w, h);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            // Blocks 7 pixels wide and 5 high share a palette entry. Pixel (15, 12) takes entry (2
            // * 3 + 2) % 7 = 1, black.
            Px p = palette[((x / 7) * 3 + (y / 5)) % 7];
            // One pixel in 8 takes a random palette entry, and one in 16 gets four random bytes.
            if (rng() % 8 == 0) p = palette[rng() % 7];
            if (rng() % 16 == 0)
                for (auto& c : p) c = static_cast<std::uint8_t>(rng());
            img.set(x, y, p);
        }
    return img;
}

Image perturb(const Image& src, std::mt19937_64& rng, int one_in) {
    Image out = src;
    for (std::uint64_t i = 0; i < src.width * src.height; ++i) {
        // Each pixel changes with probability 1 in one_in.
        if (rng() % one_in) continue;
        std::uint8_t* p = out.bytes.data() + i * 4;
        switch (rng() % 3) {
            // XOR with a value from 1 to 255, so the chosen channel always changes.
            case 0: p[rng() % 4] ^= static_cast<std::uint8_t>(1 + rng() % 255); break;
            case 1: p[3] = 0; break;
            default:  // copy of a neighbour, the typical one-pixel shift
                // The last pixel has no successor and stays as it is.
                if (i + 1 < src.width * src.height) std::memcpy(p, src.bytes.data() + (i + 1) * 4, 4);
        }
    }
    return out;
}

// The pair evaluated row by row with the kernels alone.
struct Reference {
    // rgba and the image count come from draw_diff_row; mask and the mask count from mask_row, or
    // from word comparison in exact mode.
    ByteBuffer rgba, mask;
    std::uint64_t image_count = 0, mask_count = 0;
};

Reference reference(const Image& a, const Image& b, const PixelDiffOptions& o) {
    Reference r;
    const std::uint64_t w = a.width, h = a.height;
    const PixelWords wa = rgba_as_u32(a.view()), wb = rgba_as_u32(b.view());
    // The per-pixel limit: threshold 0.1 gives 35215 * 0.1 * 0.1 = 352.15, and threshold 0 gives
    // 0.
    const double max_delta = (35215.0 * o.threshold) * o.threshold;
    r.rgba.resize(w * h * 4);
    r.mask.assign(w * h, 0);
    // Threshold 0 without include_aa is the exact mode, in which the mask is a plain comparison of
    // words, as the driver tests show.
    const bool exact = max_delta == 0.0 && !o.include_aa;
    for (std::uint64_t y = 0; y < h; ++y) {
        // Each call paints one row into its own slice of rgba and returns the number of pixels it
        // counted.
        r.image_count += draw_diff_row(y, std::span(r.rgba.data() + y * w * 4, w * 4), a.view(), b.view(),
                                       max_delta, o.alpha, w, h, wa.words, wb.words, o.include_aa, o.diff_color,
                                       o.aa_color, o.diff_color_alt);
        if (!exact) {
            r.mask_count += mask_row(y, std::span(r.mask.data() + y * w, w), a.view(), b.view(), max_delta,
                                     w, h, wa.words, wb.words, o.include_aa);
        }
    }
    // In exact mode every word that differs is marked, anti-aliased and zero-delta pixels
    // included.
    if (exact)
        for (std::uint64_t i = 0; i < w * h; ++i)
            if (wa.words[i] != wb.words[i]) r.mask[i] = 1, ++r.mask_count;
    return r;
}

void expect_matches_reference(const Image& a, const Image& b, const PixelDiffOptions& o) {
    SCOPED_TRACE(testing::Message() << a.width << "x" << a.height << " threshold " << o.threshold
                                    << " include_aa " << o.include_aa);
    const Reference r = reference(a, b, o);
    auto d = diff_image_rgba(a.view(), b.view(), a.width, a.height, o).value();
    EXPECT_EQ(d.diff_count, r.image_count);
    EXPECT_TRUE(d.rgba == r.rgba);
    auto m = diff_mask_rgba(a.view(), b.view(), a.width, a.height, o).value();
    EXPECT_EQ(m.diff_count, r.mask_count);
    EXPECT_TRUE(m.mask == r.mask);
    EXPECT_EQ(count(a, b, o), r.mask_count);
    // Outside exact mode the mask and the image must count the same pixels.
    if (o.threshold > 0.0 || o.include_aa) {
        EXPECT_EQ(r.mask_count, r.image_count);
    }
    // The kernels skip runs of equal words; pixel by pixel the rule agrees.
    {
        const PixelWords wa = rgba_as_u32(a.view()), wb = rgba_as_u32(b.view());
        const double max_delta = (35215.0 * o.threshold) * o.threshold;
        std::uint64_t counted = 0;
        for (std::uint64_t y = 0; y < a.height; ++y)
            for (std::uint64_t x = 0; x < a.width; ++x)
                counted += classify_pixel(a.view(), b.view(), x, y, a.width, a.height, wa.words, wb.words, max_delta,
                                          o.include_aa)
                               .kind == PixelClass::Counted;
        EXPECT_EQ(counted, r.image_count);
    }
    // A capped count is at least the cap (or the total when below it) and
    // never more than the total.
    for (std::uint64_t cap : {std::uint64_t{1}, r.mask_count / 2 + 1, r.mask_count, r.mask_count + 1}) {
        // When nothing differs, mask_count / 2 + 1 is 1 but mask_count itself is 0, which is
        // skipped.
        if (cap == 0) continue;
        const std::uint64_t c = count(a, b, o, cap);
        EXPECT_GE(c, std::min(cap, r.mask_count));
        EXPECT_LE(c, r.mask_count);
    }
}

}  // namespace

TEST(Paths, BothSidesOfTheParallelThreshold) {
    std::mt19937_64 rng(11);
    // Two sizes either side of the parallel threshold, one just below it and one at it, so both
    // the sequential and the parallel path run.
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{511, 513}, {512, 512}}) {
        const Image a = random_image(w, h, rng);
        const Image b = perturb(a, rng, 50);
        // Exercises the alternative colour and a fade other than the default.
        PixelDiffOptions alt = opts(0.05);
        alt.diff_color_alt = Rgb{0, 200, 0};
        alt.alpha = 0.37;
        for (const PixelDiffOptions& o : {opts(0.1), opts(0.0), opts(0.0, true), alt})
            expect_matches_reference(a, b, o);
        // The fixture reaches the anti-aliasing and blending paths: at
        // threshold 0 the exact count exceeds the diff image's.
        const Reference r = reference(a, b, opts(0.0));
        // At threshold 0 the exact mask also counts anti-aliased and zero-delta pixels, which the
        // diff image leaves out.
        EXPECT_GT(r.mask_count, r.image_count);
        EXPECT_GT(r.image_count, 0u);
    }
}

TEST(Paths, RandomPairsLargeAndSmall) {
    std::mt19937_64 rng(12345);
    const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{700, 400}, {1, 300000}, {300000, 1}, {33, 17}, {1, 1}};
    for (auto [w, h] : sizes) {
        const Image a = random_image(w, h, rng);
        // The change rate is 1 in 1 to 20, from every pixel down to a few.
        const Image b = perturb(a, rng, 1 + static_cast<int>(rng() % 20));
        for (const PixelDiffOptions& o : {opts(0.1), opts(0.0), opts(0.3, true)}) expect_matches_reference(a, b, o);
    }
}

TEST(Paths, DifferenceOnlyInTheLastPixel) {
    std::mt19937_64 rng(5);
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{64, 64}, {600, 500}}) {
        const Image a = random_image(w, h, rng);
        Image b = a;
        // Alpha 4, a nearly transparent pixel, in the last position.
        b.set(w - 1, h - 1, {1, 2, 3, 4});
        for (const PixelDiffOptions& o : {opts(0.0), opts(0.1, true)}) expect_matches_reference(a, b, o);
    }
}

TEST(Paths, FirstDifferenceAfterEqualParts) {
    // The diff image fades the equal parts before the first difference ahead
    // of drawing: the difference sits inside, at the start of and past a
    // 4,096-pixel block, in a row that began before the block, and deep in a
    // 64-row chunk of a canvas drawn on the pool. On the pool the first
    // difference is searched in 65,536-pixel chunks: the difference also sits
    // on either side of a chunk boundary.
    struct Case {
        std::uint64_t w, h, pixel;
    };
    // Pixel 4100 of the 3000-wide canvas lies at (1100, 1), in a row that starts at pixel 3000,
    // before the block. Pixel 2 * 64 * 700 + 5 lies at (5, 128).
    const Case cases[] = {{100, 100, 5000},  {100, 100, 4096},  {3000, 3, 4100},
                          {50, 50, 2499},    {700, 400, 2 * 64 * 700 + 5},
                          {700, 400, 700 * 400 - 1}, {700, 400, 0}, {700, 400, 65535},
                          {700, 400, 65536}, {700, 400, 3 * 65536 + 1}};
    std::mt19937_64 rng(31);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "difference at pixel " << c.pixel);
        const Image a = random_image(c.w, c.h, rng);
        Image b = a;
        // The linear index becomes (pixel % w, pixel / w), e.g. 5000 in a 100-wide canvas gives
        // (0, 50).
        b.set(c.pixel % c.w, c.pixel / c.w, {1, 2, 3, 255});
        for (const PixelDiffOptions& o : {opts(0.1), opts(0.0)}) expect_matches_reference(a, b, o);
    }
}

TEST(Paths, UnalignedBuffersOnThePool) {
    // Buffers that need a copy of their pixel words, identical and not.
    std::mt19937_64 rng(7);
    const Image a = random_image(600, 500, rng);
    // The same fixture identical and perturbed, so the parallel search meets both equal buffers
    // and a real difference.
    for (const Image& b : {a, perturb(a, rng, 1000)}) {
        // Copies shifted by one and two bytes, so that reading pixel words needs a copy, as
        // UnalignedBuffersGiveTheSameResults checks with borrowed().
        ByteBuffer sa(a.bytes.size() + 1), sb(b.bytes.size() + 2);
        std::memcpy(sa.data() + 1, a.bytes.data(), a.bytes.size());
        std::memcpy(sb.data() + 2, b.bytes.data(), b.bytes.size());
        const ByteView ua(sa.data() + 1, a.bytes.size()), ub(sb.data() + 2, b.bytes.size());
        const PixelDiffOptions o = opts(0.1);
        auto d1 = diff_image_rgba(a.view(), b.view(), 600, 500, o).value();
        auto d2 = diff_image_rgba(ua, ub, 600, 500, o).value();
        EXPECT_EQ(d1.diff_count, d2.diff_count);
        EXPECT_TRUE(d1.rgba == d2.rgba);
        expect_matches_reference(a, b, o);
    }
}

TEST(Paths, FadeCanvasOnBothSidesOfTheParallelThreshold) {
    // The source may hold rows past the canvas; only the canvas is faded.
    std::mt19937_64 rng(8);
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{511, 513}, {512, 512}, {3, 0}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const Image src = random_image(w, h + 2, rng);
        // Both buffers start with the same filler and 8 spare bytes. The full comparison therefore
        // also shows that fade_canvas writes exactly w * h * 4 bytes, and nothing for the 3x0
        // canvas.
        ByteBuffer want(w * h * 4 + 8, 0x5A), got(want);
        grey_fade_span(src.bytes.data(), want.data(), w * h, 0.37);
        // The source holds two more rows than the canvas, and only the canvas rows may be read.
        fade_canvas(src.view(), got.data(), w, h, 0.37);
        EXPECT_TRUE(got == want);
    }
    const Image small(4, 4, kWhite);
    ByteBuffer out(4 * 5 * 4);
    // The canvas asks for 5 rows from a 4-row source.
    EXPECT_THROW(fade_canvas(small.view(), out.data(), 4, 5, 0.1), InternalFault);
}

TEST(Paths, CappedParallelCountsStopEarly) {
    // Every pixel differs: a tiny cap leaves most of the canvas uncounted.
    Image a(1024, 512, kWhite), b(1024, 512, kBlack);
    for (const PixelDiffOptions& o : {opts(0.0), opts(0.1)}) {
        // A cap of 1 must stop the parallel count well before all 524,288 pixels, and at least at
        // 1.
        const std::uint64_t c = count(a, b, o, 1);
        EXPECT_GE(c, 1u);
        EXPECT_LT(c, 1024u * 512u);
    }
    // A cap above the total returns the exact total, 1024 * 512.
    EXPECT_EQ(count(a, b, opts(0.0), 2000000), 1024u * 512u);
}

TEST(Paths, UnalignedBuffersGiveTheSameResults) {
    std::mt19937_64 rng(99);
    const Image a = random_image(40, 30, rng);
    const Image b = perturb(a, rng, 5);
    ByteBuffer sa(a.bytes.size() + 1), sb(b.bytes.size() + 3);
    std::memcpy(sa.data() + 1, a.bytes.data(), a.bytes.size());
    std::memcpy(sb.data() + 3, b.bytes.data(), b.bytes.size());
    const ByteView ua(sa.data() + 1, a.bytes.size()), ub(sb.data() + 3, b.bytes.size());
    // At least the one-byte shift must force a copy.
    EXPECT_FALSE(rgba_as_u32(ua).borrowed());
    for (const PixelDiffOptions& o : {opts(0.1), opts(0.0)}) {
        auto d1 = diff_image_rgba(a.view(), b.view(), 40, 30, o).value();
        auto d2 = diff_image_rgba(ua, ub, 40, 30, o).value();
        EXPECT_EQ(d1.diff_count, d2.diff_count);
        EXPECT_TRUE(d1.rgba == d2.rgba);
        EXPECT_TRUE(diff_mask_rgba(a.view(), b.view(), 40, 30, o).value().mask ==
                    diff_mask_rgba(ua, ub, 40, 30, o).value().mask);
        EXPECT_EQ(count(a, b, o), diff_count_rgba(ua, ub, 40, 30, o, std::nullopt).value().diff_count);
    }
}

// ---------------------------------------------------------------------------
// Pixel words and the vectorised primitives

TEST(PixelWords, BorrowedWhenAlignedElseCopied) {
    // alignas(4) lets the first 8 bytes be borrowed as words in place.
    alignas(4) std::uint8_t bytes[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const PixelWords aligned = rgba_as_u32(ByteView(bytes, 8));
    EXPECT_TRUE(aligned.borrowed());
    EXPECT_EQ(aligned.words.data(), reinterpret_cast<const std::uint32_t*>(bytes));
    // Byte 0 lands in the low bits, so the expected word assumes a little-endian host.
    EXPECT_EQ(aligned.words[0], 0x04030201u);
    // Shifted by one byte, the 12 bytes are copied into 3 words.
    const PixelWords shifted = rgba_as_u32(ByteView(bytes + 1, 12));
    EXPECT_FALSE(shifted.borrowed());
    ASSERT_EQ(shifted.words.size(), 3u);
    EXPECT_EQ(shifted.words[2], 0x0D0C0B0Au);
    // 11 bytes give 2 whole words; the 3 trailing bytes are dropped.
    const PixelWords ragged = rgba_as_u32(ByteView(bytes, 11));
    EXPECT_EQ(ragged.words.size(), 2u);
    EXPECT_EQ(ragged.words[1], 0x08070605u);
    EXPECT_TRUE(rgba_as_u32(ByteView()).words.empty());
    // Moving the record keeps the words valid.
    PixelWords moved = rgba_as_u32(ByteView(bytes + 1, 12));
    PixelWords target = std::move(moved);
    EXPECT_EQ(target.words[0], 0x05040302u);
}

TEST(Kernels, VectorisedVariantsMatchThePlainOne) {
    const auto variants = available_pixel_kernels();
    const PixelKernels& plain = scalar_pixel_kernels();
    std::mt19937_64 rng(2024);
    std::vector<std::uint32_t> a(5000), b(5000);
    std::vector<std::uint8_t> m1(5000), m2(5000);
    for (int round = 0; round < 300; ++round) {
        for (auto& v : a) v = static_cast<std::uint32_t>(rng());
        b = a;
        // Density 0 leaves b equal to a. Otherwise each word gets one bit flipped with probability
        // 1 in 4^(5 - density): 1 in 256 at density 1, every word at density 5.
        const int density = round % 6;  // from no differences to all different
        for (std::size_t i = 0; i < b.size(); ++i)
            if (density && rng() % (1u << (2 * (5 - density))) == 0) b[i] ^= 1u << (rng() % 32);
        // Start offsets up to 39 words and lengths from 0 upwards put the vector loops at
        // unaligned starts and ragged tails.
        const std::size_t off = rng() % 40, n = rng() % (a.size() - off);
        for (const PixelKernels* k : variants) {
            SCOPED_TRACE(k->name);
            ASSERT_EQ(k->first_word_mismatch(a.data() + off, b.data() + off, n),
                      plain.first_word_mismatch(a.data() + off, b.data() + off, n));
            ASSERT_EQ(k->count_word_mismatches(a.data() + off, b.data() + off, n),
                      plain.count_word_mismatches(a.data() + off, b.data() + off, n));
            // Both masks are prefilled with 7, so any byte a variant writes outside what the plain
            // kernel writes shows up in the comparison.
            std::fill(m1.begin(), m1.end(), 7);
            std::fill(m2.begin(), m2.end(), 7);
            ASSERT_EQ(k->mark_word_mismatches(a.data() + off, b.data() + off, n, m1.data()),
                      plain.mark_word_mismatches(a.data() + off, b.data() + off, n, m2.data()));
            ASSERT_EQ(m1, m2);
        }
    }
    // Grey fade over every alpha byte and a spread of alphas; the second half
    // holds runs of one pixel (mostly opaque, some not), as flat areas do.
    std::vector<std::uint8_t> src(4 * 4099), d1(src.size()), d2(src.size());
    for (auto& v : src) v = static_cast<std::uint8_t>(rng());
    // The first 256 pixels take every alpha value from 0 to 255.
    for (int i = 0; i < 256; ++i) src[4 * i + 3] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 2000; i < 4099;) {
        std::uint8_t px[4] = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), 255};
        if (rng() % 4 == 0) px[3] = static_cast<std::uint8_t>(rng() % 3 ? rng() : 0);
        // Runs of 1 to 24 equal pixels fill the rest, cut short at pixel 4099.
        for (std::size_t run = 1 + rng() % 24; run && i < 4099; --run, ++i) std::memcpy(&src[4 * i], px, 4);
    }
    for (double alpha : {0.0, 0.1, 0.5, 1.0, 0.123456789, 0.999999}) {
        for (const PixelKernels* k : variants) {
            SCOPED_TRACE(k->name);
            // Starting 0, 1 or 3 pixels in shifts the source by whole pixels and shortens n to
            // match.
            for (std::size_t off : {0, 1, 3}) {
                const std::size_t n = 4099 - off;
                k->grey_fade_span(src.data() + off * 4, d1.data(), n, alpha);
                plain.grey_fade_span(src.data() + off * 4, d2.data(), n, alpha);
                // Only the n * 4 bytes written by this call are compared.
                ASSERT_TRUE(std::equal(d1.begin(), d1.begin() + n * 4, d2.begin()));
            }
        }
    }
}

TEST(Kernels, FirstByteMismatch) {
    std::vector<std::uint8_t> a(20000, 9), b = a;
    // Equal buffers return the full length.
    EXPECT_EQ(first_byte_mismatch(a.data(), b.data(), a.size()), a.size());
    for (std::size_t pos : {0, 1, 4095, 4096, 4097, 19999}) {
        b = a;
        b[pos] = 1;
        // A second mismatch 5 bytes later makes sure the first one is reported. Positions around
        // 4096 cross a block edge.
        if (pos + 5 < b.size()) b[pos + 5] = 2;
        EXPECT_EQ(first_byte_mismatch(a.data(), b.data(), a.size()), pos);
    }
}

TEST(Kernels, RowKernelsRefuseShortBuffers) {
    const Image a = edge_image();
    const PixelWords w = rgba_as_u32(a.view());
    ByteBuffer row(5 * 4);
    // Row 5 does not exist in a 5-row image.
    EXPECT_THROW(count_row(5, a.view(), a.view(), 0.0, 5, 5, w.words, w.words, false), InternalFault);
    // The row span holds 16 bytes where a 5-pixel row needs 20.
    EXPECT_THROW(draw_diff_row(0, std::span(row.data(), 16), a.view(), a.view(), 0.0, 0.1, 5, 5, w.words, w.words,
                               false, {}, {}, std::nullopt),
                 InternalFault);
    // The second view holds 96 bytes where 5 * 5 * 4 = 100 are needed.
    EXPECT_THROW(count_row(0, a.view(), ByteView(a.bytes.data(), 96), 0.0, 5, 5, w.words, w.words, false),
                 InternalFault);
}
