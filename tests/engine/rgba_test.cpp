#include "engine/image_utils/rgba.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/fault.hpp"

using namespace korvendi;

namespace {
ByteBuffer filled(std::size_t n, std::uint8_t start = 1) {
    ByteBuffer b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}
}  // namespace

TEST(RgbaRule, OverflowComesBeforeLength) {
    const std::uint64_t two62 = std::uint64_t{1} << 62;
    EXPECT_EQ(check_rgba(0, two62, 1).error().kind, ImageOpErrorKind::RgbaOverflow);
    EXPECT_EQ(check_rgba(0, std::uint64_t{1} << 32, std::uint64_t{1} << 32).error().kind,
              ImageOpErrorKind::RgbaOverflow);
    // 2^62 - 1 pixels passes to the length check.
    auto e = check_rgba(0, two62 - 1, 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ImageOpErrorKind::InvalidRgbaLength);
    EXPECT_EQ(image_op_error_message(check_rgba(399, 10, 10).error()),
              "invalid RGBA buffer length: expected 400 bytes for 10x10, got 399");
    EXPECT_EQ(check_rgba(0, 0, 0).value(), 0u);
    EXPECT_EQ(check_rgba(0, 0, 5).value(), 0u);
    EXPECT_EQ(check_rgba(400, 10, 10).value(), 100u);
}

TEST(RgbaRoutines, RgbaToRgbDropsAlphaAndTrailingBytes) {
    EXPECT_EQ(rgba_to_rgb(view_of(filled(7))), (ByteBuffer{1, 2, 3}));
    EXPECT_TRUE(rgba_to_rgb(ByteView{}).empty());
    EXPECT_EQ(rgba_to_rgb(view_of(filled(8))), (ByteBuffer{1, 2, 3, 5, 6, 7}));
}

// The dispatched converter (AVX2 where the CPU has it) against the plain loop,
// on random rows of every length around the vector steps and some long odd
// ones, at odd source and destination offsets. Guard bytes after the row
// catch a vector store that spills past it.
TEST(RgbaRoutines, RowToRgbMatchesPlainLoopAndStaysInsideTheRow) {
    std::mt19937 rng(20261214);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (int i = 0; i < 20; ++i) lengths.push_back(2 * (rng() % 3000) + 1);
    constexpr std::size_t kGuard = 40;
    for (const std::size_t n : lengths) {
        std::vector<std::uint8_t> src(n * 4 + 1);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> want(1 + n * 3 + kGuard, 0xA5), got(want);
        rgba_row_to_rgb_scalar(src.data() + 1, want.data() + 1, n);
        rgba_row_to_rgb(src.data() + 1, got.data() + 1, n);
        ASSERT_EQ(got, want) << "pixels " << n;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(want[1 + 3 * i + 2], src[1 + 4 * i + 2]) << n << " " << i;
    }
}

TEST(RgbaRoutines, CropTakesTopLeftBlock) {
    auto src = filled(4 * 3 * 4, 0);  // 4 wide, 3 rows
    auto out = crop_rgba(view_of(src), 4, 2, 2);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[8], 16);  // row 1 starts at byte 16
    EXPECT_TRUE(crop_rgba(view_of(src), 4, 0, 3).empty());
    EXPECT_THROW(crop_rgba(view_of(src), 4, 4, 4), InternalFault);
    // A stride so large that the last row's offset wraps around 64 bits is
    // still a block past the source, not a read before its start.
    const std::uint64_t huge_stride = (std::uint64_t{1} << 62) - 1;
    EXPECT_THROW(crop_rgba(view_of(src), huge_stride, 1, 2), InternalFault);
    EXPECT_THROW(crop_rgba(view_of(src), huge_stride, huge_stride, 1), InternalFault);
}

TEST(RgbaRoutines, CropToRgbIsCropThenDropAlpha) {
    auto src = filled(13 * 5 * 4, 0);  // 13 wide, 5 rows
    struct Case {
        std::uint64_t width, rows;
    };
    for (const Case c : {Case{13, 5}, Case{13, 2}, Case{12, 5}, Case{1, 5}, Case{9, 3}}) {
        EXPECT_EQ(crop_rgba_to_rgb(view_of(src), 13, c.width, c.rows),
                  rgba_to_rgb(view_of(crop_rgba(view_of(src), 13, c.width, c.rows))))
            << c.width << "x" << c.rows;
    }
    EXPECT_TRUE(crop_rgba_to_rgb(view_of(src), 13, 0, 5).empty());
    EXPECT_TRUE(crop_rgba_to_rgb(view_of(src), 13, 4, 0).empty());
    EXPECT_THROW(crop_rgba_to_rgb(view_of(src), 13, 13, 6), InternalFault);
    EXPECT_THROW(crop_rgba_to_rgb(view_of(src), 13, 14, 1), InternalFault);
    EXPECT_THROW(crop_rgba_to_rgb(view_of(src), (std::uint64_t{1} << 62) - 1, 1, 2), InternalFault);
}

