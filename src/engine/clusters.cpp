#include "engine/clusters.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/fault.hpp"

namespace korvendi {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load_word(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// True when some byte of v is zero.
inline bool has_zero_byte(std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }

// Masks are mostly empty: the scanners below step over eight bytes at a time
// and only look at single bytes near a change.

// First index in [i, n) whose byte is not 0, or n.
inline std::size_t next_nonzero(const std::uint8_t* p, std::size_t i, std::size_t n) {
    while (i + 8 <= n && load_word(p + i) == 0) i += 8;
    while (i < n && p[i] == 0) ++i;
    return i;
}

// First index in [i, n) whose byte is 0, or n.
inline std::size_t next_zero(const std::uint8_t* p, std::size_t i, std::size_t n) {
    while (i + 8 <= n && !has_zero_byte(load_word(p + i))) i += 8;
    while (i < n && p[i] != 0) ++i;
    return i;
}

// First index in [i, n) whose byte is exactly 1, or n.
inline std::size_t next_one(const std::uint8_t* p, std::size_t i, std::size_t n) {
    while (i + 8 <= n && !has_zero_byte(load_word(p + i) ^ kOnes)) i += 8;
    while (i < n && p[i] != 1) ++i;
    return i;
}

// First index in [i, n) whose byte is not 1, or n.
inline std::size_t next_not_one(const std::uint8_t* p, std::size_t i, std::size_t n) {
    while (i + 8 <= n && load_word(p + i) == kOnes) i += 8;
    while (i < n && p[i] == 1) ++i;
    return i;
}

std::size_t checked_mask_size(ByteView mask, std::uint64_t width, std::uint64_t height) {
    std::uint64_t pixels = 0;
    const bool overflow = __builtin_mul_overflow(width, height, &pixels);
    KORVENDI_CHECK(!overflow && pixels == mask.size(), "clusters: mask length does not match width x height");
    return static_cast<std::size_t>(pixels);
}

// One row grown horizontally by d (d <= w): every run of non-zero bytes
// [s, e) marks [s - d, e + d) clipped to the row. Fills never overlap, so the
// cost is linear in w whatever d is. Returns whether the row had any mark.
bool dilate_row(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t w,
                std::size_t d) {
    std::size_t filled = 0;  // out[0, filled) is written
    std::size_t i = next_nonzero(in, 0, w);
    const bool any = i < w;
    while (i < w) {
        const std::size_t e = next_zero(in, i, w);
        const std::size_t a = std::max(i > d ? i - d : 0, filled);
        const std::size_t b = w - e > d ? e + d : w;
        std::memset(out + filled, 0, a - filled);
        std::memset(out + a, 1, b - a);
        filled = b;
        i = b < w ? next_nonzero(in, e, w) : w;
    }
    std::memset(out + filled, 0, w - filled);
    return any;
}

// Vertical growth by d (d <= h) as a sliding window over rows: cnt[x] holds
// the number of marked rows of column x within [y - d, y + d]. Rows without
// any mark are never added, and a window without any marked row writes a
// blank row directly.
template <class Count>
void dilate_columns(const std::uint8_t* __restrict tmp, const std::uint8_t* row_any,
                    std::uint8_t* __restrict out, std::size_t w, std::size_t h, std::size_t d) {
    std::vector<Count> counts(w, 0);
    Count* __restrict cnt = counts.data();
    std::size_t active = 0;
    auto add = [&](std::size_t r) {
        if (!row_any[r]) return;
        ++active;
        const std::uint8_t* __restrict p = tmp + r * w;
        for (std::size_t x = 0; x < w; ++x) cnt[x] = static_cast<Count>(cnt[x] + p[x]);
    };
    auto remove = [&](std::size_t r) {
        if (!row_any[r]) return;
        --active;
        const std::uint8_t* __restrict p = tmp + r * w;
        for (std::size_t x = 0; x < w; ++x) cnt[x] = static_cast<Count>(cnt[x] - p[x]);
    };
    const std::size_t first_window_end = std::min(d, h - 1);
    for (std::size_t r = 0; r <= first_window_end; ++r) add(r);
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* __restrict o = out + y * w;
        if (active == 0) {
            std::memset(o, 0, w);
        } else {
            for (std::size_t x = 0; x < w; ++x) o[x] = cnt[x] != 0 ? 1 : 0;
        }
        if (y >= d) remove(y - d);
        if (y + d + 1 < h) add(y + d + 1);
    }
}

ByteBuffer dilate(const std::uint8_t* mask, std::size_t w, std::size_t h, std::uint64_t dilation) {
    ByteBuffer out(w * h);
    if (w == 0 || h == 0) return out;
    const std::size_t dx = static_cast<std::size_t>(std::min<std::uint64_t>(dilation, w));
    const std::size_t dy = static_cast<std::size_t>(std::min<std::uint64_t>(dilation, h));
    ByteBuffer tmp(w * h);
    std::vector<std::uint8_t> row_any(h);
    for (std::size_t y = 0; y < h; ++y) row_any[y] = dilate_row(mask + y * w, tmp.data() + y * w, w, dx);
    // A column count never exceeds the window's height.
    const std::size_t window = std::min<std::size_t>(h, 2 * dy + 1);
    if (window <= 0xFFFF)
        dilate_columns<std::uint16_t>(tmp.data(), row_any.data(), out.data(), w, h, dy);
    else if (window <= 0xFFFFFFFFull)
        dilate_columns<std::uint32_t>(tmp.data(), row_any.data(), out.data(), w, h, dy);
    else
        dilate_columns<std::uint64_t>(tmp.data(), row_any.data(), out.data(), w, h, dy);
    return out;
}

// Union-find over provisional labels with union by rank and path halving.
// Which label ends up as a component's root decides the order of equally
// large clusters, so unite() keeps the argument order of the raster scan.
struct Components {
    std::vector<std::uint64_t> parent{0};  // label 0: placeholder, its own parent
    std::vector<std::uint8_t> rank{0};
    std::vector<ComponentStats> stats{ComponentStats{}};

