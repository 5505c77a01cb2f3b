/*
 * Tests row alignment of image pairs and the shift-aware analyses that run on its record. Pairs
 * are written as letter strings: each letter becomes one opaque row, so "abcde" against "xabcd"
 * names a pair whose edits are known. align_rows returns segments that tile both row lists,
 * shift_segments in which change runs without moved content fold into Replace, bands for inserted
 * and deleted rows, counters and a fingerprint. The tests check option errors, budgets, random
 * inputs against a dynamic-programming distance, context rows and masks. They then pass the record
 * and the pair fingerprint to SSIM, clustering, the diff canvas and PNG output, checking their
 * refusals in order and their output.
 */
#include "engine/alignment/align.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/alignment/row_hash.hpp"
#include "engine/alignment/shift_aware.hpp"
#include "engine/image_utils/png.hpp"
#include "engine/pixel_diff/diff.hpp"
#include "engine/pixel_diff/pixel_rule.hpp"
#include "engine/ssim.hpp"
#include "engine/fault.hpp"

using namespace korvendi;

namespace {

using Seg = RowSegmentRecord;
using Band = ShiftBandRecord;
// Short names for the segment kinds in the expected segment lists.
constexpr auto kEq = SegmentKind::Equal;
constexpr auto kRep = SegmentKind::Replace;
constexpr auto kIns = SegmentKind::Insert;
constexpr auto kDel = SegmentKind::Delete;

// One opaque row per letter; equal letters are equal rows, different letters
// differ in every pixel.
void put_row(std::vector<std::uint8_t>& img, std::uint64_t width, char ch) {
    // Blue is 255 - c, so any two letters differ in every pixel; red adds the column, so a row's
    // pixels are not all alike; alpha is 255.
    for (std::uint64_t x = 0; x < width; ++x) {
        const auto c = static_cast<std::uint8_t>(ch);
        img.insert(img.end(), {static_cast<std::uint8_t>(c * 7 + x), static_cast<std::uint8_t>(c * 3),
                               static_cast<std::uint8_t>(255 - c), 255});
    }
}

// Owns both canvases of a pair at the common size.
struct Pair {
    std::vector<std::uint8_t> baseline, current;
    ImagePair view;

    Pair(std::vector<std::uint8_t> b, std::uint64_t bh, std::vector<std::uint8_t> c, std::uint64_t ch,
         std::uint64_t width)
        : baseline(std::move(b)), current(std::move(c)) {
        // Both buffers are padded with zero bytes (transparent black) to the taller height. The
        // view keeps each image's own height, so rows below a shorter image are canvas only.
        const std::uint64_t h = std::max(bh, ch);
        baseline.resize(width * h * 4, 0);
        current.resize(width * h * 4, 0);
        view = ImagePair{ByteView(baseline), ByteView(current), width, width, bh, width, ch};
    }
};

// Width 3 unless given; an empty string gives an image of 0 rows.
Pair letters(std::string_view base, std::string_view cur, std::uint64_t width = 3) {
    std::vector<std::uint8_t> b, c;
    for (char ch : base) put_row(b, width, ch);
    for (char ch : cur) put_row(c, width, ch);
    return Pair(std::move(b), base.size(), std::move(c), cur.size(), width);
}

AlignOptions ratio(double r, std::uint64_t rows = 2048) { return AlignOptions{r, rows}; }

// Records a failure when align_rows returns an error and goes on with a default record, so a test
// can still check the fields.
RowAlignmentRecord align_ok(const Pair& p, AlignOptions o = ratio(1.0), PixelDiffOptions d = {}) {
    auto r = align_rows(p.view, d, o);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RowAlignmentRecord{});
}

// Shortest insert/delete edit distance by dynamic programming.
std::uint64_t dp_distance(std::string_view a, std::string_view b) {
    // t[i][j] is the distance between the first i letters of a and the first j of b. A matching
    // letter costs nothing; otherwise the cost is one insert or one delete. With no replace step,
    // "a" against "b" costs 2, which is why edit_distance counts each changed row twice.
    std::vector<std::vector<std::uint64_t>> t(a.size() + 1, std::vector<std::uint64_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        for (std::size_t j = 0; j <= b.size(); ++j)
            t[i][j] = i == 0   ? j
                      : j == 0 ? i
                      : a[i - 1] == b[j - 1] ? t[i - 1][j - 1]
                                             : 1 + std::min(t[i - 1][j], t[i][j - 1]);
    return t[a.size()][b.size()];
}

void expect_tiles(const std::vector<Seg>& segs, std::string_view a, std::string_view b) {
    // x and y are the next unconsumed rows of the baseline and the current.
    std::uint64_t x = 0, y = 0;
    for (const Seg& s : segs) {
        // Each segment must start exactly where the previous one ended in both images: no gaps or
        // overlaps.
        ASSERT_EQ(s.baseline_start, x);
        ASSERT_EQ(s.current_start, y);
        ASSERT_GE(s.len, 1u);
        if (s.kind == kEq) {
            for (std::uint64_t i = 0; i < s.len; ++i) ASSERT_EQ(a[x + i], b[y + i]);
        }
        // Insert consumes current rows only, Delete consumes baseline rows only, and Equal and
        // Replace consume both.
        if (s.kind != kIns) x += s.len;
        if (s.kind != kDel) y += s.len;
    }
    // The segments must cover both images to the last row.
    EXPECT_EQ(x, a.size());
    EXPECT_EQ(y, b.size());
}

}  // namespace

