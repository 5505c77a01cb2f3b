#include "engine/alignment/shift_aware.hpp"

#include <algorithm>
#include <cstring>

#include "engine/fault.hpp"
#include "engine/image_utils/png.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/pixel_diff/diff.hpp"
#include "engine/pixel_diff/pixel_rule.hpp"
#include "engine/pool.hpp"
#include "engine/ssim.hpp"

namespace korvendi {
namespace {

// Canvases this large are faded in parallel row chunks.
constexpr std::uint64_t kParallelPixels = 262'144;
constexpr std::size_t kFadeChunkRows = 64;

std::optional<ImageOpError> check_alignment(const ImagePair& pair, const RowAlignmentRecord& a,
                                            std::uint64_t expected_fingerprint) {
    if (!a.aligned) return ImageOpError::not_row_aligned();
    if (a.width != pair.width || a.baseline_height != pair.baseline_height ||
        a.current_height != pair.current_height || a.fingerprint != expected_fingerprint)
        return ImageOpError::foreign_alignment();
    return std::nullopt;
}

std::optional<ImageOpError> check_options(const PixelDiffOptions& options) {
    if (!in_unit_range(options.threshold)) return ImageOpError::argument("threshold must be in the range [0.0, 1.0]");
    if (!in_unit_range(options.alpha)) return ImageOpError::argument("alpha must be in the range [0.0, 1.0]");
    return std::nullopt;
}

void paint_row(std::uint8_t* row, std::uint64_t width, Rgb colour) {
    for (std::uint64_t x = 0; x < width; ++x) {
        row[x * 4] = colour[0];
        row[x * 4 + 1] = colour[1];
        row[x * 4 + 2] = colour[2];
        row[x * 4 + 3] = 255;
    }
}

// Appends the rows of every Equal and Replace segment of one image.
void gather_matched_rows(ByteBuffer& out, ByteView image, std::uint64_t height, std::uint64_t row_bytes,
                         const std::vector<RowSegmentRecord>& segments, bool baseline_side) {
    for (const RowSegmentRecord& s : segments) {
        if (s.kind != SegmentKind::Equal && s.kind != SegmentKind::Replace) continue;
        const std::uint64_t start = baseline_side ? s.baseline_start : s.current_start;
        KORVENDI_CHECK(start <= height && s.len <= height - start, "segment reaches past the image");
        const std::size_t off = static_cast<std::size_t>(start * row_bytes);
        const std::size_t n = static_cast<std::size_t>(s.len * row_bytes);
        KORVENDI_CHECK(off <= image.size() && n <= image.size() - off, "image buffer holds fewer rows than its height");
        out.insert(out.end(), image.begin() + off, image.begin() + off + n);
    }
}

}  // namespace

Expected<double> aligned_pair_ssim(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                   std::uint64_t expected_fingerprint) {
    if (auto e = check_alignment(pair, alignment, expected_fingerprint)) return std::unexpected(std::move(*e));
    if (pair.width == 0) return 1.0;
    const std::uint64_t row_bytes = canvas_bytes(pair.width, 1);
    std::uint64_t matched = 0;
    for (const RowSegmentRecord& s : alignment.segments)
        if (s.kind == SegmentKind::Equal || s.kind == SegmentKind::Replace) matched += s.len;
    if (matched == 0) return 1.0;
    const std::size_t bytes = canvas_bytes(pair.width, matched);
    ByteBuffer x, y;
    x.reserve(bytes);
    y.reserve(bytes);
    gather_matched_rows(x, pair.baseline, pair.baseline_height, row_bytes, alignment.segments, true);
    gather_matched_rows(y, pair.current, pair.current_height, row_bytes, alignment.segments, false);
    return ssim_rgba(view_of(x), view_of(y), pair.width, x.size() / row_bytes);
}

Expected<ClustersResultRecord> aligned_pair_clusters(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                                     std::uint64_t expected_fingerprint,
                                                     const PixelDiffOptions& options,
                                                     const ClusterOptions& cluster_options) {
    if (auto e = check_alignment(pair, alignment, expected_fingerprint)) return std::unexpected(std::move(*e));
    if (auto e = check_options(options)) return std::unexpected(std::move(*e));
    const std::size_t pixels = canvas_bytes(pair.width, pair.current_height) / 4;
    ByteBuffer mask;
    mask.assign(pixels, 0);
    for (const RowSegmentRecord& s : alignment.shift_segments) {
        if (s.kind != SegmentKind::Replace) continue;
        Expected<ByteBuffer> seg = segment_diff_mask(pair, s, options);
        if (!seg) return std::unexpected(std::move(seg.error()));
        const std::size_t off = static_cast<std::size_t>(s.current_start * pair.width);
        KORVENDI_CHECK(off <= mask.size() && seg->size() <= mask.size() - off, "segment reaches past the canvas");
        std::memcpy(mask.data() + off, seg->data(), seg->size());
    }
    return find_clusters(view_of(mask), pair.width, pair.current_height, cluster_options);
}

Expected<ShiftAwareCanvas> aligned_diff_canvas(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                               std::uint64_t expected_fingerprint, const PixelDiffOptions& options) {
    if (auto e = check_alignment(pair, alignment, expected_fingerprint)) return std::unexpected(std::move(*e));
    if (auto e = check_options(options)) return std::unexpected(std::move(*e));
    const std::uint64_t width = pair.width, height = pair.current_height;
    const std::size_t bytes = canvas_bytes(width, height);
    const std::size_t row_bytes = canvas_bytes(width, 1);
    KORVENDI_CHECK(pair.current.size() >= bytes, "current buffer holds fewer rows than its height");

    ShiftAwareCanvas canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.rgba.resize(bytes);
    std::uint8_t* out = canvas.rgba.data();
    const std::uint8_t* src = pair.current.data();
    const double alpha = options.alpha;
    auto fade_rows = [&](std::size_t begin, std::size_t end) {
        grey_fade_span(src + begin * row_bytes, out + begin * row_bytes, (end - begin) * width, alpha);
    };
    if (width * height >= kParallelPixels)
        pool::for_chunks(static_cast<std::size_t>(height), kFadeChunkRows, fade_rows);
    else
        fade_rows(0, static_cast<std::size_t>(height));

    for (const RowSegmentRecord& s : alignment.shift_segments) {
        if (s.kind != SegmentKind::Replace) continue;
        const SegmentRows rows = segment_rows_with_context(pair, s);
        Expected<DiffImage> diff = diff_image_rgba(rows.baseline, rows.current, width, rows.rows, options);
        if (!diff) return std::unexpected(std::move(diff.error()));
        const std::size_t n = static_cast<std::size_t>(s.len) * row_bytes;
        const std::size_t from = static_cast<std::size_t>(rows.before) * row_bytes;
        const std::size_t to = static_cast<std::size_t>(s.current_start) * row_bytes;
        KORVENDI_CHECK(diff->rgba.size() >= from + n && to <= bytes && n <= bytes - to,
                       "segment reaches past the canvas");
        std::memcpy(out + to, diff->rgba.data() + from, n);
    }

    if (width > 0) {
        for (const ShiftBandRecord& band : build_shift_bands(alignment.shift_segments)) {
            if (band.kind == BandKind::Inserted) {
                const std::uint64_t end = band.rows > height - std::min(band.y, height) ? height : band.y + band.rows;
                for (std::uint64_t y = band.y; y < end; ++y) paint_row(out + y * row_bytes, width, options.diff_color);
            } else if (band.y < height) {
                paint_row(out + band.y * row_bytes, width, options.diff_color_alt.value_or(options.diff_color));
            }
        }
    }
    return canvas;
}

Expected<ByteBuffer> aligned_diff_png(const ImagePair& pair, const RowAlignmentRecord& alignment,
                                      std::uint64_t expected_fingerprint, const PixelDiffOptions& options) {
    Expected<ShiftAwareCanvas> canvas = aligned_diff_canvas(pair, alignment, expected_fingerprint, options);
    if (!canvas) return std::unexpected(std::move(canvas.error()));
    return encode_rgba_png(view_of(canvas->rgba), canvas->width, canvas->height);
}

}  // namespace korvendi