    std::uint64_t fresh() {
        const std::uint64_t label = parent.size();
        parent.push_back(label);
        rank.push_back(0);
        stats.emplace_back();
        return label;
    }

    std::uint64_t find(std::uint64_t x) {
        std::uint64_t* p = parent.data();
        while (p[x] != x) {
            p[x] = p[p[x]];
            x = p[x];
        }
        return x;
    }

    // `first` is the label the pixel already holds, `second` the neighbour's.
    void unite(std::uint64_t first, std::uint64_t second) {
        const std::uint64_t a = find(first);
        const std::uint64_t b = find(second);
        if (a == b) return;
        if (rank[a] < rank[b]) {
            parent[a] = b;
        } else if (rank[a] > rank[b]) {
            parent[b] = a;
        } else {
            parent[b] = a;
            ++rank[a];
        }
    }
};

void add_run(ComponentStats& s, std::uint64_t x0, std::uint64_t x1, std::uint64_t y) {
    const std::uint64_t n = x1 - x0;
    s.count += n;
    s.sum_x += static_cast<unsigned __int128>(x0 + (x1 - 1)) * n / 2;
    s.sum_y += static_cast<unsigned __int128>(y) * n;
    s.min_x = std::min(s.min_x, x0);
    s.max_x = std::max(s.max_x, x1 - 1);
    s.min_y = std::min(s.min_y, y);
    s.max_y = std::max(s.max_y, y);
}

void absorb_stats(ComponentStats& into, const ComponentStats& from) {
    into.count += from.count;
    into.sum_x += from.sum_x;
    into.sum_y += from.sum_y;
    into.min_x = std::min(into.min_x, from.min_x);
    into.max_x = std::max(into.max_x, from.max_x);
    into.min_y = std::min(into.min_y, from.min_y);
    into.max_y = std::max(into.max_y, from.max_y);
}

// Labels the 8-connected components of the pixels whose byte is exactly 1 in
// one raster pass and returns the statistics indexed by root label (entries
// of non-root labels are empty).
//
// Only the previous row's labels are kept. A pixel's neighbours are visited in
// the order up-left, up, up-right, left; the shortcuts below skip the visits
// that cannot unite anything, because those neighbours already share a set:
// - with the up pixel set, up-left, up-right and left are all joined to it;
// - left and up-left are always joined (left saw up-left directly above it).
// So the only unions are up-left with up-right (first pixel of a run), and
// for a later pixel of a run with up unset and up-right set: up-right with the
// run's set, the run's set first when up-left is set (it was visited first),
// up-right first otherwise. Statistics go per run to a label of the run's
// set and are gathered into the roots at the end.
std::vector<ComponentStats> label_components(const std::uint8_t* mask, std::size_t w, std::size_t h) {
    Components comps;
    std::vector<std::uint64_t> row_a(w), row_b(w);
    std::uint64_t* prev_labels = row_a.data();
    std::uint64_t* labels = row_b.data();
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* cur = mask + y * w;
        const std::uint8_t* prev = y > 0 ? cur - w : nullptr;
        std::size_t x = next_one(cur, 0, w);
        while (x < w) {
            const std::size_t e = next_not_one(cur, x, w);
            std::uint64_t label;
            if (prev == nullptr) {
                label = comps.fresh();
            } else {
                const bool ul = x > 0 && prev[x - 1] == 1;
                const bool ur = x + 1 < w && prev[x + 1] == 1;
                if (prev[x] == 1) {
                    label = prev_labels[x];
                } else if (ul) {
                    label = prev_labels[x - 1];
                    if (ur) comps.unite(label, prev_labels[x + 1]);
                } else if (ur) {
                    label = prev_labels[x + 1];
                } else {
                    label = comps.fresh();
                }
                for (std::size_t i = x + 1; i < e; ++i) {
                    if (prev[i] == 1 || i + 1 == w || prev[i + 1] != 1) continue;
                    if (prev[i - 1] == 1)
                        comps.unite(label, prev_labels[i + 1]);
                    else
                        comps.unite(prev_labels[i + 1], label);
                }
            }
            std::fill(labels + x, labels + e, label);
            add_run(comps.stats[label], x, e, y);
            x = e < w ? next_one(cur, e, w) : w;
        }
        std::swap(prev_labels, labels);
    }
    for (std::uint64_t l = 1; l < comps.parent.size(); ++l) {
        const std::uint64_t r = comps.find(l);
        if (r == l || comps.stats[l].count == 0) continue;
        absorb_stats(comps.stats[r], comps.stats[l]);
        comps.stats[l] = ComponentStats{};
    }
    return std::move(comps.stats);
}

