/*
 * Runs the shift-aware analyses on an image pair and its row alignment. Each public function first
 * rejects an alignment that failed or belongs to another pair. SSIM builds views of the rows that
 * Equal and Replace segments pair up in both images, then compares those views. Clusters and the
 * diff canvas handle each Replace shift segment on its own, with context rows, and copy only the
 * segment's own rows into a mask or canvas in current-image coordinates. Bands are painted last,
 * so they cover any segment diff beneath them.
 */
#include "engine/alignment/shift_aware.hpp"

#include <algorithm>
#include <cstring>

#include "engine/fault.hpp"
#include "engine/image_utils/png.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/pixel_diff/diff.hpp"
#include "engine/ssim.hpp"

namespace korvendi {
namespace {

// Success is checked before the geometry and fingerprint, so a failed alignment always reports
// NotRowAligned even if it is also foreign.
std::optional<ImageOpError> check_alignment(const ImagePair& pair, const RowAlignmentRecord& a,
                                            std::uint64_t expected_fingerprint) {
    if (!a.aligned) return ImageOpError::not_row_aligned();
    if (a.width != pair.width || a.baseline_height != pair.baseline_height ||
        a.current_height != pair.current_height || a.fingerprint != expected_fingerprint)
        return ImageOpError::foreign_alignment();
    return std::nullopt;
}

// Writes width opaque pixels, so `row` must hold at least width * 4 bytes.
void paint_row(std::uint8_t* row, std::uint64_t width, Rgb colour) {
    for (std::uint64_t x = 0; x < width; ++x) {
        row[x * 4] = colour[0];
        row[x * 4 + 1] = colour[1];
        row[x * 4 + 2] = colour[2];
        row[x * 4 + 3] = 255;
    }
}

// One image's rows of the Equal and Replace segments, in segment order, as
// runs of consecutive image rows (neighbouring segments that continue each
// other are one run).
struct RowRun {
    std::uint64_t first_row;
    std::uint64_t rows;
};

// Example: Equal at baseline 0 with length 3, followed by Replace at baseline 3 with length 2,
// gives one run {0, 5}. If the Replace started at 5, there would be two runs. Insert and Delete
// segments add nothing. Comparing with height - start keeps the bound test free of overflow.
std::vector<RowRun> matched_row_runs(const std::vector<RowSegmentRecord>& segments, std::uint64_t height,
                                     bool baseline_side) {
    std::vector<RowRun> runs;
    for (const RowSegmentRecord& s : segments) {
        if (s.kind != SegmentKind::Equal && s.kind != SegmentKind::Replace) continue;
        const std::uint64_t start = baseline_side ? s.baseline_start : s.current_start;
        KORVENDI_CHECK(start <= height && s.len <= height - start, "segment reaches past the image");
        // A segment that starts where the last run ends extends that run.
        if (!runs.empty() && runs.back().first_row + runs.back().rows == start)
            runs.back().rows += s.len;
        else
            runs.push_back({start, s.len});
    }
    return runs;
}

// The matched rows of one image, read in place: the image itself when they
// are one run of its rows (the other side of a pair with only rows inserted,
// or identical images), else a table of pointers to its rows. `rows` may view
// `table`, whose storage a move keeps in place; a copy would not.
struct MatchedRows {
    MatchedRows() = default;
    MatchedRows(MatchedRows&&) = default;
    // The copy is deleted because `rows` may point into `table`'s heap storage. A moved vector
    // keeps that storage, but a copy would leave `rows` viewing the source.
    MatchedRows(const MatchedRows&) = delete;

