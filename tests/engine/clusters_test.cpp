/*
 * Tests find_clusters, dilate_mask and clusters_from_stats. Together they grow a byte mask by a
 * square dilation, label 8-connected components of pixels equal to 1, filter them by min_pixels
 * and min_side, sort them largest first, cut them to max_clusters and then merge nearby boxes.
 * Hand-built masks pin exact records, and the 4-pixel dilation and 16-pixel minimum are the usual
 * defaults. Randomized masks are compared with slow helpers defined here: naive_dilate, a flood
 * fill, a literal per-pixel union-find and literal_merge. The last test chains these helpers in
 * the order dilate, label, filter, count, truncate, merge, re-sort, and expects find_clusters to
 * match that order.
 */
#include "engine/clusters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/fault.hpp"

using namespace korvendi;

namespace {

// Row-major byte mask of w*h bytes, all zero at first; set and fill return *this so drawing calls
// chain.
struct Mask {
    std::uint64_t w, h;
    ByteBuffer bytes;
    Mask(std::uint64_t w_, std::uint64_t h_) : w(w_), h(h_), bytes(w_ * h_, 0) {}
    Mask& set(std::uint64_t x, std::uint64_t y, std::uint8_t v = 1) {
        // x must be below w and y below h, since the index is y*w+x into a buffer of w*h bytes.
        bytes[y * w + x] = v;
        return *this;
    }
    Mask& fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1) {  // inclusive
        for (auto y = y0; y <= y1; ++y)
            for (auto x = x0; x <= x1; ++x) set(x, y);
        return *this;
    }
    ClustersResultRecord clusters(const ClusterOptions& o = {}) const {
        return find_clusters(view_of(bytes), w, h, o);
    }
};

// With dilation 4 a single pixel grows to a 9x9 box of 81 pixels, well over the 16 minimum; with
// dilation 0 the same pixel is filtered out.
ClusterOptions opts(std::uint64_t dilation = 4, std::uint64_t min_pixels = 16) {
    ClusterOptions o;
    o.dilation = dilation;
    o.min_pixels = min_pixels;
    return o;
}

// Arguments are box origin, box size, centroid, pixel count and how many clusters were merged into
// this one (1 if none).
ClusterRecord rec(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h, double cx, double cy,
                  std::uint64_t n, std::uint64_t merged = 1) {
    return ClusterRecord{x, y, w, h, cx, cy, n, merged};
}

// Box of a single differing pixel grown by 4, away from the border.
ClusterRecord dot(std::uint64_t x, std::uint64_t y) { return rec(x - 4, y - 4, 9, 9, x, y, 81); }

// ---- references -------------------------------------------------------

ByteBuffer naive_dilate(const ByteBuffer& m, std::int64_t w, std::int64_t h, std::int64_t d) {
    // Each output byte is 1 when any non-zero input lies within d in both x and y (a square window
    // clipped to the image); signed coordinates let y-d and x-d go below zero before clamping.
    ByteBuffer out(m.size(), 0);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            std::uint8_t v = 0;
            // The !v test stops scanning further rows once a hit is found, because the break only
            // leaves the inner column loop.
            for (std::int64_t yy = std::max<std::int64_t>(0, y - d); yy <= std::min(h - 1, y + d) && !v; ++yy)
                for (std::int64_t xx = std::max<std::int64_t>(0, x - d); xx <= std::min(w - 1, x + d); ++xx)
                    if (m[yy * w + xx] != 0) {
                        v = 1;
                        break;
                    }
            out[y * w + x] = v;
        }
    return out;
}