// The first failing check decides the message: in the first case alpha and ratio are also bad, yet
// the threshold is reported. NaN and both infinities fail the range tests.
TEST(AlignRows, OptionErrorsInOrderBeforeWidthTest) {
    Pair p = letters("ab", "ab");
    p.view.current_width = 4;  // different widths are checked only after the options
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double threshold, alpha, ratio;
        const char* text;
    } cases[] = {
        {nan, 2.0, 2.0, "threshold must be in the range [0.0, 1.0]"},
        {-0.5, 0.1, 0.25, "threshold must be in the range [0.0, 1.0]"},
        {0.1, nan, 2.0, "alpha must be in the range [0.0, 1.0]"},
        {0.1, 1.01, 0.25, "alpha must be in the range [0.0, 1.0]"},
        {0.1, 0.1, 1.5, "max_edit_ratio must be in the range [0.0, 1.0]"},
        {0.1, 0.1, nan, "max_edit_ratio must be in the range [0.0, 1.0]"},
        {0.1, 0.1, inf, "max_edit_ratio must be in the range [0.0, 1.0]"},
        {0.1, 0.1, -inf, "max_edit_ratio must be in the range [0.0, 1.0]"},
    };
    for (const Case& c : cases) {
        PixelDiffOptions d;
        d.threshold = c.threshold;
        d.alpha = c.alpha;
        auto r = align_rows(p.view, d, ratio(c.ratio));
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, ImageOpErrorKind::ArgumentMessage);
        EXPECT_EQ(r.error().text, c.text);
    }
}

// A baseline width of 2 against 3 is a refused result, not an error: no segments, fingerprint 0,
// but width 3 and heights 3 and 2 are still reported.
TEST(AlignRows, DifferentWidthsAreNotAligned) {
    Pair p = letters("abc", "ab");
    p.view.baseline_width = 2;
    const RowAlignmentRecord r = align_ok(p);
    EXPECT_FALSE(r.aligned);
    EXPECT_TRUE(r.segments.empty() && r.shift_segments.empty() && r.bands.empty());
    EXPECT_EQ(r.fingerprint, 0u);
    EXPECT_EQ(r.width, 3u);
    EXPECT_EQ(r.baseline_height, 3u);
    EXPECT_EQ(r.current_height, 2u);
}

TEST(AlignRows, IdenticalImagesAlignWithoutBudget) {
    const Pair p = letters("abcab", "abcab");
    // Identical rows have distance 0, so even a ratio of 0 or a cap of 0 aligns.
    for (AlignOptions o : {ratio(0.0), ratio(0.25, 0), ratio(1.0, std::numeric_limits<std::uint64_t>::max())}) {
        const RowAlignmentRecord r = align_ok(p, o);
        ASSERT_TRUE(r.aligned);
        // One Equal segment over all 5 rows, from row 0 of both images.
        EXPECT_EQ(r.segments, (std::vector<Seg>{{0, 0, 5, kEq}}));
        EXPECT_EQ(r.shift_segments, r.segments);
        EXPECT_TRUE(r.bands.empty());
        EXPECT_EQ(r.edit_distance + r.inserted_rows + r.deleted_rows + r.changed_rows + r.residual_count, 0u);
        EXPECT_EQ(r.fingerprint, pair_fingerprint(p.view));
    }
}

// With width 0 the rows hold no bytes; heights 4 and 9 still give no segments and the fingerprint
// of two empty hash lists, as zero heights do.
TEST(AlignRows, EmptyRowListsAlign) {
    const std::vector<std::uint64_t> none;
    Pair zero_width = letters("", "", 0);
    zero_width.view.baseline_height = 4;
    zero_width.view.current_height = 9;
    Pair zero_heights = letters("", "", 3);
    for (const Pair* p : {&zero_width, &zero_heights}) {
        const RowAlignmentRecord r = align_ok(*p, ratio(0.0, 0));
        EXPECT_TRUE(r.aligned);
        EXPECT_TRUE(r.segments.empty());
        EXPECT_EQ(r.edit_distance, 0u);
        EXPECT_EQ(r.fingerprint, hash_row_hash_pair(none, none));
    }
}

TEST(AlignRows, OnlyOwnRowsAreHashed) {
    // Baseline of 2 rows on a canvas of 3; the canvas row below it is not
    // transparent black here, and still takes no part.
    Pair p = letters("ab", "abc");
    // Fills the baseline canvas from byte 24 (row 2 at width 3) to the end.
    std::fill(p.baseline.begin() + 2 * 3 * 4, p.baseline.end(), 0x55);
    const RowAlignmentRecord r = align_ok(p);
    // The extra current row c is one inserted row at baseline 2, current 2, and the band starts at
    // current row 2.
    EXPECT_EQ(r.segments, (std::vector<Seg>{{0, 0, 2, kEq}, {2, 2, 1, kIns}}));
    EXPECT_EQ(r.bands, (std::vector<Band>{{2, 1, BandKind::Inserted}}));
    EXPECT_EQ(r.fingerprint, pair_fingerprint(p.view));
}

TEST(AlignRows, TransparentColourBytesDoNotMatter) {
    Pair p = letters("ab", "ab");
    // Byte 3 of each pixel is alpha; row 1 starts at pixel 3 at width 3.
    for (std::size_t px = 0; px < 3; ++px) {  // row 1 fully transparent, different colours
        p.baseline[(3 + px) * 4 + 3] = 0;
        p.current[(3 + px) * 4 + 3] = 0;
        p.current[(3 + px) * 4] ^= 0xff;
    }
    // One Equal segment of 2 rows: colour bytes under alpha 0 take no part in row hashing.
    EXPECT_EQ(align_ok(p).segments, (std::vector<Seg>{{0, 0, 2, kEq}}));
}

TEST(AlignRows, ChangedRowBecomesReplace) {
    const RowAlignmentRecord r = align_ok(letters("abc", "aXc"));
    // One changed row is a single Replace, and Replace makes no band.
    EXPECT_EQ(r.segments, (std::vector<Seg>{{0, 0, 1, kEq}, {1, 1, 1, kRep}, {2, 2, 1, kEq}}));
    EXPECT_EQ(r.shift_segments, r.segments);
    EXPECT_TRUE(r.bands.empty());
    // Distance 2: one deletion plus one insertion.
    EXPECT_EQ(r.edit_distance, 2u);
    EXPECT_EQ(r.changed_rows, 1u);
}