TEST(RgbaRoutines, PadPlacesTopLeftOnTransparentBlack) {
    auto src = filled(2 * 1 * 4);
    auto out = pad_rgba(view_of(src), 2, 1, 3, 2).value();
    ASSERT_EQ(out.size(), 24u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], src[i]);
    for (int i = 8; i < 24; ++i) EXPECT_EQ(out[i], 0) << i;
    // Narrower target wins over overflow.
    EXPECT_EQ(pad_rgba(view_of(src), 2, 1, 1, std::uint64_t{1} << 63).error().kind,
              ImageOpErrorKind::SourceLargerThanTarget);
    EXPECT_EQ(pad_rgba(view_of(src), 2, 1, std::uint64_t{1} << 31, std::uint64_t{1} << 31).error().kind,
              ImageOpErrorKind::RgbaOverflow);
}

TEST(PadPair, EqualSizesAreViews) {
    auto a = filled(16), b = filled(16, 9);
    auto p = pad_pair_to_common_size(view_of(a), 2, 2, view_of(b), 2, 2).value();
    EXPECT_EQ(p.baseline.data(), a.data());
    EXPECT_EQ(p.current.data(), b.data());
    EXPECT_EQ(p.width, 2u);
    EXPECT_EQ(p.height, 2u);
    EXPECT_TRUE(p.baseline_owned.empty() && p.current_owned.empty());
    auto e = pad_pair_to_common_size(ByteView{}, 0, 0, ByteView{}, 0, 0).value();
    EXPECT_EQ(e.width, 0u);
    EXPECT_EQ(e.height, 0u);
}

TEST(PadPair, DifferentShapesPadBothSides) {
    auto a = filled(3 * 2 * 4, 1), b = filled(2 * 3 * 4, 101);
    auto p = pad_pair_to_common_size(view_of(a), 3, 2, view_of(b), 2, 3).value();
    ASSERT_EQ(p.width, 3u);
    ASSERT_EQ(p.height, 3u);
    ASSERT_EQ(p.baseline.size(), 36u);
    ASSERT_EQ(p.current.size(), 36u);
    for (int i = 24; i < 36; ++i) EXPECT_EQ(p.baseline[i], 0);  // third row
    for (int y = 0; y < 3; ++y)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(p.current[(y * 3 + 2) * 4 + c], 0);  // third column
    EXPECT_EQ(p.current[4 * 3], b[8]);  // row 1 of the current image
    // Moving the record keeps the padded views valid; copying is refused,
    // since a copy's views would point into the original's buffers.
    static_assert(!std::is_copy_constructible_v<PaddedPair> && !std::is_copy_assignable_v<PaddedPair>);
    PaddedPair moved = std::move(p);
    EXPECT_EQ(moved.baseline.data(), moved.baseline_owned.data());
}

// A side can be empty and still smaller than the canvas; a canvas with a zero
// side has no bytes, yet the smaller side still goes through padding.
TEST(PadPair, EmptySidesOnACanvasOfAnySize) {
    struct Case {
        std::uint64_t bw, bh, cw, ch, width, height;
    };
    const Case cases[] = {
        {0, 3, 0, 5, 0, 5}, {0, 5, 0, 3, 0, 5}, {4, 0, 2, 0, 4, 0},
        {0, 0, 3, 0, 3, 0}, {0, 3, 2, 0, 2, 3},  // a canvas with pixels: all transparent black
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bw << "x" << c.bh << " and " << c.cw << "x" << c.ch);
        auto p = pad_pair_to_common_size(ByteView{}, c.bw, c.bh, ByteView{}, c.cw, c.ch);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->width, c.width);
        EXPECT_EQ(p->height, c.height);
        const std::vector<std::uint8_t> transparent(c.width * c.height * 4, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(p->baseline.begin(), p->baseline.end()), transparent);
        EXPECT_EQ(std::vector<std::uint8_t>(p->current.begin(), p->current.end()), transparent);
    }
}

TEST(PadPair, BaselineErrorFirstAndCanvasOverflow) {
    ByteBuffer bad(3);
    auto e = pad_pair_to_common_size(view_of(bad), 1, 1, view_of(bad), 2, 2);
    EXPECT_EQ(image_op_error_message(e.error()), "invalid RGBA buffer length: expected 4 bytes for 1x1, got 3");
    // A valid very wide image against a valid very tall one: the canvas overflows.
    const std::uint64_t big = std::uint64_t{1} << 31;
    EXPECT_EQ(check_rgba(0, big, 0).value(), 0u);
    auto o = pad_pair_to_common_size(ByteView{}, big, 0, ByteView{}, 0, big);
    EXPECT_EQ(o.error().kind, ImageOpErrorKind::RgbaOverflow);
}
