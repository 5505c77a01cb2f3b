/*
 * Tests the PNG-level pipelines by checking them against the engine's RGBA operations. Each
 * pipeline decodes both PNGs and reports a decode error for the baseline before one for the
 * current. The comparing pipelines must give exactly the results of diff_image_rgba,
 * diff_count_rgba and ssim_rgba run on the canvas from pad_pair_to_common_size. Thumbnails must
 * match thumbnail_rgba run on the current image at its own size. Further tests cover where
 * compare_pair takes its count from, how thumbnail requests are refused, and running compare_pair
 * inside pool::collect tasks.
 */
#include "module/pipelines.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/image_utils/png.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/image_utils/thumbnail.hpp"
#include "engine/pool.hpp"
#include "engine/pixel_diff/diff.hpp"
#include "engine/ssim.hpp"

using namespace korvendi;

namespace {

// Generated RGBA bytes with their size; rgba holds width*height*4 bytes.
struct Image {
    ByteBuffer rgba;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Opaque noise with a few flat blocks, so diffs and SSIM have something to see.
Image noise(std::uint64_t width, std::uint64_t height, unsigned seed) {
    // A seeded mt19937 makes each image the same on every run. Every fourth byte, the alpha, is
    // 255, so all pixels are opaque.
    std::mt19937 rng(seed);
    Image img{ByteBuffer(width * height * 4), width, height};
    for (std::size_t i = 0; i < img.rgba.size(); ++i)
        img.rgba[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(rng() & 0xff);
    return img;
}

// The image with a rectangle painted over it.
Image with_patch(Image img, std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h) {
    // The rectangle is clipped to the image, so a patch reaching past an edge paints only the part
    // inside. Painted pixels become opaque (10, 200, 30).
    for (std::uint64_t y = y0; y < y0 + h && y < img.height; ++y)
        for (std::uint64_t x = x0; x < x0 + w && x < img.width; ++x) {
            auto* p = &img.rgba[(y * img.width + x) * 4];
            p[0] = 10, p[1] = 200, p[2] = 30, p[3] = 255;
        }
    return img;
}

// A failed encode stops the test at .value() instead of letting it run on with no bytes.
ByteBuffer png_of(const Image& img) { return encode_rgba_png(view_of(img.rgba), img.width, img.height).value(); }

std::string message(const ImageOpError& e) { return image_op_error_message(e); }

// Builds the reference canvases with the same padding the pipelines are checked against.
PaddedPair pad(const Image& b, const Image& c) {
    return pad_pair_to_common_size(view_of(b.rgba), b.width, b.height, view_of(c.rgba), c.width, c.height)
        .value();
}

// Bytes with no PNG signature, so decoding fails straight away.
const ByteBuffer kNotPng = [] {
    std::string s = "this is not a png";
    return ByteBuffer(s.begin(), s.end());
}();
// A valid 8x8 PNG cut to 20 bytes. The 8-byte signature survives, so decoding fails later and with
// a different message from kNotPng.
const ByteBuffer kTruncatedPng = [] {
    ByteBuffer b = png_of(noise(8, 8, 99));
    b.resize(20);
    return b;
}();

}  // namespace

TEST(DecodePair, KeepsEachImageAtItsOwnSize) {
    // The transposed shapes, 10x20 and 20x10, show that decode_pair neither pads nor swaps either
    // image.
    const Image b = noise(10, 20, 1), c = noise(20, 10, 2);
    auto pair = decode_pair(view_of(png_of(b)), view_of(png_of(c)));
    ASSERT_TRUE(pair) << message(pair.error());
    EXPECT_EQ(pair->baseline.width, 10u);
    EXPECT_EQ(pair->baseline.height, 20u);
    EXPECT_EQ(pair->baseline.rgba, b.rgba);
    EXPECT_EQ(pair->current.width, 20u);
    EXPECT_EQ(pair->current.height, 10u);
    EXPECT_EQ(pair->current.rgba, c.rgba);
}

// Every pipeline from PNG bytes reports decoding errors baseline first.
TEST(Pipelines, DecodingErrorsBaselineFirst) {
    const ByteBuffer good = png_of(noise(6, 6, 3));
    // The expected messages come from decode_png_rgba itself, so the loop below checks only which
    // side is reported first, not the wording.
    const std::string not_png = message(decode_png_rgba(view_of(kNotPng)).error());
    const std::string truncated = message(decode_png_rgba(view_of(kTruncatedPng)).error());
    ASSERT_NE(not_png, truncated);
    EXPECT_EQ(not_png, "failed to decode PNG: Format error decoding Png: Invalid PNG signature.");

    // A thumbnail request is passed so that compare_pair's thumbnail path runs in every case too.
    const std::optional<ThumbnailRequest> request = ThumbnailRequest{4, std::nullopt};
    const PixelDiffOptions options;
    using Run = std::function<std::optional<ImageOpError>(ByteView, ByteView)>;
    // Turns any of the pipelines' result types into an optional error, so that all of them fit one
    // Run signature.
    auto err = [](auto r) -> std::optional<ImageOpError> {
        if (r) return std::nullopt;
        return r.error();
    };
    const std::vector<std::pair<const char*, Run>> pipelines = {
        {"decode_pair", [&](ByteView b, ByteView c) { return err(decode_pair(b, c)); }},
        {"diff_pair", [&](ByteView b, ByteView c) { return err(diff_pair(b, c, options)); }},
        {"diff_count_pair", [&](ByteView b, ByteView c) { return err(diff_count_pair(b, c, options)); }},
        {"ssim_pair", [&](ByteView b, ByteView c) { return err(ssim_pair(b, c)); }},
        {"compare_pair", [&](ByteView b, ByteView c) { return err(compare_pair(b, c, options, true, request)); }},
    };
    struct Case {
        const ByteBuffer* baseline;
        const ByteBuffer* current;
        std::string expected;
    };
    // When both inputs are bad, the baseline's message is expected; when only one is bad, that one
    // is reported; the good pair must succeed.
    const std::vector<Case> cases = {
        {&kNotPng, &kTruncatedPng, not_png},
        {&kTruncatedPng, &kNotPng, truncated},
        {&good, &kNotPng, not_png},
        {&kTruncatedPng, &good, truncated},
        {&good, &good, ""},
    };
    for (const auto& [name, run] : pipelines) {
        for (const auto& c : cases) {
            auto e = run(view_of(*c.baseline), view_of(*c.current));
            if (c.expected.empty()) {
                // The streamed text is built only when the expectation fails, so *e is
                // dereferenced only when an error exists.
                EXPECT_FALSE(e) << name << ": " << message(*e);
            } else {
                ASSERT_TRUE(e) << name;
                EXPECT_EQ(e->kind, ImageOpErrorKind::PngDecode) << name;
                EXPECT_EQ(message(*e), c.expected) << name;
            }
        }
    }
}

// Results on a same-size pair and on a 10x20 / 20x10 pair equal the engine's
// own operations on the padded canvas.
TEST(Pipelines, ResultsMatchTheEngineOnTheCommonCanvas) {
    // width and height hold the expected common canvas size for the pair.
    struct Case {
        Image baseline, current;
        std::uint64_t width, height;
    };
    const Image same = noise(33, 17, 4);
    std::vector<Case> cases;
    cases.push_back({same, with_patch(same, 3, 2, 9, 7), 33, 17});
    // Pairing 10x20 with 20x10 pads both images to 20x20.
    cases.push_back({noise(10, 20, 5), noise(20, 10, 6), 20, 20});
    // Repainting a 4x4 corner of an otherwise identical 20x10 image gives a pair with the same
    // size and a small difference.
    cases.push_back({noise(20, 10, 7), with_patch(noise(20, 10, 7), 0, 0, 4, 4), 20, 10});
    PixelDiffOptions options;
    // The same options object goes to both the engine calls and the pipelines, so the alternate
    // colour affects both sides alike.
    options.diff_color_alt = Rgb{0, 0, 255};

    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.baseline.width) + "x" + std::to_string(c.baseline.height) + " vs " +
                     std::to_string(c.current.width) + "x" + std::to_string(c.current.height));
        const ByteBuffer bpng = png_of(c.baseline), cpng = png_of(c.current);
        const PaddedPair padded = pad(c.baseline, c.current);
        ASSERT_EQ(padded.width, c.width);
        ASSERT_EQ(padded.height, c.height);
        const DiffImage diff = diff_image_rgba(padded.baseline, padded.current, c.width, c.height, options).value();
        const DiffCount count =
            diff_count_rgba(padded.baseline, padded.current, c.width, c.height, options, std::nullopt).value();
        const double score = ssim_rgba(padded.baseline, padded.current, c.width, c.height).value();
        // Every case must have some differing pixels, or the diff comparisons below would prove
        // little.
        EXPECT_GT(count.diff_count, 0u);

