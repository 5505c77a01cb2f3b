// Row alignment: tells content that moved vertically (rows inserted or
// deleted) from content that changed, by a shortest edit script between the
// two images' row-hash lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "engine/buffer.hpp"
#include "engine/error.hpp"
#include "engine/options.hpp"

namespace korvendi {

enum class SegmentKind : std::uint8_t { Equal = 0, Replace = 1, Insert = 2, Delete = 3 };
enum class BandKind : std::uint8_t { Inserted = 0, Deleted = 1 };

// "equal", "replace", "insert", "delete" / "inserted", "deleted".
const char* segment_kind_name(SegmentKind kind);
const char* band_kind_name(BandKind kind);

// Equal: len baseline rows from baseline_start are the len current rows from
// current_start. Replace: the same, row by row, but the rows differ. Insert:
// len current rows from current_start, standing before baseline row
// baseline_start. Delete: len baseline rows from baseline_start, standing
// before current row current_start.
struct RowSegmentRecord {
    std::uint64_t baseline_start = 0;
    std::uint64_t current_start = 0;
    std::uint64_t len = 0;
    SegmentKind kind = SegmentKind::Equal;

    bool operator==(const RowSegmentRecord&) const = default;
};

// Inserted: current rows y .. y + rows - 1 have no counterpart. Deleted: rows
// baseline rows were deleted before current row y (y may be the current
// height).
struct ShiftBandRecord {
    std::uint64_t y = 0;
    std::uint64_t rows = 0;
    BandKind kind = BandKind::Inserted;

    bool operator==(const ShiftBandRecord&) const = default;
};

struct RowAlignmentRecord {
    std::vector<RowSegmentRecord> segments;
    std::vector<ShiftBandRecord> bands;
    // `segments` with every change run that moved no content folded into one
    // Replace; what the shift-aware analyses draw from.
    std::vector<RowSegmentRecord> shift_segments;
    std::uint64_t edit_distance = 0;
    std::uint64_t inserted_rows = 0;
    std::uint64_t deleted_rows = 0;
    std::uint64_t changed_rows = 0;
    std::uint64_t residual_count = 0;
    std::uint64_t width = 0;
    std::uint64_t baseline_height = 0;
    std::uint64_t current_height = 0;
    std::uint64_t fingerprint = 0;  // 0 when not aligned
    bool aligned = false;
};

// Aligns the pair's own rows (baseline_height and current_height rows at the
// common width). Invalid options are errors; different widths or an exhausted
// edit budget give a record whose `aligned` is false.
Expected<RowAlignmentRecord> align_rows(const ImagePair& pair, const PixelDiffOptions& options,
                                        const AlignOptions& align);

// An Inserted band per Insert segment and a Deleted band per Delete segment,
// in order, at the segment's current_start.
std::vector<ShiftBandRecord> build_shift_bands(std::span<const RowSegmentRecord> segments);

// A segment's rows in both images with at most one context row above and one
// below (taken only where both images have that row).
struct SegmentRows {
    ByteView baseline;
    ByteView current;
    std::uint64_t rows = 0;    // before + len + after
    std::uint64_t before = 0;  // context rows above: 0 or 1
};
SegmentRows segment_rows_with_context(const ImagePair& pair, const RowSegmentRecord& segment);

// The diff mask of a segment's rows with their context rows (rows * width
// bytes, as segment_rows_with_context), and where the segment's own rows lie
// in it. Reading the own rows in place spares a copy.
struct SegmentContextMask {
    ByteBuffer mask;
    std::size_t own_offset = 0;  // before * width
    std::size_t own_size = 0;    // len * width
    ByteView own() const { return ByteView(mask.data() + own_offset, own_size); }
};
Expected<SegmentContextMask> segment_context_mask(const ImagePair& pair, const RowSegmentRecord& segment,
                                                  const PixelDiffOptions& options);

// The diff mask of the segment's own rows (len * width bytes), compared with
// their context rows as neighbours.
Expected<ByteBuffer> segment_diff_mask(const ImagePair& pair, const RowSegmentRecord& segment,
                                       const PixelDiffOptions& options);

// Row hashes are uniformly distributed already, so they serve as their own
// bucket hash.
struct RowHashIdentity {
    std::size_t operator()(std::uint64_t h) const noexcept { return static_cast<std::size_t>(h); }
};
using RowHashSet = std::unordered_set<std::uint64_t, RowHashIdentity>;

// Adds the baseline hash of every row of every Delete segment of `run`.
void collect_deleted_row_hashes(std::span<const RowSegmentRecord> run, std::span<const std::uint64_t> baseline_hashes,
                                RowHashSet& set);

// Whether a row of an Insert segment of `run` has its current hash in `set`.
bool next_moved_inserted_row(std::span<const RowSegmentRecord> run, std::span<const std::uint64_t> current_hashes,
                             const RowHashSet& set);

}  // namespace korvendi