TEST(AlignRows, PushedDownContentAndBudget) {
    const Pair p = letters("abcde", "xabcd");
    const RowAlignmentRecord r = align_ok(p, ratio(0.2));
    ASSERT_TRUE(r.aligned);
    // x is inserted at the top, abcd moves down one row, and e is deleted at the bottom; the
    // delete's current start is 5, one past the last current row.
    EXPECT_EQ(r.segments, (std::vector<Seg>{{0, 0, 1, kIns}, {0, 1, 4, kEq}, {4, 5, 1, kDel}}));
    EXPECT_EQ(r.shift_segments, r.segments);
    EXPECT_EQ(r.bands, (std::vector<Band>{{0, 1, BandKind::Inserted}, {5, 1, BandKind::Deleted}}));
    EXPECT_EQ(r.edit_distance, 2u);
    EXPECT_EQ(r.inserted_rows, 1u);
    EXPECT_EQ(r.deleted_rows, 1u);
    EXPECT_EQ(r.changed_rows, 0u);
    EXPECT_EQ(r.residual_count, 0u);
    // A ratio of 0.1 or a cap of 1 cannot hold distance 2. The refused record has no segments and
    // fingerprint 0 but keeps the current height of 5.
    for (AlignOptions o : {ratio(0.1), ratio(1.0, 1)}) {
        const RowAlignmentRecord n = align_ok(p, o);
        EXPECT_FALSE(n.aligned);
        EXPECT_TRUE(n.segments.empty());
        EXPECT_EQ(n.fingerprint, 0u);
        EXPECT_EQ(n.current_height, 5u);
    }
}

TEST(AlignRows, SmallestScripts) {
    const Pair one = letters("a", "b");
    const RowAlignmentRecord r = align_ok(one, ratio(1.0));
    EXPECT_EQ(r.segments, (std::vector<Seg>{{0, 0, 1, kRep}}));
    EXPECT_EQ(r.edit_distance, 2u);
    // Distance 2 over 1 + 1 rows is more than a ratio of 0.25 allows.
    EXPECT_FALSE(align_ok(one, ratio(0.25)).aligned);

    const Pair grow = letters("", "ab");
    // Growing from 0 rows to 2 gives distance 2 over 2 rows, refused by the default options,
    // accepted at ratio 1.0.
    EXPECT_FALSE(align_ok(grow, AlignOptions{}).aligned);
    const RowAlignmentRecord g = align_ok(grow, ratio(1.0));
    EXPECT_EQ(g.segments, (std::vector<Seg>{{0, 0, 2, kIns}}));
    EXPECT_EQ(g.bands, (std::vector<Band>{{0, 2, BandKind::Inserted}}));
    EXPECT_EQ(g.edit_distance, 2u);
    EXPECT_EQ(g.inserted_rows, 2u);
}

TEST(AlignRows, UniformChangeSlidesToItsCounterpart) {
    // All three baseline rows are w, so the changed row could face any of them; it is placed at
    // row 0, opposite c.
    const RowAlignmentRecord r = align_ok(letters("www", "cww"));
    EXPECT_EQ(r.segments, (std::vector<Seg>{{0, 0, 1, kRep}, {1, 1, 2, kEq}}));
    EXPECT_TRUE(r.bands.empty());
    EXPECT_EQ(r.changed_rows, 1u);
    EXPECT_EQ(r.edit_distance, 2u);
}

TEST(AlignRows, ChangeRunWithoutMovedContentIsFolded) {
    // The deleted a at the top and the inserted X lie in one change run, and a does not reappear
    // among the inserted rows. The run therefore folds into a Replace of 3 rows in shift_segments,
    // while the counters keep describing `segments`.
    const RowAlignmentRecord r = align_ok(letters("awwbc", "wwXbc"));
    EXPECT_EQ(r.segments, (std::vector<Seg>{{0, 0, 1, kDel}, {1, 0, 2, kEq}, {3, 2, 1, kIns}, {3, 3, 2, kEq}}));
    EXPECT_EQ(r.shift_segments, (std::vector<Seg>{{0, 0, 3, kRep}, {3, 3, 2, kEq}}));
    EXPECT_TRUE(r.bands.empty());
    EXPECT_EQ(r.inserted_rows, 1u);
    EXPECT_EQ(r.deleted_rows, 1u);
    EXPECT_EQ(r.changed_rows, 0u);
    EXPECT_EQ(r.residual_count, 0u);
    EXPECT_EQ(r.edit_distance, 2u);
}

TEST(AlignRows, MovedContentStaysShifted) {
    // The deleted a reappears as the inserted a, so the content has moved: shift_segments keep the
    // delete and insert, and both make bands.
    const RowAlignmentRecord r = align_ok(letters("awwb", "wwab"));
    const std::vector<Seg> want = {{0, 0, 1, kDel}, {1, 0, 2, kEq}, {3, 2, 1, kIns}, {3, 3, 1, kEq}};
    EXPECT_EQ(r.segments, want);
    EXPECT_EQ(r.shift_segments, want);
    EXPECT_EQ(r.bands, (std::vector<Band>{{0, 1, BandKind::Deleted}, {2, 1, BandKind::Inserted}}));
}

TEST(AlignRows, EqualSegmentScanRule) {
    // A one-row Equal segment whose row occurs once in each image ends the run:
    // the delete and the insert stay apart.
    const RowAlignmentRecord apart = align_ok(letters("ambc", "mXbc"));
    const std::vector<Seg> want = {{0, 0, 1, kDel}, {1, 0, 1, kEq}, {2, 1, 1, kIns}, {2, 2, 2, kEq}};
    EXPECT_EQ(apart.segments, want);
    EXPECT_EQ(apart.shift_segments, want);
    EXPECT_EQ(apart.bands.size(), 2u);
    // The same row repeated elsewhere in the baseline lets the scan pass it,
    // and the run folds.
    const RowAlignmentRecord folded = align_ok(letters("ambcm", "mXbcm"));
    EXPECT_EQ(folded.segments.front(), (Seg{0, 0, 1, kDel}));
    EXPECT_EQ(folded.shift_segments, (std::vector<Seg>{{0, 0, 2, kRep}, {2, 2, 3, kEq}}));
    EXPECT_TRUE(folded.bands.empty());
    // Equal segments passed after the run's last change are not part of it.
    const RowAlignmentRecord tail = align_ok(letters("awwbww", "wwXbww"));
    // The run covers a w w against w w X; b w w after the last change stay Equal, even though w w
    // also occurs inside the run.
    EXPECT_EQ(tail.shift_segments, (std::vector<Seg>{{0, 0, 3, kRep}, {3, 3, 3, kEq}}));
}