        auto row = diff_pair(view_of(bpng), view_of(cpng), options);
        ASSERT_TRUE(row) << message(row.error());
        EXPECT_EQ(row->width, c.width);
        EXPECT_EQ(row->height, c.height);
        EXPECT_EQ(row->diff_count, diff.diff_count);
        // The pipeline's PNG must equal, byte for byte, the engine's diff image encoded at the
        // canvas size.
        EXPECT_EQ(row->diff_png, encode_rgba_png(view_of(diff.rgba), c.width, c.height).value());

        auto counted = diff_count_pair(view_of(bpng), view_of(cpng), options);
        ASSERT_TRUE(counted);
        EXPECT_EQ(counted->diff_count, count.diff_count);
        EXPECT_EQ(counted->width, c.width);
        EXPECT_EQ(counted->height, c.height);

        auto ssim = ssim_pair(view_of(bpng), view_of(cpng));
        ASSERT_TRUE(ssim);
        EXPECT_EQ(*ssim, score);  // bit-exact: same operation on the same canvases

        // Thumbnail from the current image at its own size, not the canvas.
        const ThumbnailRequest request{8, std::nullopt};
        // Built from the unpadded current image with max width 8 and no height limit, matching the
        // request passed to compare_pair.
        const ByteBuffer thumb =
            thumbnail_rgba(view_of(c.current.rgba), c.current.width, c.current.height, 8, std::nullopt,
                           std::nullopt, std::nullopt)
                .value();
        for (bool return_diff : {false, true}) {
            auto cmp = compare_pair(view_of(bpng), view_of(cpng), options, return_diff, request);
            ASSERT_TRUE(cmp) << message(cmp.error());
            EXPECT_EQ(cmp->width, c.width);
            EXPECT_EQ(cmp->height, c.height);
            EXPECT_EQ(cmp->ssim, score);
            // With return_diff, the count comes from the diff-image run; otherwise it comes from
            // the plain count run. CompareCountFollowsReturnDiff shows that the two can differ.
            EXPECT_EQ(cmp->diff_count, return_diff ? diff.diff_count : count.diff_count);
            EXPECT_EQ(cmp->diff_png.has_value(), return_diff);
            if (return_diff) {
                EXPECT_EQ(*cmp->diff_png, row->diff_png);
            }
            ASSERT_TRUE(cmp->thumbnail);
            EXPECT_EQ(*cmp->thumbnail, thumb);
        }
        // With no request and return_diff false, neither optional output is produced.
        auto plain = compare_pair(view_of(bpng), view_of(cpng), options, false, std::nullopt);
        ASSERT_TRUE(plain);
        EXPECT_FALSE(plain->thumbnail);
        EXPECT_FALSE(plain->diff_png);
    }
}

