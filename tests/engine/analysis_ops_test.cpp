/*
 * Checks that the comparison-level analysis operations give exactly what the engine calls they
 * wrap give. Each test builds a ComparisonData from two seeded random RGBA images with test::make.
 * That places both images on a shared canvas as wide as the wider one and as tall as the taller
 * one, so 12x15 and 14x11 give 14x15. Diff images, clusters, diff counts, SSIM and thumbnails are
 * then compared with engine results on those canvases or on the raw current image. Rejected inputs
 * are checked through the text image_op_error_message gives.
 */
#include "module/analysis_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "engine/image_utils/png.hpp"
#include "engine/image_utils/thumbnail.hpp"
#include "engine/pixel_diff/diff.hpp"
#include "test_util.hpp"

namespace korvendi {
namespace {

using test::make;

// Every fourth byte is alpha and is fixed at 255, so each pixel is opaque and only the colour
// channels vary; the same seed always gives the same image.
ByteBuffer random_rgba(std::uint64_t w, std::uint64_t h, unsigned seed) {
    std::mt19937 rng(seed);
    ByteBuffer out(w * h * 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(rng());
    return out;
}

TEST(AnalysisOps, ZeroCapAnswersWithoutComparing) {
    const ByteBuffer base = random_rgba(9, 7, 1), cur = random_rgba(9, 7, 2);
    const ComparisonData data = make(base, 9, 7, cur, 9, 7);
    PixelDiffOptions bad;
    bad.threshold = std::numeric_limits<double>::quiet_NaN();
    // A cap of 0 never reaches the engine, so not even the options are tested.
    auto zero = comparison_diff_count_capped(data, bad, 0);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(*zero, 0u);
    // A cap of 1 does reach the engine, so the NaN threshold is refused here with the range
    // message.
    auto refused = comparison_diff_count_capped(data, bad, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(image_op_error_message(refused.error()), "threshold must be in the range [0.0, 1.0]");

    const PixelDiffOptions options;
    const std::uint64_t total = comparison_diff_count(data, options).value();
    // More than 10 differing pixels keeps a cap of 3 strictly below the real total.
    ASSERT_GT(total, 10u);
    // A cap above the total lets the count finish, so the exact total comes back.
    EXPECT_EQ(comparison_diff_count_capped(data, options, total + 1).value(), total);
    // A capped count may stop early, so it is only bounded: at least the cap and at most the
    // total, not exactly 3.
    const std::uint64_t capped = comparison_diff_count_capped(data, options, 3).value();
    EXPECT_GE(capped, 3u);
    EXPECT_LE(capped, total);
}

TEST(AnalysisOps, ResultsMatchTheEngineOnTheCanvas) {
    const ByteBuffer base = random_rgba(12, 15, 3), cur = random_rgba(14, 11, 4);
    const ComparisonData data = make(base, 12, 15, cur, 14, 11);
    // Width comes from the 14-wide current image and height from the 15-tall baseline.
    ASSERT_EQ(data.width, 14u);
    ASSERT_EQ(data.height, 15u);
    PixelDiffOptions options;
    options.threshold = 0.05;
    // Non-default threshold and alternate colour make the wrapper's result depend on the options
    // being passed through.
    options.diff_color_alt = Rgb{0, 0, 255};

    auto diff = diff_image_rgba(data.baseline_canvas, data.current_canvas, 14, 15, options).value();
    // The wrapper's output is the PNG encoding of the engine diff at the 14x15 canvas size.
    EXPECT_EQ(comparison_diff_image(data, options).value(), encode_rgba_png(view_of(diff.rgba), 14, 15).value());

    auto mask = diff_mask_rgba(data.baseline_canvas, data.current_canvas, 14, 15, options).value();
    ClusterOptions cluster_options;
    cluster_options.dilation = 1;
    cluster_options.min_pixels = 1;
    EXPECT_EQ(comparison_clusters(data, options, cluster_options).value(),
              find_clusters(view_of(mask.mask), 14, 15, cluster_options));
    EXPECT_EQ(comparison_diff_count(data, options).value(), mask.diff_count);

    // Two independent random images cannot be structurally identical, so the score stays below 1.
    const double score = comparison_ssim(data).value();
    EXPECT_GE(score, 0.0);
    EXPECT_LT(score, 1.0);
}

TEST(AnalysisOps, ThumbnailSources) {
    const ByteBuffer base = random_rgba(12, 15, 5), cur = random_rgba(14, 11, 6);
    const ComparisonData uneven = make(base, 12, 15, cur, 14, 11);
    // The current image at its own size, the baseline on the whole canvas.
    EXPECT_EQ(comparison_current_thumbnail(uneven, 10, 6, std::nullopt, std::nullopt).value(),
              thumbnail_rgba(view_of(cur), 14, 11, 10, 6, std::nullopt, std::nullopt).value());
    EXPECT_EQ(comparison_baseline_thumbnail(uneven, 10, std::nullopt, std::nullopt, 3).value(),
              thumbnail_rgba(uneven.baseline_canvas, 14, 15, 10, std::nullopt, std::nullopt, 3).value());
    // At width 200 the padded 14x15 canvas and the raw 12x15 baseline give different thumbnails,
    // which shows the canvas is the source.
    EXPECT_NE(comparison_baseline_thumbnail(uneven, 200, std::nullopt, std::nullopt, std::nullopt).value(),
              thumbnail_rgba(view_of(base), 12, 15, 200, std::nullopt, std::nullopt, std::nullopt).value());

    const ByteBuffer same = random_rgba(14, 11, 7);
    const ComparisonData even = make(same, 14, 11, cur, 14, 11);
    EXPECT_EQ(comparison_current_thumbnail(even, 5, std::nullopt, std::nullopt, std::nullopt).value(),
              thumbnail_rgba(view_of(cur), 14, 11, 5, std::nullopt, std::nullopt, std::nullopt).value());

    // A max width of 0 is rejected with an error rather than producing an empty thumbnail.
    auto zero = comparison_current_thumbnail(uneven, 0, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(image_op_error_message(zero.error()), "thumbnail max_width must be > 0");
}

}  // namespace
}  // namespace korvendi
