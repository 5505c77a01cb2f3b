/*
 * Aligns a baseline image with a current image row by row so that rows pushed up or down can be
 * told apart from rows whose content changed. Row hashes from both images go through a Myers
 * shortest-edit search, bounded by an edit budget, that keeps one copy of its diagonal array per
 * level. backtrack must then read that trace back into single steps before it is released. The
 * steps become runs, slide moves uniform runs so that opposite changes sit side by side, and merge
 * pairs those into Replace segments. fold_shift_segments, band building and per-Replace pixel diff
 * counts then fill the returned record.
 */
#include "engine/alignment/align.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/alignment/row_hash.hpp"
#include "engine/fault.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/pixel_diff/diff.hpp"

namespace korvendi {
namespace {

using Hashes = std::span<const std::uint64_t>;

// Internal step kinds; mapped turns them into the public SegmentKind, with Keep becoming Equal.
enum class StepKind : std::uint8_t { Keep = 0, Insert = 1, Delete = 2 };

// One edit step. For Keep, x and y are the matched baseline and current rows. For Delete, x is the
// removed baseline row and y the current row it stands before. For Insert, y is the added current
// row and x the baseline row it stands before.
struct EditOp {
    std::uint64_t x;
    StepKind kind;
    std::uint64_t y;
};

// A segment whose kind is still a step kind.
struct EditRun {
    // Both starts are copied from the run's first step; len counts its steps.
    std::uint64_t baseline_start;
    std::uint64_t current_start;
    std::uint64_t len;
    StepKind kind;
};

// Only the dimensions are set, so aligned stays false, fingerprint 0 and every list empty.
RowAlignmentRecord not_aligned(const ImagePair& pair) {
    RowAlignmentRecord r;
    r.width = pair.width;
    r.baseline_height = pair.baseline_height;
    r.current_height = pair.current_height;
    return r;
}

// Example: ratio 0.25 and 10 rows give ceil(2.5) = 3, which is then capped by max_edit_rows and by
// rows. No script needs more than n + m edits, and myers_search depends on the budget staying
// within that.
std::uint64_t edit_budget(const AlignOptions& align, std::uint64_t rows) {
    const double product = align.max_edit_ratio * static_cast<double>(rows);
    const double up = std::ceil(product);
    // 2^64 as a double; anything at or above it saturates.
    constexpr double kTwo64 = 18446744073709551616.0;
    // Converting a double of 2^64 or more to uint64 is undefined behaviour, so such a value is
    // clamped first. align_rows has already checked that the ratio lies in [0, 1].
    const std::uint64_t by_ratio =
        up >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(up);
    return std::min({align.max_edit_rows, by_ratio, rows});
}

// Myers' greedy forward search, keeping a copy of V per level so the script can
// be read back. The trace only grows with the levels actually searched, so a
// pair with few changes costs little whatever the budget. Returns false when
// the budget runs out.
struct Search {
    // One copy per level: level d holds V's diagonals -d .. d. Kept per level
    // so that growing the trace never copies the levels already stored.
    std::vector<std::vector<std::int64_t>> trace;
    // D of the script found; only written on success.
    std::uint64_t distance = 0;
};

// v[k] holds the furthest baseline index x reached on diagonal k = x - y. Each level d extends
// every other diagonal from a neighbour, then follows equal hashes. Level d's snapshot is taken
// before the level runs, so it holds V as level d - 1 left it, which is what backtrack needs to
// recover each move.
bool myers_search(Hashes a, Hashes b, std::uint64_t budget, Search& out) {
    const std::int64_t n = static_cast<std::int64_t>(a.size());
    const std::int64_t m = static_cast<std::int64_t>(b.size());
    const std::int64_t d_max = static_cast<std::int64_t>(budget);  // budget <= n + m
    // 2 * d_max + 3 slots cover k from -d_max - 1 to d_max + 1. The zero at v[1] starts level 0 at
    // x = 0, as an insert from diagonal 1 without advancing x.
    std::vector<std::int64_t> v_store(static_cast<std::size_t>(2 * d_max + 3), 0);
    std::int64_t* v = v_store.data() + d_max + 1;  // v[k] for k in [-D-1, D+1]
    const std::uint64_t* pa = a.data();
    const std::uint64_t* pb = b.data();
    for (std::int64_t d = 0; d <= d_max; ++d) {
        // (d + 1)^2 values once this level's copy is in.
        const std::uint64_t next = static_cast<std::uint64_t>(d) + 1;
        // (d + 1)^2 is the total number of values stored once this level is in. Capping next at
        // 2^31 keeps the square within 64 bits, and the second test keeps the byte total of 8-byte
        // values below size_t.
        if (next > (std::uint64_t{1} << 31) || next * next > (std::numeric_limits<std::size_t>::max() >> 4))
            raise_internal_fault("row alignment trace exceeds the address space");
        out.trace.emplace_back(v - d, v + d + 1);
        for (std::int64_t k = -d; k <= d; k += 2) {
            std::int64_t x;
            // An insert from diagonal k + 1 keeps x. It is taken at the lower edge, or when that
            // neighbour got strictly further. Otherwise the step is a delete from k - 1, which
            // advances x by one.
            if (k == -d || (k != d && v[k - 1] < v[k + 1]))
                x = v[k + 1];
            else
                x = v[k - 1] + 1;
            std::int64_t y = x - k;
            // The snake consumes rows whose hashes match, at no cost.
            while (x < n && y < m && pa[x] == pb[y]) {
                ++x;
                ++y;
            }
            v[k] = x;
            // The first level to reach (n, m) gives the minimal D. With two empty lists this
            // happens at d = 0.
            if (x >= n && y >= m) {
                out.distance = static_cast<std::uint64_t>(d);
                return true;
            }
        }
    }
    // Every level up to the budget ran without reaching (n, m).
    return false;
}

// Walks the trace back from (N, M); the steps come out in forward order.
std::vector<EditOp> backtrack(const Search& s, std::int64_t n, std::int64_t m) {
    std::vector<EditOp> steps;
    std::int64_t x = n, y = m;
    for (std::int64_t d = static_cast<std::int64_t>(s.distance); d >= 0; --d) {
        // Offset by d so that copy is indexed by diagonal k directly.
        const std::int64_t* copy = s.trace[static_cast<std::size_t>(d)].data() + d;  // copy[k], k in [-d, d]
        // At d = 0 the predecessor is the origin, so the final snake runs back to (0, 0).
        std::int64_t px = 0, py = 0;
        if (d > 0) {
            const std::int64_t k = x - y;
            std::int64_t pk;
            if (k == -d)
                pk = k + 1;
            else if (k == d)
                pk = k - 1;
            else
                pk = copy[k - 1] < copy[k + 1] ? k + 1 : k - 1;
            px = copy[pk];
            py = px - pk;
        }
        // Walks the snake back to just past the predecessor point.
        while (x > px && y > py) {
            --x;
            --y;
            steps.push_back({static_cast<std::uint64_t>(x), StepKind::Keep, static_cast<std::uint64_t>(y)});
        }
        if (d > 0) {
            // After the snake, either x = px + 1 (a delete came from diagonal k - 1) or y = py + 1
            // (an insert came from k + 1).
            if (x > px) {
                --x;
                steps.push_back({static_cast<std::uint64_t>(x), StepKind::Delete, static_cast<std::uint64_t>(y)});
            } else if (y > py) {
                --y;
                steps.push_back({static_cast<std::uint64_t>(x), StepKind::Insert, static_cast<std::uint64_t>(y)});
            }
        }
    }
    KORVENDI_CHECK(x == 0 && y == 0, "row alignment backtrack did not reach the origin");
    std::reverse(steps.begin(), steps.end());
    return steps;
}

// Adjacent steps of one kind join into a run. Example: Keep(0,0), Keep(1,1), Delete(2,2),
// Insert(3,2) become Keep{0,0,2}, Delete{2,2,1}, Insert{3,2,1}.
std::vector<EditRun> runs_of(const std::vector<EditOp>& steps) {
    std::vector<EditRun> runs;
    for (const EditOp& s : steps) {
        if (!runs.empty() && runs.back().kind == s.kind)
            ++runs.back().len;
        else
            runs.push_back({s.x, s.y, 1, s.kind});
    }
    return runs;
}

// Requires len of at least 1, since s[start] is read unconditionally; runs never have length 0.
bool uniform(Hashes s, std::uint64_t start, std::uint64_t len) {
    const std::uint64_t h = s[start];
    for (std::uint64_t i = 1; i < len; ++i)
        if (s[start + i] != h) return false;
    return true;
}

bool opposite(StepKind p, StepKind q) {
    return (p == StepKind::Insert && q == StepKind::Delete) || (p == StepKind::Delete && q == StepKind::Insert);
}

// Moves an insert or delete run of one uniform row across a block of equal
// rows of that same row, towards its counterpart of the opposite kind, so the
// merge can pair them.
void slide(std::vector<EditRun>& runs, Hashes a, Hashes b) {
    // Pattern: a change run p, a Keep run e, then a run q of the opposite kind. When e's rows and
    // q's rows all share one hash, q is swapped ahead of e. The script stays valid because the
    // moved rows equal the kept ones. Example: Delete, Keep 2 blank rows, Insert 1 blank row
    // becomes Delete, Insert, Keep 2, which merge can pair.
    const std::size_t n = runs.size();
    if (n < 3) return;
    for (std::size_t i = 0; i + 2 < n; ++i) {
        const EditRun p = runs[i], e = runs[i + 1], q = runs[i + 2];
        // runs is read afresh at each i, so a swap at i is seen by the test at i + 1.
        if (p.kind == StepKind::Keep || e.kind != StepKind::Keep || !opposite(p.kind, q.kind)) continue;
        const bool q_delete = q.kind == StepKind::Delete;
        const Hashes s = q_delete ? a : b;
        const std::uint64_t se = q_delete ? e.baseline_start : e.current_start;
        const std::uint64_t sq = q_delete ? q.baseline_start : q.current_start;
        // Only the side that q consumes is checked, because Keep rows are identical in both
        // images.
        if (!uniform(s, se, e.len) || !uniform(s, sq, q.len) || s[se] != s[sq]) continue;
        // q moves to e's start. e then starts q.len further along on the side that q consumes, and
        // unchanged on the other side.
        runs[i + 1] = {e.baseline_start, e.current_start, q.len, q.kind};
        runs[i + 2] = {e.baseline_start + (q_delete ? q.len : 0), e.current_start + (q_delete ? 0 : q.len), e.len,
                       StepKind::Keep};
    }
}

SegmentKind mapped(StepKind k) {
    switch (k) {
        case StepKind::Keep: return SegmentKind::Equal;
        case StepKind::Insert: return SegmentKind::Insert;
        case StepKind::Delete: return SegmentKind::Delete;
    }
    raise_internal_fault("unknown edit step kind");
}

// Each Insert-Delete or Delete-Insert pair becomes a Replace of the shorter length, plus the
// excess as Insert or Delete. Example: Delete{4,4,3} then Insert{7,4,1} give Replace{4,4,1} and
// Delete{5,5,2}.
std::vector<RowSegmentRecord> merge(const std::vector<EditRun>& runs) {
    std::vector<RowSegmentRecord> out;
    out.reserve(runs.size());
    const std::size_t n = runs.size();
    std::size_t i = 0;
    while (i < n) {
        const EditRun& r = runs[i];
        // Keep runs, the last run and runs without an opposite neighbour pass through unchanged.
        if (i + 1 == n || r.kind == StepKind::Keep || !opposite(r.kind, runs[i + 1].kind)) {
            out.push_back({r.baseline_start, r.current_start, r.len, mapped(r.kind)});
            ++i;
            continue;
        }
        const EditRun& s = runs[i + 1];
        const EditRun& ins = r.kind == StepKind::Insert ? r : s;
        const EditRun& del = r.kind == StepKind::Insert ? s : r;
        // The Insert starts where the Delete leaves off on one side and at the same row on the
        // other, so the smaller start on each side is the pair's start.
        const std::uint64_t bs = std::min(r.baseline_start, s.baseline_start);
        const std::uint64_t cs = std::min(r.current_start, s.current_start);
        const std::uint64_t len = std::min(r.len, s.len);
        out.push_back({bs, cs, len, SegmentKind::Replace});
        if (r.len != s.len) {
            const bool more_inserted = ins.len > del.len;
            out.push_back({bs + len, cs + len, more_inserted ? ins.len - del.len : del.len - ins.len,
                           more_inserted ? SegmentKind::Insert : SegmentKind::Delete});
        }
        // Both runs are consumed, so a remainder is never paired with a third run.
        i += 2;
    }
    return out;
}

// Hashes that occur at least twice within one image. Built on first use: most
// alignments never ask.
class DuplicateHashes {
public:
    // Holds spans into the caller's hash lists, which must outlive the object.
    DuplicateHashes(Hashes a, Hashes b) : a_(a), b_(b) {}