    std::vector<const std::uint8_t*> table;
    RgbaRows rows;
};

// Every run is bounds-checked before any pointer is formed. The summed run lengths must equal
// total_rows, which is the matched count from aligned_pair_ssim, so both images yield the same
// number of rows.
MatchedRows matched_rows(ByteView image, std::uint64_t width, const std::vector<RowRun>& runs,
                         std::uint64_t total_rows) {
    const std::size_t row_bytes = canvas_bytes(width, 1);
    std::uint64_t at = 0;
    for (const RowRun& run : runs) {
        const std::size_t off = canvas_bytes(width, run.first_row);
        const std::size_t n = canvas_bytes(width, run.rows);
        KORVENDI_CHECK(off <= image.size() && n <= image.size() - off, "image buffer holds fewer rows than its height");
        at += run.rows;
    }
    KORVENDI_CHECK(at == total_rows, "matched rows differ in number between the images");
    MatchedRows out;
    // A single run is viewed as contiguous rows starting at its first row, so no table is built.
    if (runs.size() == 1) {
        out.rows = RgbaRows::contiguous(image.subspan(canvas_bytes(width, runs[0].first_row)), width);
        return out;
    }
    // Otherwise the table holds one pointer per matched row, stepped by row_bytes within each run,
    // in segment order.
    out.table.reserve(static_cast<std::size_t>(total_rows));
    for (const RowRun& run : runs) {
        const std::uint8_t* row = image.data() + canvas_bytes(width, run.first_row);
        for (std::uint64_t r = 0; r < run.rows; ++r, row += row_bytes) out.table.push_back(row);
    }
    out.rows = RgbaRows::of_table(out.table);
    return out;
}

}  // namespace

Expected<double> aligned_pair_ssim(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                   std::uint64_t expected_fingerprint) {
    if (auto e = check_alignment(pair, alignment, expected_fingerprint)) return std::unexpected(std::move(*e));
    // Width 0 and no matched rows both return 1.0 before any buffer is read.
    if (pair.width == 0) return 1.0;
    std::uint64_t matched = 0;
    for (const RowSegmentRecord& s : alignment.segments)
        if (s.kind == SegmentKind::Equal || s.kind == SegmentKind::Replace) matched += s.len;
    if (matched == 0) return 1.0;
    // x and y stay alive until ssim_rgba_rows returns, because their views may point into their
    // own tables.
    const MatchedRows x = matched_rows(pair.baseline, pair.width,
                                       matched_row_runs(alignment.segments, pair.baseline_height, true), matched);
    const MatchedRows y = matched_rows(pair.current, pair.width,
                                       matched_row_runs(alignment.segments, pair.current_height, false), matched);
    return ssim_rgba_rows(x.rows, y.rows, pair.width, matched);
}

Expected<ClustersResultRecord> aligned_pair_clusters(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                                     std::uint64_t expected_fingerprint,
                                                     const PixelDiffOptions& options,
                                                     const ClusterOptions& cluster_options) {
    if (auto e = check_alignment(pair, alignment, expected_fingerprint)) return std::unexpected(std::move(*e));
    if (auto e = check_pixel_diff_options(options)) return std::unexpected(std::move(*e));
    // The mask has one byte per pixel of the current image and is zero-filled. Rows outside
    // Replace shift segments therefore never contribute a cluster.
    const std::size_t pixels = canvas_bytes(pair.width, pair.current_height) / 4;
    ByteBuffer mask;
    mask.assign(pixels, 0);
    for (const RowSegmentRecord& s : alignment.shift_segments) {
        if (s.kind != SegmentKind::Replace) continue;
        Expected<SegmentContextMask> seg = segment_context_mask(pair, s, options);
        if (!seg) return std::unexpected(std::move(seg.error()));
        const ByteView own = seg->own();
        // The offset is counted in pixels, not bytes, because the mask uses one byte per pixel.
        const std::size_t off = static_cast<std::size_t>(s.current_start * pair.width);
        KORVENDI_CHECK(off <= mask.size() && own.size() <= mask.size() - off, "segment reaches past the canvas");
        std::memcpy(mask.data() + off, own.data(), own.size());
    }
    return find_clusters(view_of(mask), pair.width, pair.current_height, cluster_options);
}

Expected<ShiftAwareCanvas> aligned_diff_canvas(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                               std::uint64_t expected_fingerprint, const PixelDiffOptions& options) {
    if (auto e = check_alignment(pair, alignment, expected_fingerprint)) return std::unexpected(std::move(*e));
    if (auto e = check_pixel_diff_options(options)) return std::unexpected(std::move(*e));
    const std::uint64_t width = pair.width, height = pair.current_height;
    const std::size_t bytes = canvas_bytes(width, height);
    const std::size_t row_bytes = canvas_bytes(width, 1);
    KORVENDI_CHECK(pair.current.size() >= bytes, "current buffer holds fewer rows than its height");

    ShiftAwareCanvas canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.rgba.resize(bytes);
    std::uint8_t* out = canvas.rgba.data();
    // resize leaves the bytes uninitialised (see ByteBuffer), so the canvas starts as whatever
    // fade_canvas writes from the current image.
    fade_canvas(pair.current, out, width, height, options.alpha);

    for (const RowSegmentRecord& s : alignment.shift_segments) {
        if (s.kind != SegmentKind::Replace) continue;
        const SegmentRows rows = segment_rows_with_context(pair, s);
        // The diff covers the segment plus its context rows, so its row count is rows.rows rather
        // than s.len.
        Expected<DiffImage> diff = diff_image_rgba(rows.baseline, rows.current, width, rows.rows, options);
        if (!diff) return std::unexpected(std::move(diff.error()));
        const std::size_t n = static_cast<std::size_t>(s.len) * row_bytes;
        // The copy skips the leading context rows. Example: with before 2, len 3 and width 10,
        // row_bytes is 40, so 120 bytes are copied from offset 80 to current_start * 40.
        const std::size_t from = static_cast<std::size_t>(rows.before) * row_bytes;
        const std::size_t to = static_cast<std::size_t>(s.current_start) * row_bytes;
        KORVENDI_CHECK(diff->rgba.size() >= from + n && to <= bytes && n <= bytes - to,
                       "segment reaches past the canvas");
        std::memcpy(out + to, diff->rgba.data() + from, n);
    }

    // With width 0 there are no pixels to paint.
    if (width > 0) {
        for (const ShiftBandRecord& band : alignment.bands) {
            if (band.kind == BandKind::Inserted) {
                // The end is clipped to height without computing y + rows when that sum could pass
                // the image. Example: height 100, y 95 and rows 10 give end 100. A band with y at
                // or past height paints nothing.
                const std::uint64_t end = band.rows > height - std::min(band.y, height) ? height : band.y + band.rows;
                for (std::uint64_t y = band.y; y < end; ++y) paint_row(out + y * row_bytes, width, options.diff_color);
            } else if (band.y < height) {
                // Any other band kind marks a single row, in diff_color_alt when it is set and
                // diff_color otherwise.
                paint_row(out + band.y * row_bytes, width, options.diff_color_alt.value_or(options.diff_color));
            }
        }
    }
    return canvas;
}

// Every error from the canvas, including validation errors, is passed on unchanged. Only a
// successful canvas is encoded.
Expected<ByteBuffer> aligned_diff_png(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                      std::uint64_t expected_fingerprint, const PixelDiffOptions& options) {
    Expected<ShiftAwareCanvas> canvas = aligned_diff_canvas(pair, alignment, expected_fingerprint, options);
    if (!canvas) return std::unexpected(std::move(canvas.error()));
    return encode_rgba_png(view_of(canvas->rgba), canvas->width, canvas->height);
}

}  // namespace korvendi