// Per-pixel union-find exactly as the labelling is defined: full label image,
// four neighbours in order, min of labels, union by rank, path halving.
std::vector<ClusterRecord> literal_label_clusters(const ByteBuffer& m, std::uint64_t w, std::uint64_t h) {
    // Label 0 means background, and parent[0] is a reserved slot so the first real label is 1.
    std::vector<std::uint32_t> label(w * h, 0), parent{0};
    std::vector<std::uint8_t> rank{0};
    // Path halving: each step points a node at its grandparent, which shortens later lookups.
    auto find = [&](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            // Only bytes equal to exactly 1 are foreground; 7, 255 and other non-zero values count
            // as background here.
            if (m[y * w + x] != 1) continue;
            std::uint32_t work = 0;
            // Above-left, above, above-right and left: in raster order these are the only
            // 8-neighbours already labelled.
            const std::int64_t nb[4][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}};
            for (auto& d : nb) {
                const std::int64_t nx = std::int64_t(x) + d[0], ny = std::int64_t(y) + d[1];
                // No test against h is needed, because every neighbour lies on this row or the row
                // above.
                if (nx < 0 || ny < 0 || nx >= std::int64_t(w)) continue;
                const std::uint32_t n = label[ny * w + nx];
                if (n == 0) continue;
                if (work == 0) {
                    work = n;
                    continue;
                }
                // Union by rank: the lower-rank root goes under the higher one, and on a tie b
                // goes under a and a's rank grows.
                const std::uint32_t a = find(work), b = find(n);
                if (a != b) {
                    if (rank[a] < rank[b]) {
                        parent[a] = b;
                    } else if (rank[a] > rank[b]) {
                        parent[b] = a;
                    } else {
                        parent[b] = a;
                        ++rank[a];
                    }
                }
                // The pixel keeps the smallest label among its labelled neighbours, even when the
                // union root is a different label.
                work = std::min(work, n);
            }
            // No labelled neighbour means a new component, whose label is its own parent.
            if (work == 0) {
                work = static_cast<std::uint32_t>(parent.size());
                parent.push_back(work);
                rank.push_back(0);
            }
            label[y * w + x] = work;
        }
    // Stats are indexed by root label, so entries for non-root labels stay empty;
    // clusters_from_stats skips empty entries even with min_pixels 0, as the ClustersFromStats
    // test shows.
    std::vector<ComponentStats> stats(parent.size());
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            if (!label[y * w + x]) continue;
            auto& s = stats[find(label[y * w + x])];
            ++s.count;
            s.sum_x += x;
            s.sum_y += y;
            s.min_x = std::min(s.min_x, x);
            s.max_x = std::max(s.max_x, x);
            s.min_y = std::min(s.min_y, y);
            s.max_y = std::max(s.max_y, y);
        }
    // The stable sort orders by pixel count, largest first, and keeps equal counts in root-label
    // order; that is the exact order find_clusters must reproduce.
    auto out = clusters_from_stats(stats, 1, 0);
    std::stable_sort(out.begin(), out.end(),
                     [](const ClusterRecord& a, const ClusterRecord& b) { return a.pixel_count > b.pixel_count; });
    return out;
}