    bool contains(std::uint64_t h) {
        if (!built_) build();
        // True when h occurs at least twice in the baseline, or at least twice in the current
        // hashes; one copy in each does not count.
        return twice(sorted_a_, h) || twice(sorted_b_, h);
    }

private:
    static bool twice(const std::vector<std::uint64_t>& sorted, std::uint64_t h) {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), h);
        // lower_bound lands on the first copy of h, so a second copy must be the next element.
        return it != sorted.end() && *it == h && it + 1 != sorted.end() && it[1] == h;
    }
    void build() {
        sorted_a_.assign(a_.begin(), a_.end());
        sorted_b_.assign(b_.begin(), b_.end());
        std::sort(sorted_a_.begin(), sorted_a_.end());
        std::sort(sorted_b_.begin(), sorted_b_.end());
        built_ = true;
    }

    Hashes a_, b_;
    bool built_ = false;
    std::vector<std::uint64_t> sorted_a_, sorted_b_;
};

// Folds every run of changes that moved no content into one Replace (plus the
// remainder as Insert or Delete). Equal blocks of a repeated uniform row, such
// as blank background, do not split a run.
std::vector<RowSegmentRecord> fold_shift_segments(const std::vector<RowSegmentRecord>& segs, Hashes a, Hashes b) {
    // A change run takes in later change segments, and any Equal segments between them whose rows
    // are one repeated hash. Trailing Equal segments are never included, because end only moves
    // past change segments.
    std::vector<RowSegmentRecord> out;
    out.reserve(segs.size());
    DuplicateHashes duplicates(a, b);
    const std::size_t n = segs.size();
    std::size_t i = 0;
    while (i < n) {
        if (segs[i].kind == SegmentKind::Equal) {
            out.push_back(segs[i]);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        for (std::size_t j = i + 1; j < n; ++j) {
            const RowSegmentRecord& s = segs[j];
            if (s.kind != SegmentKind::Equal) {
                end = j + 1;
                continue;
            }
            // Two or more equal rows already make their hash a duplicate.
            if (!uniform(a, s.baseline_start, s.len) || (s.len < 2 && !duplicates.contains(a[s.baseline_start])))
                break;
        }
        const std::span<const RowSegmentRecord> run(segs.data() + i, end - i);
        bool has_insert = false, has_delete = false;
        for (const RowSegmentRecord& s : run) {
            has_insert |= s.kind == SegmentKind::Insert;
            has_delete |= s.kind == SegmentKind::Delete;
        }
        // Runs without both inserts and deletes are kept as they are.
        bool keep = !has_insert || !has_delete;
        if (!keep) {
            RowHashSet deleted;
            collect_deleted_row_hashes(run, a, deleted);
            // If any inserted row's hash matches a deleted row's, content moved, and the run is
            // kept so the move stays visible.
            keep = next_moved_inserted_row(run, b, deleted);
        }
        if (keep) {
            out.insert(out.end(), run.begin(), run.end());
        } else {
            const RowSegmentRecord& first = run.front();
            const RowSegmentRecord& last = run.back();
            // Replace and Delete consume baseline rows; Replace and Insert consume current rows.
            // Example: Delete{2,2,1}, Equal{3,2,2}, Insert{5,4,3} give x_end 5 and y_end 7, so bl
            // 3 and cl 5, producing Replace{2,2,3} and Insert{5,5,2}.
            const std::uint64_t x_end =
                last.baseline_start +
                ((last.kind == SegmentKind::Replace || last.kind == SegmentKind::Delete) ? last.len : 0);
            const std::uint64_t y_end =
                last.current_start +
                ((last.kind == SegmentKind::Replace || last.kind == SegmentKind::Insert) ? last.len : 0);
            const std::uint64_t bl = x_end - first.baseline_start;
            const std::uint64_t cl = y_end - first.current_start;
            const std::uint64_t m = std::min(bl, cl);
            out.push_back({first.baseline_start, first.current_start, m, SegmentKind::Replace});
            if (bl != cl)
                out.push_back({first.baseline_start + m, first.current_start + m, bl > cl ? bl - cl : cl - bl,
                               cl > bl ? SegmentKind::Insert : SegmentKind::Delete});
        }
        i = end;
    }
    return out;
}

std::uint64_t count_ones(ByteView mask) {
    std::uint64_t n = 0;
    // Any nonzero mask byte counts as one differing pixel.
    for (std::uint8_t v : mask) n += v != 0;
    return n;
}

}  // namespace

