/*
 * Tests the operations that align a comparison's rows and those that take the resulting record:
 * aligned SSIM, aligned clusters and the aligned diff image. PushedDown builds a pair with four
 * rows inserted at the top, and the tests check when the comparison's fingerprint cell is filled:
 * by an aligned record, by a later aligned call on a refused record, but not by an options error.
 * They also check that a record is accepted by another comparison of the same pixels and refused
 * as foreign by one whose current image differs in a single byte.
 */
#include "module/alignment_ops.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/alignment/row_hash.hpp"
#include "test_util.hpp"

using namespace korvendi;

namespace {

using test::make;

// Opaque noise rows, so that no two rows hash alike.
std::vector<ByteBuffer> noise_rows(std::uint64_t width, std::uint64_t count, unsigned seed) {
    // Seeded, so every run builds the same rows.
    std::mt19937 rng(seed);
    std::vector<ByteBuffer> rows;
    for (std::uint64_t r = 0; r < count; ++r) {
        ByteBuffer row(width * 4);
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(rng() & 0xff);
        rows.push_back(std::move(row));
    }
    return rows;
}

ByteBuffer join(const std::vector<ByteBuffer>& rows) {
    ByteBuffer out;
    for (const ByteBuffer& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// 30 rows, 4 new rows inserted at the top of the current image.
struct PushedDown {
    static constexpr std::uint64_t kWidth = 16;
    ByteBuffer base;
    ByteBuffer cur;
    PushedDown() {
        auto rows = noise_rows(kWidth, 34, 7);
        // The baseline is rows 4..33 and the current is rows 0..29: the current starts with 4 rows
        // the baseline lacks, and the baseline's last 4 rows are gone. Both images are 30 rows of
        // width 16.
        base = join(std::vector<ByteBuffer>(rows.begin() + 4, rows.end()));
        cur = join(std::vector<ByteBuffer>(rows.begin(), rows.end() - 4));
    }
    ComparisonData comparison() const { return make(base, kWidth, 30, cur, kWidth, 30); }
};

TEST(AlignmentOps, AnAlignedRecordFillsTheFingerprintCell) {
    const PushedDown pair;
    ComparisonData data = pair.comparison();
    auto record = comparison_row_alignment(data, PixelDiffOptions{}, AlignOptions{});
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(record->aligned);
    // The 4 new top rows; the 4 rows lost at the bottom show up as deleted rows.
    EXPECT_EQ(record->inserted_rows, 4u);
    ASSERT_TRUE(data.fingerprint_cell.filled());
    // The offered value is the one the cell would have computed itself.
    EXPECT_EQ(comparison_fingerprint(data), pair_fingerprint(comparison_image_pair(data)));
    EXPECT_EQ(record->fingerprint, comparison_fingerprint(data));

    auto ssim = comparison_aligned_ssim(data, *record);
    ASSERT_TRUE(ssim.has_value());
    // Exactly 1.0, because every matched row pair is identical.
    EXPECT_EQ(*ssim, 1.0);
    auto clusters = comparison_aligned_clusters(data, *record, PixelDiffOptions{}, ClusterOptions{});
    ASSERT_TRUE(clusters.has_value());
    // No clusters, because the matched rows have no differing pixels.
    EXPECT_TRUE(clusters->clusters.empty());
    EXPECT_TRUE(comparison_aligned_diff_image(data, *record, PixelDiffOptions{}).has_value());
}

TEST(AlignmentOps, ARefusedAlignmentStillCachesTheFingerprint) {
    // Different widths: a result, not an error, and nothing offered.
    ByteBuffer base(4 * 3 * 4, 0x40), cur(5 * 3 * 4, 0x40);
    ComparisonData data = make(base, 4, 3, cur, 5, 3);
    auto record = comparison_row_alignment(data, PixelDiffOptions{}, AlignOptions{});
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->aligned);
    // A refused record carries no fingerprint, so nothing is offered to the cell.
    EXPECT_FALSE(data.fingerprint_cell.filled());

    auto ssim = comparison_aligned_ssim(data, *record);
    ASSERT_FALSE(ssim.has_value());
    EXPECT_EQ(ssim.error().kind, ImageOpErrorKind::NotRowAligned);
    // The aligned call computes the fingerprint and leaves it in the cell even though it ends in
    // NotRowAligned.
    EXPECT_TRUE(data.fingerprint_cell.filled());
    EXPECT_EQ(comparison_fingerprint(data), pair_fingerprint(comparison_image_pair(data)));
}

TEST(AlignmentOps, InvalidOptionsAreErrorsAndOfferNothing) {
    const PushedDown pair;
    ComparisonData data = pair.comparison();
    AlignOptions align;
    // Outside [0.0, 1.0], so alignment ends in an argument error before any fingerprint work.
    align.max_edit_ratio = 1.5;
    auto record = comparison_row_alignment(data, PixelDiffOptions{}, align);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(image_op_error_message(record.error()), "max_edit_ratio must be in the range [0.0, 1.0]");
    EXPECT_FALSE(data.fingerprint_cell.filled());
}

TEST(AlignmentOps, AlignmentsTravelOnlyBetweenComparisonsOfTheSamePair) {
    const PushedDown pair;
    ComparisonData first = pair.comparison();
    ComparisonData twin = pair.comparison();
    auto record = comparison_row_alignment(first, PixelDiffOptions{}, AlignOptions{});
    ASSERT_TRUE(record.has_value() && record->aligned);

    // The twin's cell is empty: it computes the same fingerprint and accepts.
    auto own = comparison_aligned_ssim(first, *record);
    auto other = comparison_aligned_ssim(twin, *record);
    ASSERT_TRUE(own.has_value() && other.has_value());
    EXPECT_EQ(*own, *other);

    // Same sizes, different content in one row: foreign.
    ByteBuffer changed = pair.cur;
    // Flipping the first byte of current row 0 changes the pair's fingerprint while both sizes
    // stay 16 × 30, so only the fingerprint test can refuse the record.
    changed[0] ^= 0xff;
    ComparisonData stranger = make(pair.base, PushedDown::kWidth, 30, changed, PushedDown::kWidth, 30);
    auto refused = comparison_aligned_diff_image(stranger, *record, PixelDiffOptions{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ImageOpErrorKind::ForeignAlignment);
}

}  // namespace