// Components by flood fill, as (count, box, sums) in a canonical order.
using Component = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::uint64_t, std::uint64_t>;
// Depth-first fill over 8-neighbours with an explicit stack; a pixel is marked seen when pushed,
// so each one is visited once. The tuple holds count, left, top, width, height, sum of x and sum
// of y, and sorting makes the comparison independent of order.
std::vector<Component> flood_components(const ByteBuffer& m, std::int64_t w, std::int64_t h) {
    std::vector<std::uint8_t> seen(m.size(), 0);
    std::vector<Component> out;
    std::vector<std::int64_t> stack;
    for (std::int64_t start = 0; start < w * h; ++start) {
        if (m[start] != 1 || seen[start]) continue;
        // The box minimums start at the largest value so the first pixel sets them.
        std::uint64_t n = 0, sx = 0, sy = 0, x0 = ~0ull, y0 = ~0ull, x1 = 0, y1 = 0;
        seen[start] = 1;
        stack.push_back(start);
        while (!stack.empty()) {
            const std::int64_t p = stack.back();
            stack.pop_back();
            const std::int64_t x = p % w, y = p / w;
            ++n, sx += x, sy += y;
            x0 = std::min<std::uint64_t>(x0, x), x1 = std::max<std::uint64_t>(x1, x);
            y0 = std::min<std::uint64_t>(y0, y), y1 = std::max<std::uint64_t>(y1, y);
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const std::int64_t q = ny * w + nx;
                    if (m[q] == 1 && !seen[q]) {
                        seen[q] = 1;
                        stack.push_back(q);
                    }
                }
        }
        out.emplace_back(n, x0, y0, x1 - x0 + 1, y1 - y0 + 1, sx, sy);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Rebuilds coordinate sums as centroid times count, rounded to the nearest integer, so clusters
// can be compared with flood_components tuples.
std::vector<Component> as_components(const std::vector<ClusterRecord>& cs) {
    std::vector<Component> out;
    for (const auto& c : cs)
        out.emplace_back(c.pixel_count, c.x, c.y, c.width, c.height,
                         static_cast<std::uint64_t>(c.centroid_x * double(c.pixel_count) + 0.5),
                         static_cast<std::uint64_t>(c.centroid_y * double(c.pixel_count) + 0.5));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

namespace korvendi {
// Lets gtest print ClusterRecord values in failure messages; it is defined in korvendi so
// argument-dependent lookup finds it.
void PrintTo(const ClusterRecord& c, std::ostream* os) {
    *os << "{x " << c.x << " y " << c.y << " " << c.width << "x" << c.height << " centroid (" << c.centroid_x
        << ", " << c.centroid_y << ") n " << c.pixel_count << " merged " << c.merged_from << "}";
}
}  // namespace korvendi

// ---- basic shapes -------------------------------------------------------

TEST(FindClusters, EmptyAndDegenerateMasks) {
    // A default-constructed result has no clusters, a total of 0 and no truncation.
    const ClustersResultRecord none{};
    EXPECT_EQ(Mask(100, 100).clusters(), none);
    // Even an unbounded dilation grows nothing when no pixel is set.
    EXPECT_EQ(Mask(30, 20).clusters(opts(std::numeric_limits<std::uint64_t>::max())), none);
    EXPECT_EQ(find_clusters(ByteView{}, 0, 7, {}), none);
    EXPECT_EQ(find_clusters(ByteView{}, 7, 0, {}), none);
}

// The mask length must equal width times height, and a mismatch throws InternalFault.
TEST(FindClusters, WrongMaskLengthIsAnInternalFault) {
    ByteBuffer m(99, 0);
    EXPECT_THROW(find_clusters(view_of(m), 10, 10, {}), InternalFault);
    EXPECT_THROW(find_clusters(view_of(m), 1ull << 32, 1ull << 32, {}), InternalFault);
    // A zero width makes the product 0 whatever the height, so an empty view is accepted and
    // yields no clusters.
    EXPECT_EQ(find_clusters(ByteView{}, 0, 1ull << 63, {}).total_clusters, 0u);
}

TEST(FindClusters, SinglePixelsAndPairs) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> pixels;
        ClusterOptions options;
        std::vector<ClusterRecord> expected;
    };
    // Worked values: a corner pixel dilated by 4 is clipped to a 5x5 box of 25 pixels with
    // centroid (2, 2). Pixels at x 10 and 19 grow to columns 6..14 and 15..23, which touch, giving
    // an 18x9 box of 162 pixels with centroid x (10+19)/2 = 14.5. At x 20 the second box starts at
    // 16, leaving column 15 empty, so there are two clusters. Diagonal boxes touch at a corner,
    // which 8-connectivity joins.
    const std::vector<Case> cases = {
        {"away from border", {{10, 10}}, opts(), {dot(10, 10)}},
        {"clipped at corner", {{0, 0}}, opts(), {rec(0, 0, 5, 5, 2.0, 2.0, 25)}},
        {"clipped at far corner", {{99, 99}}, opts(), {rec(95, 95, 5, 5, 97.0, 97.0, 25)}},
        {"no dilation, below min_pixels", {{10, 10}}, opts(0), {}},
        {"no dilation, min_pixels 1", {{10, 10}}, opts(0, 1), {rec(10, 10, 1, 1, 10.0, 10.0, 1)}},
        {"squares touch", {{10, 10}, {19, 10}}, opts(), {rec(6, 6, 18, 9, 14.5, 10.0, 162)}},
        {"squares one apart", {{10, 10}, {20, 10}}, opts(), {dot(10, 10), dot(20, 10)}},
        {"diagonal contact", {{10, 10}, {19, 19}}, opts(), {rec(6, 6, 18, 18, 14.5, 14.5, 162)}},
        // Equal sizes keep the raster order of their first pixels.
        {"raster order", {{10, 50}, {50, 10}}, opts(), {dot(50, 10), dot(10, 50)}},
        {"dilation covers image", {{3, 97}}, opts(100), {rec(0, 0, 100, 100, 49.5, 49.5, 10000)}},
        {"huge dilation", {{3, 97}}, opts(std::numeric_limits<std::uint64_t>::max()),
         {rec(0, 0, 100, 100, 49.5, 49.5, 10000)}},
    };
    for (const auto& c : cases) {
        Mask m(100, 100);
        for (auto [x, y] : c.pixels) m.set(x, y);
        const auto r = m.clusters(c.options);
        EXPECT_EQ(r.clusters, c.expected) << c.name;
        EXPECT_EQ(r.total_clusters, c.expected.size()) << c.name;
        EXPECT_FALSE(r.truncated) << c.name;
    }
}

