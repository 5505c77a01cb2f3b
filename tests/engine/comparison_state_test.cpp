/*
 * Tests that comparison_from_rgba builds a ComparisonData in which both images are padded to a
 * canvas of the larger width and larger height, with transparent black filling the added area. The
 * data must also record each image's own size and keep an unpadded copy of the current image only
 * when the two sizes differ. comparison_image_pair must view the same canvas bytes rather than
 * copy them. A second test checks the error order: when both RGBA buffers have the wrong length,
 * the baseline's error is the one reported.
 */
#include "module/comparison_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/error.hpp"

namespace korvendi {
namespace {

// Fills w*h*4 bytes with seed + 7i + 1, wrapped to a byte, so different seeds give different
// images; seed 3 starts 4, 11, 18, and so on.
std::vector<std::uint8_t> pattern(std::uint64_t w, std::uint64_t h, std::uint8_t seed) {
    std::vector<std::uint8_t> out(w * h * 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
    return out;
}

// The image on a W x H canvas, transparent black to its right and below it.
std::vector<std::uint8_t> on_canvas(const std::vector<std::uint8_t>& img, std::uint64_t w, std::uint64_t h,
                                    std::uint64_t cw, std::uint64_t ch) {
    // Copies each of the h source rows, w*4 bytes long, to the start of the matching canvas row,
    // which is cw*4 bytes wide. With w or h equal to 0 nothing is copied and the canvas stays all
    // zero.
    std::vector<std::uint8_t> out(cw * ch * 4, 0);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t b = 0; b < w * 4; ++b) out[(y * cw) * 4 + b] = img[(y * w) * 4 + b];
    return out;
}

// Copies the view into a vector so that EXPECT_EQ compares contents and prints them on failure.
std::vector<std::uint8_t> bytes_of(ByteView v) { return {v.begin(), v.end()}; }

// Baseline width and height, then current width and height, for one parameterised case.
struct Sizes {
    std::uint64_t bw, bh, cw, ch;
};

class ComparisonStateLayout : public testing::TestWithParam<Sizes> {};

TEST_P(ComparisonStateLayout, CanvasesAndUnpaddedCurrent) {
    const auto [bw, bh, cw, ch] = GetParam();
    const auto base = pattern(bw, bh, 3);
    const auto cur = pattern(cw, ch, 90);
    auto built = comparison_from_rgba(ByteView(base), bw, bh, ByteView(cur), cw, ch);
    ASSERT_TRUE(built.has_value());
    // Moving the value (as into a Python object) keeps its views valid.
    ComparisonData data(std::move(*built));

    // The expected canvas takes the larger size on each axis; for example, a 5x3 baseline and a
    // 2x4 current give a 5x4 canvas.
    const std::uint64_t w = std::max(bw, cw), h = std::max(bh, ch);
    EXPECT_EQ(data.width, w);
    EXPECT_EQ(data.height, h);
    EXPECT_EQ(bytes_of(data.baseline_canvas), on_canvas(base, bw, bh, w, h));
    EXPECT_EQ(bytes_of(data.current_canvas), on_canvas(cur, cw, ch, w, h));
    EXPECT_EQ(data.baseline_width, bw);
    EXPECT_EQ(data.baseline_height, bh);
    EXPECT_EQ(data.current_width, cw);
    EXPECT_EQ(data.current_height, ch);
    const bool differ = bw != cw || bh != ch;
    // The unpadded copy exists only when either dimension differs; with equal sizes the current
    // canvas is the image itself.
    ASSERT_EQ(data.unpadded_current.has_value(), differ);
    if (differ) {
        EXPECT_EQ(bytes_of(*data.unpadded_current), cur);
    }
    EXPECT_FALSE(data.fingerprint_cell.filled());

    const ImagePair pair = comparison_image_pair(data);
    // Equal data pointers show that the pair views the stored canvases, so the pair must not
    // outlive data.
    EXPECT_EQ(pair.baseline.data(), data.baseline_canvas.data());
    EXPECT_EQ(pair.current.data(), data.current_canvas.data());
    EXPECT_EQ(pair.width, w);
    // current_height is the current image's own height, not the canvas height h.
    EXPECT_EQ(pair.current_height, ch);
}

// The cases cover equal sizes, each image being the wider or the taller one, an empty image on
// either side, and both empty; {5,0,0,3} pairs a 5x0 baseline with a 0x3 current, which gives a
// 5x3 canvas.
INSTANTIATE_TEST_SUITE_P(Sizes, ComparisonStateLayout,
                         testing::Values(Sizes{3, 2, 3, 2}, Sizes{5, 3, 2, 4}, Sizes{2, 2, 4, 3}, Sizes{4, 3, 4, 5},
                                         Sizes{0, 0, 2, 3}, Sizes{0, 0, 0, 0}, Sizes{5, 0, 0, 3}));

TEST(ComparisonState, BaselineErrorWinsOverCurrent) {
    const auto good = pattern(2, 2, 0);
    const std::vector<std::uint8_t> short_by_one(15);
    const std::vector<std::uint8_t> other(3);
    auto both = comparison_from_rgba(ByteView(short_by_one), 2, 2, ByteView(other), 1, 1);
    ASSERT_FALSE(both.has_value());
    // The expected length is 2*2*4 = 16 bytes; the current buffer is also wrong, but the baseline
    // is checked first.
    EXPECT_EQ(image_op_error_message(both.error()), "invalid RGBA buffer length: expected 16 bytes for 2x2, got 15");
    auto current_only = comparison_from_rgba(ByteView(good), 2, 2, ByteView(other), 1, 1);
    ASSERT_FALSE(current_only.has_value());
    EXPECT_EQ(image_op_error_message(current_only.error()),
              "invalid RGBA buffer length: expected 4 bytes for 1x1, got 3");
}

}  // namespace
}  // namespace korvendi