bool should_merge(const ClusterRecord& a, const ClusterRecord& b, std::uint64_t gap, double overlap) {
    const std::uint64_t a_right = a.x + a.width, b_right = b.x + b.width;
    const std::uint64_t a_bottom = a.y + a.height, b_bottom = b.y + b.height;
    double ox = 0.0, oy = 0.0;
    {
        const std::uint64_t lo = std::max(a.x, b.x), hi = std::min(a_right, b_right);
        if (hi > lo) ox = static_cast<double>(hi - lo) / static_cast<double>(std::min(a.width, b.width));
    }
    {
        const std::uint64_t lo = std::max(a.y, b.y), hi = std::min(a_bottom, b_bottom);
        if (hi > lo) oy = static_cast<double>(hi - lo) / static_cast<double>(std::min(a.height, b.height));
    }
    const std::uint64_t v_gap = b.y >= a_bottom ? b.y - a_bottom : a.y >= b_bottom ? a.y - b_bottom : 0;
    const std::uint64_t h_gap = b.x >= a_right ? b.x - a_right : a.x >= b_right ? a.x - b_right : 0;
    return (ox > 0.0 && oy > 0.0) || (ox >= overlap && v_gap <= gap) || (oy >= overlap && h_gap <= gap);
}

void absorb_cluster(ClusterRecord& a, const ClusterRecord& b) {
    const std::uint64_t right = std::max(a.x + a.width, b.x + b.width);
    const std::uint64_t bottom = std::max(a.y + a.height, b.y + b.height);
    a.x = std::min(a.x, b.x);
    a.y = std::min(a.y, b.y);
    a.width = right - a.x;
    a.height = bottom - a.y;
    const double wa = static_cast<double>(a.pixel_count);
    const double wb = static_cast<double>(b.pixel_count);
    const double total = static_cast<double>(a.pixel_count + b.pixel_count);
    a.centroid_x = (a.centroid_x * wa + b.centroid_x * wb) / total;
    a.centroid_y = (a.centroid_y * wa + b.centroid_y * wb) / total;
    a.pixel_count += b.pixel_count;
    a.merged_from += b.merged_from;
}