TEST(FindClusters, LargestFirstKeepsRasterOrderOfEqualSizes) {
    // Counts of several thousand pixels differ in more than the low bits.
    Mask m(300, 200);
    m.fill(200, 0, 249, 49);    // 2500, first in raster order
    m.fill(0, 10, 49, 59);      // 2500
    m.fill(100, 100, 159, 149); // 3000
    m.fill(0, 150, 3, 153);     // 16
    m.fill(290, 190, 293, 193); // 16
    m.fill(60, 0, 61, 0);       // 2
    // Without dilation and with a minimum of 1, every block is its own cluster; the two 2500-pixel
    // blocks keep the raster order of their first pixels, (200, 0) before (0, 10).
    const auto r = m.clusters(opts(0, 1));
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> got;
    for (const auto& c : r.clusters) got.emplace_back(c.pixel_count, c.x, c.y);
    EXPECT_EQ(got, (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{
                       {3000, 100, 100}, {2500, 200, 0}, {2500, 0, 10}, {16, 0, 150}, {16, 290, 190}, {2, 60, 0}}));
}

TEST(FindClusters, ForegroundIsExactlyOneButDilationGrowsAnyNonZero) {
    Mask m(40, 40);
    // Values 255 and 2 are not foreground on their own, but dilation turns any non-zero byte into
    // 1, so with dilation both appear as ordinary dots.
    m.set(10, 10, 255).set(30, 30, 2);
    EXPECT_TRUE(m.clusters(opts(0, 1)).clusters.empty());
    EXPECT_EQ(m.clusters(opts()).clusters, (std::vector{dot(10, 10), dot(30, 30)}));
}

TEST(FindClusters, MinSide) {
    Mask m(100, 100);
    m.set(10, 10);
    auto o = opts();
    // A dot's box is 9x9, so a minimum side of 10 drops it and 9 keeps it.
    o.min_side = 10;
    EXPECT_EQ(m.clusters(o).total_clusters, 0u);
    o.min_side = 9;
    EXPECT_EQ(m.clusters(o).clusters, std::vector{dot(10, 10)});
}

TEST(FindClusters, MaxClustersTruncatesAfterCounting) {
    Mask m(100, 100);
    // The first two pixels are 9 apart, so their dilated boxes touch and form one 162-pixel
    // cluster.
    m.set(10, 10).set(19, 10).set(50, 50).set(80, 80);  // 162, 81, 81
    auto o = opts();
    o.max_clusters = 0;
    auto r = m.clusters(o);
    EXPECT_TRUE(r.clusters.empty());
    // The total still counts all three clusters that passed the filters, even though none is
    // returned.
    EXPECT_EQ(r.total_clusters, 3u);
    EXPECT_TRUE(r.truncated);

    o.max_clusters = 3;
    r = m.clusters(o);
    EXPECT_EQ(r.clusters.size(), 3u);
    EXPECT_FALSE(r.truncated);

    o.max_clusters = 2;
    r = m.clusters(o);
    // Only the largest and the first of the two 81-pixel dots in raster order survive truncation.
    EXPECT_EQ(r.clusters, (std::vector{rec(6, 6, 18, 9, 14.5, 10.0, 162), dot(50, 50)}));
    EXPECT_TRUE(r.truncated);

    // Merging only sees the kept clusters and does not change the count.
    o.merge_gap = 100;
    // A merge overlap of 0 is met by any pair, so the two kept boxes, 31 rows apart, merge within
    // gap 100: 162 + 81 = 243 pixels.
    o.merge_overlap = 0.0;
    r = m.clusters(o);
    ASSERT_EQ(r.clusters.size(), 1u);
    EXPECT_EQ(r.clusters[0].pixel_count, 243u);
    EXPECT_EQ(r.clusters[0].merged_from, 2u);
    EXPECT_EQ(r.total_clusters, 3u);
    EXPECT_TRUE(r.truncated);
}

// ---- merging -------------------------------------------------------------