TEST(AlignRows, RandomSequencesKeepInvariants) {
    std::mt19937 rng(1234);
    auto random_rows = [&](std::size_t max_len) {
        // A length from 0 to max_len inclusive, filled from four letters so that rows repeat
        // often.
        std::string s(rng() % (max_len + 1), 'a');
        for (char& c : s) c = "abcw"[rng() % 4];
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        const std::string a = random_rows(12), b = random_rows(12);
        const Pair p = letters(a, b, 2);
        // No cap, so every pair aligns and the record's minimum distance can be compared with the
        // DP distance.
        const RowAlignmentRecord r = align_ok(p, ratio(1.0, std::numeric_limits<std::uint64_t>::max()));
        ASSERT_TRUE(r.aligned) << a << " / " << b;
        SCOPED_TRACE(a + " / " + b);
        expect_tiles(r.segments, a, b);
        expect_tiles(r.shift_segments, a, b);
        EXPECT_EQ(r.edit_distance, dp_distance(a, b));
        // Each changed row counts as one delete plus one insert.
        EXPECT_EQ(r.edit_distance, r.inserted_rows + r.deleted_rows + 2 * r.changed_rows);
        EXPECT_EQ(r.bands, build_shift_bands(r.shift_segments));
        EXPECT_EQ(r.fingerprint, pair_fingerprint(p.view));
        // The search stops at the first level that reaches the end.
        EXPECT_TRUE(align_ok(p, ratio(1.0, r.edit_distance)).aligned);
        if (r.edit_distance > 0) {
            // One below the distance is refused, so the reported distance is the smallest that
            // aligns.
            EXPECT_FALSE(align_ok(p, ratio(1.0, r.edit_distance - 1)).aligned);
        }
    }
}

TEST(AlignRows, LongPairsWithFewChangesUnderHugeBudget) {
    std::string a(1000, 'w'), b;
    // (i * 7) % 10 goes through all ten digits before repeating, so a is a period-10 cycle of the
    // letters a to j.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = "abcdefghij"[(i * 7) % 10];
    // b inserts x and y at the top and z after 500 rows, and drops a's last 50 rows. The three new
    // letters are not in a, so the distance is 3 + 50 = 53.
    b = "xy" + a.substr(0, 500) + "z" + a.substr(500, 450);
    const RowAlignmentRecord r =
        align_ok(letters(a, b, 1), ratio(1.0, std::numeric_limits<std::uint64_t>::max()));
    ASSERT_TRUE(r.aligned);
    EXPECT_EQ(r.edit_distance, dp_distance(a, b));
}

TEST(SegmentRows, ContextRowsWhereBothImagesHaveThem) {
    // One row is 3 pixels × 4 bytes = 12 bytes.
    const Pair p = letters("abcd", "abXYd");
    const std::uint64_t row = 3 * 4;
    struct Case {
        Seg seg;
        std::uint64_t rows, before;
    } cases[] = {
        {{2, 2, 1, kRep}, 3, 1},  // rows above and below in both
        {{0, 2, 2, kRep}, 3, 0},  // baseline row 0: no row above
        {{2, 0, 2, kRep}, 2, 0},  // current row 0: no row above; baseline ends
        {{0, 0, 2, kRep}, 3, 0},  // row below only
        {{3, 4, 1, kRep}, 2, 1},  // ends at the last row of both
        {{1, 1, 3, kRep}, 4, 1},  // ends at the baseline's last row
        {{0, 0, 4, kRep}, 4, 0},
    };
    for (const Case& c : cases) {
        const SegmentRows v = segment_rows_with_context(p.view, c.seg);
        EXPECT_EQ(v.rows, c.rows) << c.seg.baseline_start << "," << c.seg.current_start;
        EXPECT_EQ(v.before, c.before);
        // The views point into the original buffers at the first context row, so nothing is
        // copied.
        EXPECT_EQ(v.baseline.data(), p.baseline.data() + (c.seg.baseline_start - c.before) * row);
        EXPECT_EQ(v.current.data(), p.current.data() + (c.seg.current_start - c.before) * row);
        EXPECT_EQ(v.baseline.size(), c.rows * row);
        EXPECT_EQ(v.current.size(), c.rows * row);
    }
    // Baseline rows 3..4 run past its 4 rows, and current rows 4..5 run past its 5 rows: both are
    // internal faults.
    EXPECT_THROW(segment_rows_with_context(p.view, Seg{3, 0, 2, kRep}), InternalFault);
    EXPECT_THROW(segment_rows_with_context(p.view, Seg{0, 4, 2, kRep}), InternalFault);
}

TEST(MovedRows, SetHelpers) {
    const std::vector<std::uint64_t> a = {10, 11, 12, 13}, b = {20, 22, 12};
    // The baseline hashes are stood in by the numbers in a, one per row.
    const std::vector<Seg> run = {{0, 0, 1, kDel}, {1, 0, 1, kEq}, {2, 1, 2, kDel}, {4, 1, 2, kIns}};
    RowHashSet set;
    collect_deleted_row_hashes(run, a, set);
    // Only Delete rows are collected: row 0 (10) and rows 2..3 (12, 13). The Equal row 11 and the
    // Insert segment are skipped.
    EXPECT_EQ(set, (RowHashSet{10, 12, 13}));
    const std::vector<Seg> fresh = {{0, 0, 2, kIns}, {0, 2, 1, kEq}};  // 20, 22; the Equal row is not looked at
    // The inserted rows 20 and 22 are not among the deleted hashes.
    EXPECT_FALSE(next_moved_inserted_row(fresh, b, set));
    const std::vector<Seg> moved = {{0, 0, 1, kDel}, {1, 1, 2, kIns}};  // 22, then 12
    // The Insert segment covers current rows 1..2, hashes 22 and 12, and 12 was deleted, so a
    // moved row is found.
    EXPECT_TRUE(next_moved_inserted_row(moved, b, set));
}