const char* segment_kind_name(SegmentKind kind) {
    switch (kind) {
        case SegmentKind::Equal: return "equal";
        case SegmentKind::Replace: return "replace";
        case SegmentKind::Insert: return "insert";
        case SegmentKind::Delete: return "delete";
    }
    // Reached only for a value outside the enumerators.
    raise_internal_fault("unknown segment kind");
}

const char* band_kind_name(BandKind kind) {
    switch (kind) {
        case BandKind::Inserted: return "inserted";
        case BandKind::Deleted: return "deleted";
    }
    raise_internal_fault("unknown band kind");
}

// Deleted bands use current_start as well: the current row the deletion stands before.
std::vector<ShiftBandRecord> build_shift_bands(std::span<const RowSegmentRecord> segments) {
    std::vector<ShiftBandRecord> bands;
    for (const RowSegmentRecord& s : segments) {
        if (s.kind == SegmentKind::Insert)
            bands.push_back({s.current_start, s.len, BandKind::Inserted});
        else if (s.kind == SegmentKind::Delete)
            bands.push_back({s.current_start, s.len, BandKind::Deleted});
    }
    return bands;
}

// Example: segment {baseline_start 0, current_start 3, len 2}, heights 10 and 12. Before is 0
// because the baseline has no row above, after is 1, so 3 rows are viewed from baseline row 0 and
// current row 3. Because before is 0 whenever either start is 0, the subtractions below cannot
// wrap.
SegmentRows segment_rows_with_context(const ImagePair& pair, const RowSegmentRecord& segment) {
    std::uint64_t b_end = 0, c_end = 0;
    // The overflow checks keep a huge start plus len from wrapping past the height comparison.
    KORVENDI_CHECK(!__builtin_add_overflow(segment.baseline_start, segment.len, &b_end) &&
                       !__builtin_add_overflow(segment.current_start, segment.len, &c_end) &&
                       b_end <= pair.baseline_height && c_end <= pair.current_height,
                   "segment reaches past the image");
    SegmentRows out;
    out.before = (segment.baseline_start > 0 && segment.current_start > 0) ? 1 : 0;
    const std::uint64_t after = (b_end < pair.baseline_height && c_end < pair.current_height) ? 1 : 0;
    out.rows = out.before + segment.len + after;
    const std::size_t view_bytes = canvas_bytes(pair.width, out.rows);
    const std::size_t b_off = canvas_bytes(pair.width, segment.baseline_start - out.before);
    const std::size_t c_off = canvas_bytes(pair.width, segment.current_start - out.before);
    KORVENDI_CHECK(b_off <= pair.baseline.size() && view_bytes <= pair.baseline.size() - b_off,
                   "baseline buffer holds fewer rows than its height");
    KORVENDI_CHECK(c_off <= pair.current.size() && view_bytes <= pair.current.size() - c_off,
                   "current buffer holds fewer rows than its height");
    out.baseline = pair.baseline.subspan(b_off, view_bytes);
    out.current = pair.current.subspan(c_off, view_bytes);
    return out;
}