TEST(FindClusters, MergeGapAndOverlapRules) {
    // Two 9 x 9 squares in the same rows with 3 columns between them.
    Mask side_by_side(60, 30);
    // The dilated boxes span columns 6..14 and 18..26, leaving the 3 empty columns 15, 16 and 17.
    side_by_side.set(10, 10).set(22, 10);
    // A ring and a separate pixel inside it: boxes overlap, pixels do not touch.
    Mask ring(20, 20);
    // The ring's border has 81 - 49 = 32 pixels; the centre pixel's box lies inside the ring's box
    // but touches none of its pixels.
    ring.fill(2, 2, 10, 2).fill(2, 10, 10, 10).fill(2, 2, 2, 10).fill(10, 2, 10, 10).set(6, 6);
    // Same rows, far apart.
    Mask far(200, 30);
    // The dilated boxes share rows 6..14, with 131 empty columns between them.
    far.set(10, 10).set(150, 10);
    // A NaN overlap fails every comparison, so only boxes that actually intersect can merge.
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char* name;
        const Mask* mask;
        std::uint64_t dilation, min_pixels, gap;
        double overlap;
        std::vector<ClusterRecord> expected;
    };
    // Merging the two side-by-side dots gives box columns 6..26 (width 21) and centroid x
    // (10+22)/2 = 16. An overlap above 1 can never be met, because the shared span is divided by
    // the smaller side. With merge gap 0 no merging runs, so even boxes that intersect stay apart.
    const std::vector<Case> cases = {
        {"gap 3 merges", &side_by_side, 4, 16, 3, 0.5, {rec(6, 6, 21, 9, 16.0, 10.0, 162, 2)}},
        {"gap 2 keeps apart", &side_by_side, 4, 16, 2, 0.5, {dot(10, 10), dot(22, 10)}},
        {"overlap above 1 never", &side_by_side, 4, 16, 3, 1.5, {dot(10, 10), dot(22, 10)}},
        {"no merging at gap 0", &ring, 0, 1, 0, 0.5,
         {rec(2, 2, 9, 9, 6.0, 6.0, 32), rec(6, 6, 1, 1, 6.0, 6.0, 1)}},
        {"boxes overlap", &ring, 0, 1, 1, 0.5, {rec(2, 2, 9, 9, 6.0, 6.0, 33, 2)}},
        {"NaN overlap, boxes overlap", &ring, 0, 1, 1, nan, {rec(2, 2, 9, 9, 6.0, 6.0, 33, 2)}},
        {"overlap 0 merges any shared rows", &far, 4, 16, 1, 0.0, {rec(6, 6, 149, 9, 80.0, 10.0, 162, 2)}},
        {"overlap 0.5 keeps far apart", &far, 4, 16, 1, 0.5, {dot(10, 10), dot(150, 10)}},
        {"NaN overlap keeps near boxes apart", &side_by_side, 4, 16, 100, nan,
         {dot(10, 10), dot(22, 10)}},
    };
    for (const auto& c : cases) {
        auto o = opts(c.dilation, c.min_pixels);
        o.merge_gap = c.gap;
        o.merge_overlap = c.overlap;
        const auto r = c.mask->clusters(o);
        EXPECT_EQ(r.clusters, c.expected) << c.name;
        // Merging never changes the count of clusters found before merging.
        EXPECT_EQ(r.total_clusters, 2u) << c.name;
    }
}

TEST(FindClusters, MergedCentroidIsWeightedByPixels) {
    // 162 pixels centred on (40, 10): a 19 x 9 block without its centre pixel
    // and two pairs of opposite corners.
    Mask m(80, 30);
    // 19x9 = 171 pixels minus 9 removed = 162. The removed pixels come in pairs mirrored through
    // (40, 10), so the centroid stays there, and the box keeps its edges because other pixels
    // remain on each edge.
    m.fill(31, 6, 49, 14);
    for (auto [x, y] : {std::pair{40, 10}, {31, 6}, {49, 14}, {49, 6}, {31, 14}, {31, 7}, {49, 13}, {49, 7}, {31, 13}})
        m.set(x, y, 0);
    m.fill(6, 6, 14, 14);  // 81 pixels centred on (10, 10)
    auto o = opts(0);
    auto r = m.clusters(o);
    ASSERT_EQ(r.clusters.size(), 2u);
    EXPECT_EQ(r.clusters[0], rec(31, 6, 19, 9, 40.0, 10.0, 162));

    o.merge_gap = 16;  // horizontal gap 31 - 15
    r = m.clusters(o);
    // The merged centroid x is (40*162 + 10*81) / 243 = 7290 / 243 = 30.
    EXPECT_EQ(r.clusters, std::vector{rec(6, 6, 44, 9, 30.0, 10.0, 243, 2)});
    o.merge_gap = 15;
    EXPECT_EQ(m.clusters(o).clusters.size(), 2u);
}