namespace {

// Rows of grey pixels; `dark` marks pixels of a row painted black.
std::vector<std::uint8_t> grey_rows(const std::vector<std::uint8_t>& greys, std::uint64_t width,
                                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& dark = {}) {
    // Each grey value becomes one row of opaque grey pixels; each dark (row, x) pair blackens that
    // pixel's colour bytes and keeps its alpha.
    std::vector<std::uint8_t> img;
    for (std::uint8_t g : greys)
        for (std::uint64_t x = 0; x < width; ++x) img.insert(img.end(), {g, g, g, 255});
    for (auto [row, x] : dark) std::fill_n(img.begin() + (row * width + x) * 4, 3, 0);
    return img;
}

}  // namespace

TEST(SegmentDiffMask, ResidualCountsOnlyTheReplacedRows) {
    // a b c against a X c: X is b with two lone black pixels. Rows a and c
    // also differ from b, but they are context only.
    const std::uint64_t w = 5;
    // Two black pixels at x = 1 and x = 3 of current row 1.
    Pair p(grey_rows({10, 200, 30}, w), 3, grey_rows({10, 200, 30}, w, {{1, 1}, {1, 3}}), 3, w);
    const RowAlignmentRecord r = align_ok(p, AlignOptions{});
    ASSERT_TRUE(r.aligned);
    EXPECT_EQ(r.segments, (std::vector<Seg>{{0, 0, 1, kEq}, {1, 1, 1, kRep}, {2, 2, 1, kEq}}));
    // Only the Replace row's two black pixels are counted, not the context rows.
    EXPECT_EQ(r.residual_count, 2u);
    auto mask = segment_diff_mask(p.view, r.segments[1], PixelDiffOptions{});
    ASSERT_TRUE(mask.has_value());
    // The mask is 1 row × 5 pixels with a 1 at each black pixel.
    EXPECT_EQ(*mask, (ByteBuffer{0, 1, 0, 1, 0}));

    // At the top of both images there is no context row above; the mask is
    // still len x width.
    Pair top(grey_rows({200, 200, 30}, w), 3, grey_rows({200, 200, 30}, w, {{0, 4}, {1, 0}}), 3, w);
    auto top_mask = segment_diff_mask(top.view, Seg{0, 0, 2, kRep}, PixelDiffOptions{});
    ASSERT_TRUE(top_mask.has_value());
    EXPECT_EQ(*top_mask, (ByteBuffer{0, 0, 0, 0, 1, 1, 0, 0, 0, 0}));

    PixelDiffOptions bad;
    bad.threshold = std::numeric_limits<double>::quiet_NaN();
    // A bad threshold is reported before any mask is built.
    auto err = segment_diff_mask(p.view, r.segments[1], bad);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().text, "threshold must be in the range [0.0, 1.0]");
}

TEST(SegmentDiffMask, ResidualCountFollowsTheMaskRuleAtThresholdZero) {
    // a b c against a X c. X differs from b in two transparent pixels (other
    // colour under alpha 0: different words, no visible difference) and one
    // black pixel. At threshold 0 without anti-aliasing detection the mask
    // marks every differing word; otherwise only visible differences count.
    const std::uint64_t w = 5;
    std::vector<std::uint8_t> base = grey_rows({10, 200, 30}, w);
    std::vector<std::uint8_t> cur = grey_rows({10, 200, 30}, w, {{1, 3}});
    auto set_px = [&](std::vector<std::uint8_t>& img, std::uint64_t x, std::array<std::uint8_t, 4> v) {
        std::copy(v.begin(), v.end(), img.begin() + (w + x) * 4);
    };
    set_px(base, 0, {1, 2, 3, 0});
    set_px(cur, 0, {9, 9, 9, 0});
    set_px(base, 2, {5, 5, 5, 0});
    set_px(cur, 2, {0, 0, 0, 0});
    // The dark pixel at x = 3 and the two transparent pixels at x = 0 and 2 all sit in row 1 of
    // the current image.
    const Pair p(base, 3, cur, 3, w);
    struct Case {
        double threshold;
        bool include_aa;
        std::uint64_t counted;
    };
    // At threshold 0 without anti-aliasing detection all three differing pixels are counted; with
    // it, or at threshold 0.1, only the black pixel is.
    for (const Case c : {Case{0.0, false, 3}, Case{0.0, true, 1}, Case{0.1, false, 1}}) {
        SCOPED_TRACE(testing::Message() << c.threshold << " " << c.include_aa);
        PixelDiffOptions o;
        o.threshold = c.threshold;
        o.include_aa = c.include_aa;
        const RowAlignmentRecord r = align_ok(p, AlignOptions{}, o);
        ASSERT_EQ(r.segments, (std::vector<Seg>{{0, 0, 1, kEq}, {1, 1, 1, kRep}, {2, 2, 1, kEq}}));
        EXPECT_EQ(r.residual_count, c.counted);
        const ByteBuffer mask = segment_diff_mask(p.view, r.segments[1], o).value();
        EXPECT_EQ(static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), 1)), c.counted);
        // The context mask also covers one row above and one below, 3 × 5 in all, and its own()
        // part matches the segment mask.
        const SegmentContextMask in_context = segment_context_mask(p.view, r.segments[1], o).value();
        EXPECT_EQ(in_context.mask.size(), 3 * w);
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), in_context.own().begin(), in_context.own().end()));
    }
}

// ---- Shift-aware analyses ----