// The window is diffed whole so that pixels at the segment's edges are compared against real
// neighbouring rows. own_offset and own_size then locate the segment's own rows, at one mask byte
// per pixel.
Expected<SegmentContextMask> segment_context_mask(const ImagePair& pair, const RowSegmentRecord& segment,
                                                  const PixelDiffOptions& options) {
    const SegmentRows rows = segment_rows_with_context(pair, segment);
    Expected<DiffMask> mask = diff_mask_rgba(rows.baseline, rows.current, pair.width, rows.rows, options);
    if (!mask) return std::unexpected(std::move(mask.error()));
    SegmentContextMask out;
    out.mask = std::move(mask->mask);
    out.own_size = static_cast<std::size_t>(segment.len * pair.width);
    out.own_offset = static_cast<std::size_t>(rows.before * pair.width);
    KORVENDI_CHECK(out.mask.size() >= out.own_offset + out.own_size, "diff mask of the wrong length");
    return out;
}

Expected<ByteBuffer> segment_diff_mask(const ImagePair& pair, const RowSegmentRecord& segment,
                                       const PixelDiffOptions& options) {
    Expected<SegmentContextMask> m = segment_context_mask(pair, segment, options);
    if (!m) return std::unexpected(std::move(m.error()));
    ByteBuffer out = std::move(m->mask);
    // Drop the context rows' own bytes: keep the segment's rows in place.
    if (m->own_offset != 0) std::memmove(out.data(), out.data() + m->own_offset, m->own_size);
    out.resize(m->own_size);
    return out;
}