TEST(FindClusters, MergingRepeatsUntilStableAndResorts) {
    Mask m(130, 45);
    m.fill(0, 0, 19, 9);      // A, 200 pixels
    m.fill(60, 0, 69, 9);     // B, 100: same rows as A but too far
    m.fill(22, 12, 65, 13);   // C, 88: near B's columns, below it; nothing shared with A
    m.fill(100, 30, 124, 39); // D, 250, apart from all
    auto o = opts(0, 1);
    o.merge_gap = 5;
    const auto r = m.clusters(o);
    // First pass: only B takes C. Their joint box then shares A's rows within
    // the gap, which a second pass finds; the result outgrows D and moves first.
    ASSERT_EQ(r.clusters.size(), 2u);
    EXPECT_EQ(r.total_clusters, 4u);
    const auto& abc = r.clusters[0];
    EXPECT_EQ(std::tuple(abc.x, abc.y, abc.width, abc.height, abc.pixel_count, abc.merged_from),
              std::tuple(0u, 0u, 70u, 14u, 388u, 3u));
    // B's centroid is (64.5, 4.5) and C's is (43.5, 12.5). B and C merge first, then A joins, so
    // the expected values are weighted in that same order.
    const double bc_x = (64.5 * 100.0 + 43.5 * 88.0) / 188.0;
    const double bc_y = (4.5 * 100.0 + 12.5 * 88.0) / 188.0;
    EXPECT_EQ(abc.centroid_x, (9.5 * 200.0 + bc_x * 188.0) / 388.0);
    EXPECT_EQ(abc.centroid_y, (4.5 * 200.0 + bc_y * 188.0) / 388.0);
    // D overlaps no other box within the gap and stays unmerged.
    EXPECT_EQ(r.clusters[1], rec(100, 30, 25, 10, 112.0, 34.5, 250));
}

TEST(ClustersFromStats, FiltersAndKeepsOrder) {
    // Sums are count times the minimum corner, so each centroid equals that corner.
    auto stat = [](std::uint64_t count, std::uint64_t x0, std::uint64_t x1, std::uint64_t y0, std::uint64_t y1) {
        ComponentStats s;
        s.count = count;
        s.sum_x = count * x0;
        s.sum_y = count * y0;
        s.min_x = x0, s.max_x = x1, s.min_y = y0, s.max_y = y1;
        return s;
    };
    const std::vector<ComponentStats> stats = {
        ComponentStats{},       // placeholder: no pixels
        stat(20, 0, 9, 0, 1),   // 10 x 2
        stat(15, 5, 9, 5, 9),   // below min_pixels 16
        stat(30, 3, 5, 3, 12),  // 3 x 10
    };
    // The result keeps input order rather than sorting by size, and skips the empty placeholder
    // and the 15-pixel entry.
    auto out = clusters_from_stats(stats, 16, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], rec(0, 0, 10, 2, 0.0, 0.0, 20));
    EXPECT_EQ(out[1], rec(3, 3, 3, 10, 3.0, 3.0, 30));
    // The third argument is a minimum side: 10x2 has a shortest side of 2 and 3x10 a shortest side
    // of 3, so 3 keeps only the second.
    EXPECT_EQ(clusters_from_stats(stats, 16, 3).size(), 1u);
    EXPECT_EQ(clusters_from_stats(stats, 16, 2).size(), 2u);
    // Even with no minimums the zero-count placeholder is skipped, giving 3 out of 4.
    EXPECT_EQ(clusters_from_stats(stats, 0, 0).size(), 3u);

    // Coordinate sums beyond 64 bits still give the right centroid.
    ComponentStats wide;
    wide.count = 1ull << 33;
    // The sum is 2^33 * 3*2^33 = 3*2^66, beyond 64 bits, so it is held in the 128-bit field; the
    // expected centroid is 3*2^33.
    wide.sum_x = static_cast<unsigned __int128>(1ull << 33) * (3ull << 33);
    wide.sum_y = 0;
    wide.min_x = 0, wide.max_x = (6ull << 33), wide.min_y = 0, wide.max_y = 0;
    out = clusters_from_stats(std::span(&wide, 1), 0, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].centroid_x, std::ldexp(3.0, 33));
}