namespace {

// A pair, its record and the pair's fingerprint, as the shift-aware calls expect them.
struct Aligned {
    Pair pair;
    RowAlignmentRecord record;
    std::uint64_t fingerprint;
};

// Aligns at ratio 1.0. Moving the Pair moves its vectors, whose storage carries over, so the view
// built in the Pair constructor stays valid.
Aligned aligned_letters(std::string_view base, std::string_view cur, std::uint64_t width = 3) {
    Pair p = letters(base, cur, width);
    RowAlignmentRecord r = align_ok(p);
    EXPECT_TRUE(r.aligned);
    const std::uint64_t fp = pair_fingerprint(p.view);
    return Aligned{std::move(p), std::move(r), fp};
}

// Records a failure on error and returns an empty canvas, so the test can go on.
ShiftAwareCanvas canvas_of(const Aligned& a, const PixelDiffOptions& o = {}) {
    auto c = aligned_diff_canvas(a.pair.view, a.record, a.fingerprint, o);
    EXPECT_TRUE(c.has_value());
    return c.value_or(ShiftAwareCanvas{});
}

// The faded current row y, as the canvas shows unchanged content.
std::vector<std::uint8_t> faded_row(const Aligned& a, std::uint64_t y, double alpha = 0.1) {
    const std::uint64_t w = a.pair.view.width;
    std::vector<std::uint8_t> out;
    for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint8_t* p = a.pair.current.data() + (y * w + x) * 4;
        const std::uint8_t g = grey_fade(p[0], p[1], p[2], p[3], alpha);
        out.insert(out.end(), {g, g, g, 255});
    }
    return out;
}

std::vector<std::uint8_t> solid_row(std::uint64_t w, Rgb c) {
    // Starts as all 255, so each pixel keeps alpha 255 after its colour bytes are copied in.
    std::vector<std::uint8_t> out(w * 4, 255);
    for (std::uint64_t x = 0; x < w; ++x) std::copy(c.begin(), c.end(), out.begin() + x * 4);
    return out;
}

std::vector<std::uint8_t> canvas_row(const ShiftAwareCanvas& c, std::uint64_t y) {
    const auto* p = c.rgba.data() + y * c.width * 4;
    return std::vector<std::uint8_t>(p, p + c.width * 4);
}

// min_pixels 1 keeps clusters of a single differing pixel, so every difference is reported.
ClusterOptions every_pixel() {
    ClusterOptions o;
    o.min_pixels = 1;
    o.dilation = 0;
    return o;
}

}  // namespace

TEST(ShiftAware, ChecksComeFirstInOrder) {
    Aligned a = aligned_letters("abcde", "xabcd");
    PixelDiffOptions bad;
    bad.threshold = std::numeric_limits<double>::quiet_NaN();
    // Runs all four aligned operations with the same record, fingerprint and options, expects each
    // to fail, and collects their errors.
    auto kinds = [&](const RowAlignmentRecord& r, std::uint64_t fp, const PixelDiffOptions& o) {
        std::vector<ImageOpError> errs;
        auto s = aligned_pair_ssim(a.pair.view, r, fp);
        auto c = aligned_pair_clusters(a.pair.view, r, fp, o, ClusterOptions{});
        auto d = aligned_diff_canvas(a.pair.view, r, fp, o);
        auto png = aligned_diff_png(a.pair.view, r, fp, o);
        EXPECT_FALSE(s.has_value() || c.has_value() || d.has_value() || png.has_value());
        if (!s) errs.push_back(s.error());
        if (!c) errs.push_back(c.error());
        if (!d) errs.push_back(d.error());
        if (!png) errs.push_back(png.error());
        return errs;
    };
    // Distance 2 over 10 rows exceeds ratio 0.1, so the record is refused.
    RowAlignmentRecord not_aligned = align_ok(a.pair, ratio(0.1));
    ASSERT_FALSE(not_aligned.aligned);
    // Although the threshold is also NaN, each call reports NotRowAligned first.
    for (const auto& e : kinds(not_aligned, a.fingerprint, bad)) {
        EXPECT_EQ(e.kind, ImageOpErrorKind::NotRowAligned);
        EXPECT_EQ(image_op_error_message(e), "images could not be row-aligned");
    }
    // The right fingerprint with a different current height or width still makes the record
    // foreign, ahead of the bad threshold.
    RowAlignmentRecord taller = a.record;
    taller.current_height = 6;
    RowAlignmentRecord wider = a.record;
    wider.width = 4;
    for (const auto& e : kinds(taller, a.fingerprint, bad)) EXPECT_EQ(e.kind, ImageOpErrorKind::ForeignAlignment);
    for (const auto& e : kinds(wider, a.fingerprint, bad)) EXPECT_EQ(e.kind, ImageOpErrorKind::ForeignAlignment);
    for (const auto& e : kinds(a.record, a.fingerprint + 1, bad)) {
        EXPECT_EQ(e.kind, ImageOpErrorKind::ForeignAlignment);
        EXPECT_EQ(image_op_error_message(e), "alignment does not belong to this image pair");
    }
    // With a matching alignment, the options are checked: threshold, then alpha.
    PixelDiffOptions bad_alpha;
    bad_alpha.alpha = 1.5;
    // With the record accepted, a NaN threshold is reported before anything else.
    auto c = aligned_pair_clusters(a.pair.view, a.record, a.fingerprint, bad, ClusterOptions{});
    EXPECT_EQ(c.error().text, "threshold must be in the range [0.0, 1.0]");
    auto d = aligned_diff_canvas(a.pair.view, a.record, a.fingerprint, bad_alpha);
    EXPECT_EQ(d.error().text, "alpha must be in the range [0.0, 1.0]");
    // The SSIM takes no options.
    EXPECT_TRUE(aligned_pair_ssim(a.pair.view, a.record, a.fingerprint).has_value());
    // An alignment made for another pair with the same rows is accepted.
    Aligned twin = aligned_letters("abcde", "xabcd");
    // The twin has the same pixels, so its fingerprint matches that of a's pair and a's record is
    // accepted.
    EXPECT_TRUE(aligned_pair_ssim(twin.pair.view, a.record, twin.fingerprint).has_value());
}

TEST(ShiftAware, PushedDownContent) {
    const Aligned a = aligned_letters("abcde", "xabcd");
    // The matched rows are identical, so the score is exactly 1.0 and there are no clusters.
    EXPECT_EQ(aligned_pair_ssim(a.pair.view, a.record, a.fingerprint).value(), 1.0);
    const auto clusters = aligned_pair_clusters(a.pair.view, a.record, a.fingerprint, {}, every_pixel()).value();
    EXPECT_TRUE(clusters.clusters.empty());
    EXPECT_EQ(clusters.total_clusters, 0u);
    const ShiftAwareCanvas c = canvas_of(a);
    ASSERT_EQ(c.width, 3u);
    ASSERT_EQ(c.height, 5u);
    // The inserted row x is drawn in solid red. The deleted row e has current start 5, which falls
    // below the 5-row canvas.
    EXPECT_EQ(canvas_row(c, 0), solid_row(3, {255, 0, 0}));
    for (std::uint64_t y = 1; y < 5; ++y) EXPECT_EQ(canvas_row(c, y), faded_row(a, y)) << y;
}