void collect_deleted_row_hashes(std::span<const RowSegmentRecord> run, std::span<const std::uint64_t> baseline_hashes,
                                RowHashSet& set) {
    for (const RowSegmentRecord& s : run) {
        if (s.kind != SegmentKind::Delete) continue;
        KORVENDI_CHECK(s.baseline_start <= baseline_hashes.size() && s.len <= baseline_hashes.size() - s.baseline_start,
                       "segment reaches past the baseline rows");
        // The bounds check above guarantees every index here is below the hash list size.
        for (std::uint64_t r = 0; r < s.len; ++r) set.insert(baseline_hashes[s.baseline_start + r]);
    }
}

// Returns on the first inserted row whose hash is in the set.
bool next_moved_inserted_row(std::span<const RowSegmentRecord> run, std::span<const std::uint64_t> current_hashes,
                             const RowHashSet& set) {
    for (const RowSegmentRecord& s : run) {
        if (s.kind != SegmentKind::Insert) continue;
        KORVENDI_CHECK(s.current_start <= current_hashes.size() && s.len <= current_hashes.size() - s.current_start,
                       "segment reaches past the current rows");
        for (std::uint64_t r = 0; r < s.len; ++r)
            if (set.contains(current_hashes[s.current_start + r])) return true;
    }
    return false;
}

