#include "engine/clusters.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/fault.hpp"

namespace korvendi {

namespace {

std::size_t checked_mask_size(ByteView mask, std::uint64_t width, std::uint64_t height) {
    std::uint64_t pixels = 0;
    const bool overflow = __builtin_mul_overflow(width, height, &pixels);
    KORVENDI_CHECK(!overflow && pixels == mask.size(), "clusters: mask length does not match width x height");
    return static_cast<std::size_t>(pixels);
}

// Masks are handled as rows of bits (bit x % 64 of word x / 64 is pixel x;
// bits past the row's width are always 0). Both the growth and the labelling
// then work on runs of set bits found with word scans, so empty stretches
// cost one word test per 64 pixels and no step touches single pixels.
using Word = std::uint64_t;
constexpr std::size_t kWordBits = 64;

inline std::size_t words_for(std::size_t w) { return (w + kWordBits - 1) / kWordBits; }

// Row of bytes to row of bits: set where the byte is non-zero, or, with
// kExactlyOne, where it is exactly 1.
template <bool kExactlyOne>
inline bool byte_is_set(std::uint8_t b) {
    return kExactlyOne ? b == 1 : b != 0;
}

template <bool kExactlyOne>
inline Word pack64_scalar(const std::uint8_t* p) {
    Word v = 0;
    for (std::size_t j = 0; j < kWordBits; ++j) v |= static_cast<Word>(byte_is_set<kExactlyOne>(p[j])) << j;
    return v;
}

template <bool kExactlyOne>
inline Word pack64(const std::uint8_t* p) {
#if defined(__SSE2__)
    const __m128i ref = kExactlyOne ? _mm_set1_epi8(1) : _mm_setzero_si128();
    Word v = 0;
    for (int q = 0; q < 4; ++q) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, ref)));
        if (!kExactlyOne) m = ~m & 0xFFFFu;
        v |= static_cast<Word>(m) << (16 * q);
    }
    return v;
#else
    return pack64_scalar<kExactlyOne>(p);
#endif
}

template <bool kExactlyOne>
void pack_row(const std::uint8_t* p, std::size_t w, Word* out) {
    const std::size_t full = w / kWordBits;
    for (std::size_t i = 0; i < full; ++i) out[i] = pack64<kExactlyOne>(p + i * kWordBits);
    if (const std::size_t rest = w % kWordBits) {
        Word v = 0;
        const std::uint8_t* q = p + full * kWordBits;
        for (std::size_t j = 0; j < rest; ++j) v |= static_cast<Word>(byte_is_set<kExactlyOne>(q[j])) << j;
        out[full] = v;
    }
}

// First set bit at or after p, or nw * 64.
inline std::size_t next_set(const Word* row, std::size_t nw, std::size_t p) {
    std::size_t i = p / kWordBits;
    if (i >= nw) return nw * kWordBits;
    Word m = row[i] & (~Word{0} << (p % kWordBits));
    while (m == 0) {
        if (++i == nw) return nw * kWordBits;
        m = row[i];
    }
    return i * kWordBits + static_cast<std::size_t>(__builtin_ctzll(m));
}

// First clear bit at or after p, or nw * 64.
inline std::size_t next_clear(const Word* row, std::size_t nw, std::size_t p) {
    std::size_t i = p / kWordBits;
    if (i >= nw) return nw * kWordBits;
    Word m = ~row[i] & (~Word{0} << (p % kWordBits));
    while (m == 0) {
        if (++i == nw) return nw * kWordBits;
        m = ~row[i];
    }
    return i * kWordBits + static_cast<std::size_t>(__builtin_ctzll(m));
}

// Sets bits [a, b), a < b.
inline void set_bits(Word* row, std::size_t a, std::size_t b) {
    const std::size_t ia = a / kWordBits, ib = (b - 1) / kWordBits;
    const Word ma = ~Word{0} << (a % kWordBits);
    const Word mb = ~Word{0} >> (kWordBits - 1 - (b - 1) % kWordBits);
    if (ia == ib) {
        row[ia] |= ma & mb;
        return;
    }
    row[ia] |= ma;
    for (std::size_t i = ia + 1; i < ib; ++i) row[i] = ~Word{0};
    row[ib] |= mb;
}

// One row grown horizontally by d: every run [s, e) of set bits marks
// [s - d, e + d) clipped to the row. The marks are made left to right and
// never overlap, so the cost follows the number of runs and words, not d.
void dilate_row_bits(const Word* in, Word* out, std::size_t nw, std::size_t w, std::size_t d) {
    std::fill(out, out + nw, Word{0});
    std::size_t filled = 0;  // bits below are final
    std::size_t s = next_set(in, nw, 0);
    while (s < w) {
        const std::size_t e = next_clear(in, nw, s);
        const std::size_t a = std::max(s > d ? s - d : 0, filled);
        const std::size_t b = std::min(w, e + d);
        if (a < b) set_bits(out, a, b);
        filled = b;
        if (b >= w) break;
        s = next_set(in, nw, e);
    }
}