// Merging passes until one merges nothing. Within a pass a removed cluster is
// only flagged: skipping flagged entries visits the same pairs in the same
// order as closing the gap in the list at once.
void merge_clusters(std::vector<ClusterRecord>& list, std::uint64_t gap, double overlap) {
    std::vector<std::uint8_t> gone;
    bool merged = true;
    while (merged && list.size() > 1) {
        merged = false;
        const std::size_t n = list.size();
        gone.assign(n, 0);
        for (std::size_t h = 0; h < n; ++h) {
            if (gone[h]) continue;
            for (std::size_t t = h + 1; t < n; ++t) {
                if (gone[t] || !should_merge(list[h], list[t], gap, overlap)) continue;
                absorb_cluster(list[h], list[t]);
                gone[t] = 1;
                merged = true;
            }
        }
        if (merged) {
            std::size_t k = 0;
            for (std::size_t i = 0; i < n; ++i)
                if (!gone[i]) list[k++] = list[i];
            list.resize(k);
        }
    }
}

void sort_largest_first(std::vector<ClusterRecord>& list) {
    std::stable_sort(list.begin(), list.end(), [](const ClusterRecord& a, const ClusterRecord& b) {
        return a.pixel_count > b.pixel_count;
    });
}

}  // namespace

ByteBuffer dilate_mask(ByteView mask, std::uint64_t width, std::uint64_t height, std::uint64_t dilation) {
    checked_mask_size(mask, width, height);
    return dilate(mask.data(), static_cast<std::size_t>(width), static_cast<std::size_t>(height), dilation);
}

std::vector<ClusterRecord> clusters_from_stats(std::span<const ComponentStats> stats,
                                               std::uint64_t min_pixels, std::uint64_t min_side) {
    std::vector<ClusterRecord> out;
    for (const ComponentStats& s : stats) {
        if (s.count == 0 || s.count < min_pixels) continue;
        const std::uint64_t w = s.max_x - s.min_x + 1;
        const std::uint64_t h = s.max_y - s.min_y + 1;
        if (min_side != 0 && std::min(w, h) < min_side) continue;
        ClusterRecord c;
        c.x = s.min_x;
        c.y = s.min_y;
        c.width = w;
        c.height = h;
        c.centroid_x = static_cast<double>(s.sum_x) / static_cast<double>(s.count);
        c.centroid_y = static_cast<double>(s.sum_y) / static_cast<double>(s.count);
        c.pixel_count = s.count;
        c.merged_from = 1;
        out.push_back(c);
    }
    return out;
}

ClustersResultRecord find_clusters(ByteView mask, std::uint64_t width, std::uint64_t height,
                                   const ClusterOptions& options) {
    checked_mask_size(mask, width, height);
    ClustersResultRecord result;
    if (width == 0 || height == 0) return result;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);

    std::vector<ComponentStats> stats;
    if (options.dilation > 0) {
        const ByteBuffer grown = dilate(mask.data(), w, h, options.dilation);
        stats = label_components(grown.data(), w, h);
    } else {
        stats = label_components(mask.data(), w, h);
    }

    std::vector<ClusterRecord> clusters = clusters_from_stats(stats, options.min_pixels, options.min_side);
    stats = {};
    sort_largest_first(clusters);

    result.total_clusters = clusters.size();
    if (options.max_clusters) {
        result.truncated = result.total_clusters > *options.max_clusters;
        if (result.truncated) clusters.resize(static_cast<std::size_t>(*options.max_clusters));
    }

    if (options.merge_gap > 0 && !clusters.empty()) {
        merge_clusters(clusters, options.merge_gap, options.merge_overlap);
        if (clusters.size() > 1) sort_largest_first(clusters);
    }

    result.clusters = std::move(clusters);
    return result;
}

}  // namespace korvendi