Expected<RowAlignmentRecord> align_rows(const ImagePair& pair, const PixelDiffOptions& options,
                                        const AlignOptions& align) {
    // Invalid options are errors, while a width mismatch below is an unaligned result, not an
    // error.
    if (auto invalid = check_pixel_diff_options(options)) return std::unexpected(std::move(*invalid));
    if (!in_unit_range(align.max_edit_ratio))
        return std::unexpected(ImageOpError::argument(kMaxEditRatioRangeText));
    if (pair.baseline_width != pair.current_width) return not_aligned(pair);

    const std::vector<std::uint64_t> a = row_hashes(pair.baseline, pair.width, pair.baseline_height);
    const std::vector<std::uint64_t> b = row_hashes(pair.current, pair.width, pair.current_height);
    // Total rows, which caps the edit budget.
    const std::uint64_t rows = std::uint64_t{a.size()} + b.size();
    const std::uint64_t budget = edit_budget(align, rows);

    std::vector<RowSegmentRecord> segments;
    std::uint64_t distance = 0;
    {
        Search search;
        // An exhausted budget gives an unaligned record.
        if (!myers_search(a, b, budget, search)) return not_aligned(pair);
        distance = search.distance;
        const std::vector<EditOp> steps =
            backtrack(search, static_cast<std::int64_t>(a.size()), static_cast<std::int64_t>(b.size()));
        // The trace can hold about D^2 values, so it is dropped before the diff masks are
        // computed.
        search.trace = {};  // release the trace before the rest of the work
        std::vector<EditRun> runs = runs_of(steps);
        slide(runs, a, b);
        segments = merge(runs);
    }

    RowAlignmentRecord r;
    r.shift_segments = fold_shift_segments(segments, a, b);
    r.bands = build_shift_bands(r.shift_segments);
    // Counts come from the unfolded segments, not from shift_segments.
    for (const RowSegmentRecord& s : segments) {
        if (s.kind == SegmentKind::Insert) r.inserted_rows += s.len;
        if (s.kind == SegmentKind::Delete) r.deleted_rows += s.len;
        if (s.kind == SegmentKind::Replace) r.changed_rows += s.len;
    }
    // residual_count sums differing pixels over every unfolded Replace segment, with context rows
    // excluded by own().
    for (const RowSegmentRecord& s : segments) {
        if (s.kind != SegmentKind::Replace) continue;
        // Counted straight from the context mask: only the segment's own rows.
        Expected<SegmentContextMask> mask = segment_context_mask(pair, s, options);
        if (!mask) return std::unexpected(std::move(mask.error()));
        r.residual_count += count_ones(mask->own());
    }
    r.segments = std::move(segments);
    r.edit_distance = distance;
    r.width = pair.width;
    r.baseline_height = pair.baseline_height;
    r.current_height = pair.current_height;
    // The fingerprint covers both row-hash lists with their lengths, so it is 0 only in the
    // default unaligned record.
    r.fingerprint = hash_row_hash_pair(a, b);
    r.aligned = true;
    return r;
}

}  // namespace korvendi