// The mask (h rows of w bytes, non-zero = set) grown by `dilation` in
// Chebyshev distance, as h rows of words_for(w) words.
//
// Rows are grown one by one, then columns with a block decomposition whose
// cost does not depend on d either: with blocks of k = 2d + 1 rows, suffix[y]
// is the OR of rows y to the end of y's block and prefix[y] the OR from the
// start of y's block to y; the window [y - d, y + d] spans at most two
// blocks, so it is suffix[lo] | prefix[hi] (one of them alone where the
// window starts a block or was clipped inside one).
std::vector<Word> dilate_bits(const std::uint8_t* mask, std::size_t w, std::size_t h, std::uint64_t dilation) {
    const std::size_t nw = words_for(w);
    const std::size_t dx = static_cast<std::size_t>(std::min<std::uint64_t>(dilation, w - 1));
    const std::size_t dy = static_cast<std::size_t>(std::min<std::uint64_t>(dilation, h - 1));
    std::vector<Word> rows(h * nw);
    {
        std::vector<Word> packed(nw);
        for (std::size_t y = 0; y < h; ++y) {
            pack_row<false>(mask + y * w, w, packed.data());
            dilate_row_bits(packed.data(), rows.data() + y * nw, nw, w, dx);
        }
    }
    if (dy == 0) return rows;

    const std::size_t k = 2 * dy + 1;
    std::vector<Word> suffix(h * nw);
    for (std::size_t y = h; y-- > 0;) {
        const Word* r = rows.data() + y * nw;
        Word* s = suffix.data() + y * nw;
        if ((y + 1) % k == 0 || y + 1 == h) {
            std::copy(r, r + nw, s);
        } else {
            const Word* below = s + nw;
            for (std::size_t i = 0; i < nw; ++i) s[i] = r[i] | below[i];
        }
    }
    // Row y's result is written over rows[y] once the prefix has passed hi >= y.
    std::vector<Word> prefix(nw);
    for (std::size_t hi = 0; hi < h; ++hi) {
        const Word* r = rows.data() + hi * nw;
        if (hi % k == 0) {
            std::copy(r, r + nw, prefix.data());
        } else {
            for (std::size_t i = 0; i < nw; ++i) prefix[i] |= r[i];
        }
        std::size_t y_first, y_last;  // the rows whose window ends at hi
        if (hi + 1 == h) {
            y_first = hi >= dy ? hi - dy : 0;
            y_last = hi;
        } else if (hi >= dy) {
            y_first = y_last = hi - dy;
        } else {
            continue;
        }
        for (std::size_t y = y_first; y <= y_last; ++y) {
            const std::size_t lo = y >= dy ? y - dy : 0;
            Word* out = rows.data() + y * nw;
            const Word* suf = suffix.data() + lo * nw;
            if (lo % k == 0) {
                std::copy(prefix.begin(), prefix.end(), out);
            } else if (lo / k == hi / k) {
                std::copy(suf, suf + nw, out);
            } else {
                for (std::size_t i = 0; i < nw; ++i) out[i] = suf[i] | prefix[i];
            }
        }
    }
    return rows;
}

// Union-find over provisional labels with union by rank and path halving.
// Labels are 64-bit, so no mask runs out of them (a mask of 2^34 pixels can
// need 2^32); only the previous row's runs hold labels, not every pixel.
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

struct Run {
    std::size_t start, end;  // [start, end)
    std::uint64_t label;     // a label of the run's set
};