TEST(ShiftAware, IdenticalImagesAndEmptyMatches) {
    const Aligned a = aligned_letters("abcb", "abcb");
    EXPECT_EQ(aligned_pair_ssim(a.pair.view, a.record, a.fingerprint).value(), 1.0);
    EXPECT_EQ(aligned_pair_clusters(a.pair.view, a.record, a.fingerprint, {}, every_pixel())->total_clusters, 0u);
    PixelDiffOptions o;
    o.alpha = 0.6;
    const ShiftAwareCanvas c = canvas_of(a, o);
    // Unchanged rows follow the alpha option: here faded at 0.6.
    for (std::uint64_t y = 0; y < 4; ++y) EXPECT_EQ(canvas_row(c, y), faded_row(a, y, 0.6));

    // Nothing matched (baseline of 0 rows), or a width of 0: the score is 1.0.
    Pair grow = letters("", "ab");
    const RowAlignmentRecord g = align_ok(grow, ratio(1.0));
    // A baseline of 0 rows leaves nothing matched, and the score is 1.0.
    EXPECT_EQ(aligned_pair_ssim(grow.view, g, pair_fingerprint(grow.view)).value(), 1.0);
    Pair flat = letters("", "", 0);
    flat.view.baseline_height = 3;
    flat.view.current_height = 2;
    const RowAlignmentRecord f = align_ok(flat, ratio(0.0));
    EXPECT_EQ(aligned_pair_ssim(flat.view, f, pair_fingerprint(flat.view)).value(), 1.0);
    // Width 0: the canvas has the current height of 2 but no bytes.
    const ShiftAwareCanvas fc = aligned_diff_canvas(flat.view, f, pair_fingerprint(flat.view), {}).value();
    EXPECT_EQ(fc.height, 2u);
    EXPECT_TRUE(fc.rgba.empty());
}

TEST(ShiftAware, ReplaceAtTheTopHasNoContextAbove) {
    // Row 0 changed: diff of rows 0..1 (the row below as context), row 0 kept.
    const std::uint64_t w = 4;
    // Current row 0 has black pixels at x = 1 and 2; rows 1 and 2 are unchanged.
    Pair p(grey_rows({200, 90, 40}, w), 3, grey_rows({200, 90, 40}, w, {{0, 1}, {0, 2}}), 3, w);
    const RowAlignmentRecord r = align_ok(p);
    ASSERT_EQ(r.shift_segments.front(), (Seg{0, 0, 1, kRep}));
    // This fingerprint of 0 is not used; fp below is the pair's real fingerprint.
    const Aligned a{std::move(p), r, 0};
    const std::uint64_t fp = pair_fingerprint(a.pair.view);
    const ShiftAwareCanvas c = aligned_diff_canvas(a.pair.view, a.record, fp, {}).value();
    // The diff image of rows 0..1 in both images: the Replace row plus its context row below.
    const DiffImage d = diff_image_rgba(ByteView(a.pair.baseline.data(), 2 * w * 4),
                                        ByteView(a.pair.current.data(), 2 * w * 4), w, 2, {})
                            .value();
    EXPECT_EQ(canvas_row(c, 0), std::vector<std::uint8_t>(d.rgba.begin(), d.rgba.begin() + w * 4));
    // Pixel 1 of row 0 is bytes 4..7; red 255, green 0 is the diff colour.
    EXPECT_EQ(c.rgba[4], 255);  // a differing pixel in diff_color
    EXPECT_EQ(c.rgba[5], 0);
    EXPECT_EQ(canvas_row(c, 1), faded_row(a, 1));
    EXPECT_EQ(canvas_row(c, 2), faded_row(a, 2));
}

TEST(ShiftAware, FoldedRunIsDrawnWithItsContextRow) {
    // a w w b c against w w X b c: no Replace in `segments`, one of three rows
    // in `shift_segments`.
    const Aligned a = aligned_letters("awwbc", "wwXbc", 4);
    ASSERT_EQ(a.record.residual_count, 0u);
    ASSERT_EQ(a.record.shift_segments.front(), (Seg{0, 0, 3, kRep}));
    const std::uint64_t w = 4, row = w * 4;
    const ShiftAwareCanvas c = canvas_of(a);
    // The diff of rows 0..3: the three folded rows plus the context row below.
    const DiffImage d = diff_image_rgba(ByteView(a.pair.baseline.data(), 4 * row),
                                        ByteView(a.pair.current.data(), 4 * row), w, 4, {})
                            .value();
    // The canvas's first three rows equal the diff image's; the context row is not drawn from it.
    EXPECT_EQ(std::vector<std::uint8_t>(c.rgba.begin(), c.rgba.begin() + 3 * row),
              std::vector<std::uint8_t>(d.rgba.begin(), d.rgba.begin() + 3 * row));
    EXPECT_EQ(canvas_row(c, 3), faded_row(a, 3));
    EXPECT_EQ(canvas_row(c, 4), faded_row(a, 4));

    const auto clusters = aligned_pair_clusters(a.pair.view, a.record, a.fingerprint, {}, every_pixel()).value();
    const DiffMask m = diff_mask_rgba(ByteView(a.pair.baseline.data(), 4 * row),
                                      ByteView(a.pair.current.data(), 4 * row), w, 4, {})
                           .value();
    std::uint64_t in_rows = 0;
    // Counts mask marks in the three run rows only, reading each mark as 0 or 1.
    for (std::uint64_t i = 0; i < 3 * w; ++i) in_rows += m.mask[i];
    ASSERT_GT(in_rows, 0u);
    std::uint64_t clustered = 0;
    for (const auto& cl : clusters.clusters) {
        clustered += cl.pixel_count;
        // No cluster reaches the context row or the rows below.
        EXPECT_LE(cl.y + cl.height, 3u);
    }
    // Every marked pixel in the run rows ends up in some cluster.
    EXPECT_EQ(clustered, in_rows);
}