TEST(Pipelines, IdenticalPairIsClean) {
    const ByteBuffer png = png_of(noise(16, 12, 8));
    auto cmp = compare_pair(view_of(png), view_of(png), PixelDiffOptions{}, true, std::nullopt);
    ASSERT_TRUE(cmp);
    EXPECT_EQ(cmp->diff_count, 0u);
    // Identical inputs must score exactly 1.0, with no tolerance.
    EXPECT_EQ(cmp->ssim, 1.0);
    EXPECT_EQ(cmp->width, 16u);
    EXPECT_EQ(cmp->height, 12u);
}

// At threshold 0 without include_aa the count compares pixel values alone while
// the diff image still leaves anti-aliased pixels out; compare_pair takes its
// count from whichever of the two it ran.
TEST(Pipelines, CompareCountFollowsReturnDiff) {
    // A grey edge column between black and white, brightened in the current
    // image: its pixels differ, and are anti-aliased.
    auto edge = [](std::uint8_t grey) {
        // Columns 0 to 3 are black, column 4 is grey and columns 5 to 9 are white, all opaque; for
        // each of the 100 pixels, x is i % 10.
        Image img{ByteBuffer(10 * 10 * 4), 10, 10};
        for (std::size_t i = 0; i < 100; ++i) {
            const std::size_t x = i % 10;
            const std::uint8_t v = x < 4 ? 0 : x == 4 ? grey : 255;
            auto* p = &img.rgba[i * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
        return img;
    };
    const Image b = edge(128), c = edge(140);
    const ByteBuffer bpng = png_of(b), cpng = png_of(c);
    PixelDiffOptions options;
    // At threshold 0, any change in a pixel's value counts as a difference.
    options.threshold = 0.0;
    const auto image_count = diff_image_rgba(view_of(b.rgba), view_of(c.rgba), 10, 10, options)->diff_count;
    const auto plain_count =
        diff_count_rgba(view_of(b.rgba), view_of(c.rgba), 10, 10, options, std::nullopt)->diff_count;
    // If both counts were equal, the two compare_pair checks below could not tell which run
    // supplied the count.
    ASSERT_NE(image_count, plain_count) << "fixture shows no anti-aliased pixels";
    EXPECT_EQ(compare_pair(view_of(bpng), view_of(cpng), options, true, std::nullopt)->diff_count, image_count);
    EXPECT_EQ(compare_pair(view_of(bpng), view_of(cpng), options, false, std::nullopt)->diff_count, plain_count);
}

TEST(Pipelines, RefusedThumbnailComesBeforeTheComparison) {
    const ByteBuffer png = png_of(noise(12, 12, 10));
    const PixelDiffOptions options;
    // Max width 0 fails the whole call even though both images decode and a diff was asked for.
    auto zero_width = compare_pair(view_of(png), view_of(png), options, true, ThumbnailRequest{0, std::nullopt});
    ASSERT_FALSE(zero_width);
    EXPECT_EQ(message(zero_width.error()), "thumbnail max_width must be > 0");
    // Max height 0 is refused in the same way, here with return_diff false.
    auto zero_height = compare_pair(view_of(png), view_of(png), options, false, ThumbnailRequest{5, 0});
    ASSERT_FALSE(zero_height);
    EXPECT_EQ(message(zero_height.error()), "thumbnail max_height must be > 0");
    // A decoding error still wins over the refused request.
    auto bad = compare_pair(view_of(kNotPng), view_of(png), options, true, ThumbnailRequest{0, std::nullopt});
    ASSERT_FALSE(bad);
    // Only the kind is checked, since the baseline's decode error has the message already covered
    // above.
    EXPECT_EQ(bad.error().kind, ImageOpErrorKind::PngDecode);
}

TEST(ThumbnailPng, MatchesTheEngineThumbnailOfTheDecodedImage) {
    const Image img = noise(100, 50, 11);
    const ByteBuffer png = png_of(img);
    struct Case {
        std::uint64_t max_width;
        std::optional<std::uint64_t> max_height;
    };
    // The cases cover a limit above the image width (200), width only (40), width and height (40
    // by 7), and exactly the image's own 100x50.
    for (const Case& c : {Case{200, std::nullopt}, Case{40, std::nullopt}, Case{40, 7}, Case{100, 50}}) {
        auto got = thumbnail_png(view_of(png), c.max_width, c.max_height);
        ASSERT_TRUE(got) << message(got.error());
        EXPECT_EQ(*got, thumbnail_rgba(view_of(img.rgba), 100, 50, c.max_width, c.max_height, std::nullopt,
                                       std::nullopt)
                            .value());
    }
    EXPECT_EQ(message(thumbnail_png(view_of(png), 0, std::nullopt).error()), "thumbnail max_width must be > 0");
    EXPECT_EQ(message(thumbnail_png(view_of(png), 10, 0).error()), "thumbnail max_height must be > 0");
    // Both the bad PNG and the zero max_width are present, and the decode error wins.
    EXPECT_EQ(thumbnail_png(view_of(kNotPng), 0, std::nullopt).error().kind, ImageOpErrorKind::PngDecode);
}

// The batch functions run pipelines as pool tasks, with the fork-joins and the
// engine's parallel loops nesting inside them; canvases of 262,144 pixels and
// more take the parallel paths.
TEST(Pipelines, NestInsidePoolTasks) {
    // 520x512 is 266,240 pixels, above the 262,144 mark. Each colour byte is (x + y) >> 2
    // truncated to a byte, with x = i/4 % 520 and y = i/(4*520).
    Image big{ByteBuffer(520 * 512 * 4), 520, 512};
    for (std::size_t i = 0; i < big.rgba.size(); ++i)
        big.rgba[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>((i / 4 % 520 + i / (4 * 520)) >> 2);
    Image tall = big;
    // The same bytes read as 260x1024, a different shape with the same pixel count.
    tall.width = 260, tall.height = 1024;
    const std::vector<ByteBuffer> pngs = {png_of(big), png_of(with_patch(big, 100, 100, 50, 60)), png_of(tall),
                                          png_of(noise(24, 24, 14))};
    const PixelDiffOptions options;
    const std::optional<ThumbnailRequest> request = ThumbnailRequest{64, 32};
    const std::size_t n = 16;
    // Task i pairs pngs[i % 4] with pngs[(i / 4) % 4], so the 16 tasks cover every ordered pair
    // once. return_diff is true for even i, which means for baselines pngs[0] and pngs[2].
    auto run = [&](std::size_t i) {
        return compare_pair(view_of(pngs[i % 4]), view_of(pngs[(i / 4) % 4]), options, i % 2 == 0, request);
    };
    // The checks below assume that the rows come back in index order, one for each of the n tasks.
    auto rows = pool::collect<CompareRow, ImageOpError>(n, run);
    ASSERT_TRUE(rows) << message(rows.error());
    ASSERT_EQ(rows->size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each pooled result is compared with a direct call of the same task made outside the
        // pool.
        const auto expected = run(i).value();
        const auto& got = (*rows)[i];
        EXPECT_EQ(got.diff_count, expected.diff_count) << i;
        EXPECT_EQ(got.ssim, expected.ssim) << i;
        EXPECT_EQ(got.width, expected.width) << i;
        EXPECT_EQ(got.height, expected.height) << i;
        EXPECT_EQ(got.diff_png, expected.diff_png) << i;
        EXPECT_EQ(got.thumbnail, expected.thumbnail) << i;
    }
}