// Labels the 8-connected components of the set bits in one raster pass and
// returns the statistics indexed by root label (non-root entries are empty).
// row_of(y) gives row y as words_for(w) words.
//
// The result is that of visiting every set pixel in raster order with its
// neighbours up-left, up, up-right, left, in that order: the first labelled
// one gives the pixel's label, each further one is united with it (the
// pixel's set as the first argument), and a pixel without any starts a new
// label. Working on runs skips the visits that cannot unite anything, since
// those neighbours already share a set: with the up pixel set, up-left,
// up-right and left all joined it earlier, and left always joined up-left.
// What remains per run [x, e) of the current row:
// - its first pixel x takes the label of the previous row's run holding x,
//   else of the one holding x - 1 (uniting it with a run that starts at
//   x + 1), else of the one starting at x + 1, else a new label;
// - each later previous-row run starting at s in [x + 2, e] is the up-right
//   neighbour of pixel s - 1, whose up pixel is clear: it is united with the
//   run's set, the run's set first when pixel s - 2 above is set (up-left,
//   visited first), the neighbour's set first otherwise.
// Statistics go per run to a label of the run's set and are gathered into
// the roots at the end.
template <class RowOf>
std::vector<ComponentStats> label_components(RowOf&& row_of, std::size_t w, std::size_t h) {
    const std::size_t nw = words_for(w);
    Components comps;
    std::vector<Run> prev, cur;
    for (std::size_t y = 0; y < h; ++y) {
        const Word* row = row_of(y);
        cur.clear();
        std::size_t j = 0;  // first previous run that can touch the current one
        for (std::size_t x = next_set(row, nw, 0); x < w;) {
            const std::size_t e = next_clear(row, nw, x);
            while (j < prev.size() && prev[j].end < x) ++j;
            std::size_t k = j;
            std::uint64_t label;
            if (k < prev.size() && prev[k].start <= x) {
                label = prev[k].label;
                ++k;
                if (prev[k - 1].end == x && k < prev.size() && prev[k].start == x + 1) {
                    comps.unite(label, prev[k].label);
                    ++k;
                }
            } else if (k < prev.size() && prev[k].start == x + 1) {
                label = prev[k].label;
                ++k;
            } else {
                label = comps.fresh();
            }
            for (; k < prev.size() && prev[k].start <= e; ++k) {
                const bool up_left = k > 0 && prev[k - 1].end + 1 == prev[k].start;
                if (up_left)
                    comps.unite(label, prev[k].label);
                else
                    comps.unite(prev[k].label, label);
            }
            cur.push_back(Run{x, e, label});
            add_run(comps.stats[label], x, e, y);
            x = e < w ? next_set(row, nw, e) : w;
        }
        std::swap(prev, cur);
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

// Stable by pixel_count, largest first. A noisy mask can give a hundred
// thousand clusters, so this is an LSD radix sort of (~pixel_count, position)
// keys by 11-bit digits; digits on which all keys agree (the high digits of
// small counts) take no pass. Radix passes are stable, so equal counts keep
// their order.
void sort_largest_first(std::vector<ClusterRecord>& list) {
    const std::size_t n = list.size();
    if (n < 2) return;
    struct Key {
        std::uint64_t order;  // ~pixel_count: ascending order = largest first
        std::size_t index;
    };
    std::vector<Key> keys(n), scratch(n);
    std::uint64_t any_one = 0, any_zero = 0;
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = Key{~list[i].pixel_count, i};
        any_one |= keys[i].order;
        any_zero |= ~keys[i].order;
    }
    const std::uint64_t varying = any_one & any_zero;  // bits that differ somewhere
    constexpr unsigned kDigitBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    std::vector<std::size_t> offsets(kBuckets);
    for (unsigned shift = 0; shift < 64; shift += kDigitBits) {
        if (((varying >> shift) & (kBuckets - 1)) == 0) continue;
        std::fill(offsets.begin(), offsets.end(), 0);
        for (const Key& k : keys) ++offsets[(k.order >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (std::size_t& o : offsets) sum += std::exchange(o, sum);
        for (const Key& k : keys) scratch[offsets[(k.order >> shift) & (kBuckets - 1)]++] = k;
        keys.swap(scratch);
    }
    std::vector<ClusterRecord> sorted;
    sorted.reserve(n);
    for (const Key& k : keys) sorted.push_back(list[k.index]);
    list = std::move(sorted);
}

}  // namespace

ByteBuffer dilate_mask(ByteView mask, std::uint64_t width, std::uint64_t height, std::uint64_t dilation) {
    checked_mask_size(mask, width, height);
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    ByteBuffer out(w * h);
    if (w == 0 || h == 0) return out;
    const std::vector<Word> bits = dilate_bits(mask.data(), w, h, dilation);
    const std::size_t nw = words_for(w);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            out[y * w + x] = static_cast<std::uint8_t>((bits[y * nw + x / kWordBits] >> (x % kWordBits)) & 1);
    return out;
}

std::vector<ClusterRecord> clusters_from_stats(std::span<const ComponentStats> stats,
                                               std::uint64_t min_pixels, std::uint64_t min_side) {
    std::vector<ClusterRecord> out;
    out.reserve(static_cast<std::size_t>(
        std::count_if(stats.begin(), stats.end(), [&](const ComponentStats& s) { return s.count > 0; })));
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
        // The grown mask holds 0 and 1 only, so every marked pixel takes part.
        const std::vector<Word> grown = dilate_bits(mask.data(), w, h, options.dilation);
        const std::size_t nw = words_for(w);
        stats = label_components([&](std::size_t y) { return grown.data() + y * nw; }, w, h);
    } else {
        // Unchanged mask: only bytes of exactly 1 are differing pixels.
        std::vector<Word> row(words_for(w));
        stats = label_components(
            [&](std::size_t y) {
                pack_row<true>(mask.data() + y * w, w, row.data());
                return static_cast<const Word*>(row.data());
            },
            w, h);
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