// ---- randomized cross-checks ---------------------------------------------

TEST(DilateMask, MatchesSquareScanOnRandomMasks) {
    std::mt19937_64 rng(12345);
    for (int iter = 0; iter < 400; ++iter) {
        // Widths past 64 and 128 cover rows of several words and partial last words.
        const std::uint64_t w = 1 + rng() % (iter % 2 ? 45 : 200), h = 1 + rng() % 45;
        // Every tenth iteration uses a dilation up to 79, often larger than the image itself.
        const std::uint64_t d = iter % 10 == 0 ? rng() % 80 : rng() % 7;
        const unsigned density = 1 + rng() % 200;  // per mille
        ByteBuffer m(w * h);
        // Set bytes are 1, 128 or 255 ((rng()%3)*127 + 1), checking that any non-zero input counts
        // and that the output is always 1.
        for (auto& b : m) b = (rng() % 1000 < density) ? static_cast<std::uint8_t>(1 + rng() % 3 * 127) : 0;
        ASSERT_EQ(dilate_mask(view_of(m), w, h, d), naive_dilate(m, w, h, d))
            << "w " << w << " h " << h << " d " << d;
    }
    // 5 bytes cannot describe a 2x2 mask, so dilate_mask throws.
    ByteBuffer bad(5);
    EXPECT_THROW(dilate_mask(view_of(bad), 2, 2, 1), InternalFault);
}

TEST(FindClusters, LabellingMatchesReferencesOnRandomMasks) {
    std::mt19937_64 rng(777);
    for (int iter = 0; iter < 400; ++iter) {
        const std::uint64_t w = 1 + rng() % (iter % 2 ? 60 : 200), h = 1 + rng() % 60;
        const unsigned density = 50 + rng() % 600;  // per mille
        const std::uint64_t d = iter % 3 == 0 ? rng() % 3 : 0;
        ByteBuffer m(w * h);
        // About one set pixel in 16 is 7, which is background for labelling unless dilation turns
        // it into 1.
        for (auto& b : m) b = (rng() % 1000 < density) ? (rng() % 16 == 0 ? 7 : 1) : 0;

        auto o = opts(d, 1);
        const auto r = find_clusters(view_of(m), w, h, o);
        // With no dilation the raw mask is labelled as it is, with its 7s left as background.
        const ByteBuffer grown = d ? naive_dilate(m, w, h, d) : m;
        // Same components as a flood fill...
        ASSERT_EQ(as_components(r.clusters), flood_components(grown, w, h)) << "iter " << iter;
        // ...in exactly the order a per-pixel union-find gives.
        ASSERT_EQ(r.clusters, literal_label_clusters(grown, w, h)) << "iter " << iter;
        // With a minimum of 1, no minimum side and no cap, every component is reported, so the
        // total equals the list size.
        ASSERT_EQ(r.total_clusters, r.clusters.size());
    }
}