TEST(ShiftAware, BandColours) {
    // a w w b against w w a b: a Deleted band at row 0, an Inserted one at row 2.
    const Aligned a = aligned_letters("awwb", "wwab");
    ASSERT_EQ(a.record.bands.size(), 2u);
    const Rgb red{255, 0, 0}, blue{0, 0, 255};
    const ShiftAwareCanvas plain = canvas_of(a);
    EXPECT_EQ(canvas_row(plain, 0), solid_row(3, red));
    EXPECT_EQ(canvas_row(plain, 1), faded_row(a, 1));
    // Both bands default to red.
    EXPECT_EQ(canvas_row(plain, 2), solid_row(3, red));
    PixelDiffOptions alt;
    alt.diff_color_alt = blue;
    // diff_color_alt recolours the Deleted band at row 0 blue, while the Inserted band at row 2
    // stays red.
    const ShiftAwareCanvas c = canvas_of(a, alt);
    EXPECT_EQ(canvas_row(c, 0), solid_row(3, blue));
    EXPECT_EQ(canvas_row(c, 2), solid_row(3, red));

    // The PNG is the canvas without its alpha channel.
    const ByteBuffer png = aligned_diff_png(a.pair.view, a.record, a.fingerprint, alt).value();
    const DecodedImage back = decode_png_rgba(view_of(png)).value();
    EXPECT_EQ(back.width, 3u);
    EXPECT_EQ(back.height, 4u);
    // The decoded image has the current size, 3 × 4, and the same bytes as the canvas.
    EXPECT_TRUE(std::equal(back.rgba.begin(), back.rgba.end(), c.rgba.begin(), c.rgba.end()));
}

TEST(ShiftAware, SsimComparesReplacedRowsWithTheirReplacements) {
    // Pushed down by one row, and row c changed: the matched rows are
    // a b c d against a b X d.
    const Aligned a = aligned_letters("abcde", "xabXd", 12);
    ASSERT_EQ(a.record.segments, (std::vector<Seg>{{0, 0, 1, kIns},
                                                   {0, 1, 2, kEq},
                                                   {2, 3, 1, kRep},
                                                   {3, 4, 1, kEq},
                                                   {4, 5, 1, kDel}}));
    // The matched rows taken as one 12 × 4 pair: deleted and inserted rows are left out, and the
    // Replace row faces its replacement.
    const Pair matched = letters("abcd", "abXd", 12);
    const double want = ssim_rgba(ByteView(matched.baseline), ByteView(matched.current), 12, 4).value();
    const double got = aligned_pair_ssim(a.pair.view, a.record, a.fingerprint).value();
    // Equal, not near: the gathered rows must give the very same score.
    EXPECT_EQ(got, want);
    // Below 1.0 because X differs from c.
    EXPECT_LT(got, 1.0);
}

TEST(ShiftAware, SsimGathersMatchedRowsOfBothImages) {
    // Rows inserted in two places and deleted in one, so that neither image's
    // matched rows are one block. Width 8 takes the global score, the others
    // the windowed one; the wide pair spans several row bands.
    for (std::uint64_t w : {8u, 16u, 300u}) {
        SCOPED_TRACE(w);
        std::mt19937 rng(static_cast<unsigned>(w));
        auto random_row = [&] {
            std::vector<std::uint8_t> r(w * 4);
            for (auto& b : r) b = static_cast<std::uint8_t>(rng());
            return r;
        };
        std::vector<std::vector<std::uint8_t>> rows;
        for (int i = 0; i < 1200; ++i) rows.push_back(random_row());
        std::vector<std::uint8_t> base, cur, want_x, want_y;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            base.insert(base.end(), rows[i].begin(), rows[i].end());
            if (i == 100 || i == 900)
                for (int k = 0; k < 4; ++k) {
                    const auto extra = random_row();
                    cur.insert(cur.end(), extra.begin(), extra.end());
                }
            // Rows 600..609 are left out of the current image: 10 deleted rows. Only rows present
            // in both go into want_x and want_y.
            if (i >= 600 && i < 610) continue;
            auto row = rows[i];
            if (i == 300) row[5] ^= 0x40;  // a replaced row still counts, against its replacement
            cur.insert(cur.end(), row.begin(), row.end());
            want_x.insert(want_x.end(), rows[i].begin(), rows[i].end());
            want_y.insert(want_y.end(), row.begin(), row.end());
        }
        // The current height is 1200 + 8 - 10 = 1198.
        const Pair p(base, 1200, cur, 1198, w);
        const RowAlignmentRecord r = align_ok(p);
        ASSERT_TRUE(r.aligned);
        ASSERT_EQ(r.inserted_rows, 8u);
        ASSERT_EQ(r.deleted_rows, 10u);
        ASSERT_EQ(r.changed_rows, 1u);
        // 1200 - 10 = 1190 matched rows, including the replaced row 300.
        const double want = ssim_rgba(ByteView(want_x), ByteView(want_y), w, 1190).value();
        EXPECT_EQ(aligned_pair_ssim(p.view, r, pair_fingerprint(p.view)).value(), want);
    }
}

TEST(ShiftAware, SsimRefusesBuffersShorterThanTheirHeight) {
    // A record that matches the pair's sizes and fingerprint, over a current
    // buffer cut one byte short: an internal fault, whether the matched rows
    // are one block of the image (first pair) or gathered (second).
    for (auto [base, cur] : {std::pair{"abcde", "xabcd"}, std::pair{"abcde", "abxcde"}}) {
        const Aligned a = aligned_letters(base, cur);
        ImagePair cut = a.pair.view;
        // The full current size is the letter count × width 3 × 4 bytes; cutting one byte leaves
        // the last row short.
        cut.current = cut.current.first(std::string_view(cur).size() * 3 * 4 - 1);
        EXPECT_THROW((void)aligned_pair_ssim(cut, a.record, a.fingerprint), InternalFault) << cur;
    }
}