namespace {

// The merging passes exactly as described: the list shrinks in place as
// clusters are absorbed.
void literal_merge(std::vector<ClusterRecord>& list, std::uint64_t gap, double overlap) {
    // Length shared by two half-open spans, divided by the smaller extent; 0 when the spans are
    // disjoint or only touch.
    auto ratio = [](std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1, std::uint64_t wa,
                    std::uint64_t wb) {
        const std::uint64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
        return hi > lo ? double(hi - lo) / double(std::min(wa, wb)) : 0.0;
    };
    // Empty distance between two half-open spans, or 0 when they overlap.
    auto distance = [](std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) -> std::uint64_t {
        if (b0 >= a1) return b0 - a1;
        if (a0 >= b1) return a0 - b1;
        return 0;
    };
    // Passes repeat until one makes no merge, because a grown box can reach clusters an earlier
    // pass skipped.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t h = 0; h + 1 < list.size(); ++h) {
            for (std::size_t t = h + 1; t < list.size();) {
                ClusterRecord& a = list[h];
                // b is copied because the erase below moves later elements; a stays valid since h
                // is always below t.
                const ClusterRecord b = list[t];
                const double ox = ratio(a.x, a.x + a.width, b.x, b.x + b.width, a.width, b.width);
                const double oy = ratio(a.y, a.y + a.height, b.y, b.y + b.height, a.height, b.height);
                const std::uint64_t vgap = distance(a.y, a.y + a.height, b.y, b.y + b.height);
                const std::uint64_t hgap = distance(a.x, a.x + a.width, b.x, b.x + b.width);
                // Merge when the boxes intersect on both axes, or when their x overlap meets the
                // threshold and the vertical gap fits, or the same with the axes swapped.
                if (!((ox > 0 && oy > 0) || (ox >= overlap && vgap <= gap) || (oy >= overlap && hgap <= gap))) {
                    ++t;
                    continue;
                }
                // Right and bottom edges are taken before a.x and a.y move, because they use a's
                // old origin.
                const std::uint64_t right = std::max(a.x + a.width, b.x + b.width);
                const std::uint64_t bottom = std::max(a.y + a.height, b.y + b.height);
                a.x = std::min(a.x, b.x);
                a.y = std::min(a.y, b.y);
                a.width = right - a.x;
                a.height = bottom - a.y;
                // The centroid is weighted by pixel counts before the counts are added together.
                const double sum = double(a.pixel_count + b.pixel_count);
                a.centroid_x = (a.centroid_x * double(a.pixel_count) + b.centroid_x * double(b.pixel_count)) / sum;
                a.centroid_y = (a.centroid_y * double(a.pixel_count) + b.centroid_y * double(b.pixel_count)) / sum;
                a.pixel_count += b.pixel_count;
                a.merged_from += b.merged_from;
                // t is not advanced, because the erase slides the next cluster into position t.
                list.erase(list.begin() + std::ptrdiff_t(t));
                merged = true;
            }
        }
    }
}

}  // namespace

TEST(FindClusters, WholePipelineMatchesLiteralStepsOnRandomMasks) {
    std::mt19937_64 rng(4242);
    for (int iter = 0; iter < 300; ++iter) {
        const std::uint64_t w = 1 + rng() % 120, h = 1 + rng() % 90;
        const unsigned density = 1 + rng() % 120;  // per mille
        ByteBuffer m(w * h);
        for (auto& b : m) b = (rng() % 1000 < density) ? 1 : 0;
        ClusterOptions o;
        o.dilation = rng() % 4;
        // Sometimes no minimum at all, so components of every size pass.
        o.min_pixels = rng() % 3 == 0 ? 0 : rng() % 30;
        o.min_side = rng() % 3 == 0 ? rng() % 6 : 0;
        // max_clusters is left unset on about half the iterations, so no cap applies then.
        if (rng() % 2) o.max_clusters = rng() % 12;
        o.merge_gap = rng() % 3 == 0 ? 0 : rng() % 12;
        const double overlaps[] = {0.0, 0.25, 0.5, 1.0, std::numeric_limits<double>::quiet_NaN()};
        o.merge_overlap = overlaps[rng() % 5];

        const ByteBuffer grown = o.dilation ? naive_dilate(m, w, h, o.dilation) : m;
        std::vector<ClusterRecord> expected;
        // Same order as find_clusters: filter the labelled components first, then count, then
        // truncate, then merge.
        for (const ClusterRecord& c : literal_label_clusters(grown, w, h))
            if (c.pixel_count >= o.min_pixels && (o.min_side == 0 || std::min(c.width, c.height) >= o.min_side))
                expected.push_back(c);
        const std::uint64_t total = expected.size();
        // Truncation only happens when a cap is set and the filtered count exceeds it.
        const bool truncated = o.max_clusters && total > *o.max_clusters;
        if (truncated) expected.resize(*o.max_clusters);
        // Merging and the stable re-sort by size run only when merge_gap is above 0.
        if (o.merge_gap > 0) {
            literal_merge(expected, o.merge_gap, o.merge_overlap);
            std::stable_sort(expected.begin(), expected.end(), [](const ClusterRecord& a, const ClusterRecord& b) {
                return a.pixel_count > b.pixel_count;
            });
        }
        const auto r = find_clusters(view_of(m), w, h, o);
        ASSERT_EQ(r.clusters, expected) << "iter " << iter;
        ASSERT_EQ(r.total_clusters, total) << "iter " << iter;
        ASSERT_EQ(r.truncated, truncated) << "iter " << iter;
    }
}
