/*
 * Builds a ComparisonData from two PNGs or two RGBA buffers. Both routes end in build_comparison,
 * which pads the pair to a common canvas and then decides where each stored image's bytes come
 * from. The caller's keep callbacks either copy borrowed bytes or move owned buffers, and they are
 * invoked only for images stored unchanged. The file also exposes the pair as an ImagePair and
 * keeps a lazily filled pair fingerprint.
 */
#include "module/comparison_state.hpp"

#include <utility>

#include "engine/alignment/row_hash.hpp"
#include "engine/image_utils/png.hpp"
#include "engine/image_utils/rgba.hpp"
#include "module/pipelines.hpp"

namespace korvendi {

Expected<ComparisonData> comparison_from_png(ByteView baseline_png, ByteView current_png) {
    auto decoded = decode_pair(baseline_png, current_png);
    // Decode errors are passed through unchanged.
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    DecodedImage& b = decoded->baseline;
    DecodedImage& c = decoded->current;
    // The decoded RGBA buffers are moved in, so the owned-buffer route avoids a second copy.
    return comparison_from_rgba_buffers(std::move(b.rgba), b.width, b.height, std::move(c.rgba), c.width, c.height);
}

namespace {

// Places both images on the common canvas. `keep_baseline()` and
// `keep_current()` hand over an image's own bytes and are called only for an
// image that is stored as it is (one that fills the canvas, and the current
// image as given when the sizes differ), so a padded image is never copied
// first.
template <class KeepBaseline, class KeepCurrent>
Expected<ComparisonData> build_comparison(ByteView baseline, std::uint64_t baseline_width,
                                          std::uint64_t baseline_height, ByteView current,
                                          std::uint64_t current_width, std::uint64_t current_height,
                                          KeepBaseline&& keep_baseline, KeepCurrent&& keep_current) {
    // Computed from the input sizes before padding; it decides whether the unpadded current image
    // must be kept.
    const bool sizes_differ = baseline_width != current_width || baseline_height != current_height;
    auto padded = pad_pair_to_common_size(baseline, baseline_width, baseline_height, current, current_width,
                                          current_height);
    // Padding failures, such as a size check, stop the build before any keep callback has run.
    if (!padded) return std::unexpected(std::move(padded.error()));

    ComparisonData data;
    data.width = padded->width;
    data.height = padded->height;
    data.baseline_width = baseline_width;
    data.baseline_height = baseline_height;

    // An image that already has the canvas size is its own canvas: no copy.
    const bool baseline_fits = baseline_width == data.width && baseline_height == data.height;
    // When the baseline does not fit, the padded copy from the padding step is taken over instead,
    // and keep_baseline is never called.
    data.baseline_storage = baseline_fits ? keep_baseline() : std::move(padded->baseline_owned);
    // The view is taken from the buffer now inside data, so later moves of data keep it valid.
    data.baseline_canvas = view_of(data.baseline_storage);

    const bool current_fits = current_width == data.width && current_height == data.height;
    // For example, baseline 2x2 and current 4x4 on a 4x4 canvas: current fits, so current_canvas
    // shares unpadded_current_storage and current_storage stays empty.
    if (sizes_differ) {
        data.current_width = current_width;
        data.current_height = current_height;
        data.unpadded_current_storage = keep_current();
        data.unpadded_current = view_of(data.unpadded_current_storage);
        if (current_fits) {
            data.current_canvas = view_of(data.unpadded_current_storage);
        } else {
            data.current_storage = std::move(padded->current_owned);
            data.current_canvas = view_of(data.current_storage);
        }
    } else {
        // Equal sizes mean the current image fills the canvas too, so unpadded_current stays
        // empty.
        data.current_width = baseline_width;
        data.current_height = baseline_height;
        data.current_storage = keep_current();
        data.current_canvas = view_of(data.current_storage);
    }
    return data;
}

}  // namespace

Expected<ComparisonData> comparison_from_rgba(ByteView baseline, std::uint64_t baseline_width,
                                              std::uint64_t baseline_height, ByteView current,
                                              std::uint64_t current_width, std::uint64_t current_height) {
    // Runs only inside the keep callbacks, so a padded image is never copied here.
    auto copy = [](ByteView bytes) { return ByteBuffer(bytes.begin(), bytes.end()); };
    return build_comparison(
        baseline, baseline_width, baseline_height, current, current_width, current_height,
        [&] { return copy(baseline); }, [&] { return copy(current); });
}

Expected<ComparisonData> comparison_from_rgba_buffers(ByteBuffer baseline, std::uint64_t baseline_width,
                                                      std::uint64_t baseline_height, ByteBuffer current,
                                                      std::uint64_t current_width, std::uint64_t current_height) {
    // The views are used for padding before any callback moves its buffer; a moved buffer keeps
    // its memory, so nothing dangles.
    return build_comparison(
        view_of(baseline), baseline_width, baseline_height, view_of(current), current_width, current_height,
        [&] { return std::move(baseline); }, [&] { return std::move(current); });
}

ImagePair comparison_image_pair(const ComparisonData& data) {
    // Holds views only; the pair is valid only while data is alive.
    ImagePair pair;
    pair.baseline = data.baseline_canvas;
    pair.current = data.current_canvas;
    pair.width = data.width;
    pair.baseline_width = data.baseline_width;
    pair.baseline_height = data.baseline_height;
    pair.current_width = data.current_width;
    pair.current_height = data.current_height;
    return pair;
}

std::uint64_t comparison_fingerprint(const ComparisonData& data) {
    // The first caller computes the fingerprint from the canvases, and later calls return the kept
    // value.
    return data.fingerprint_cell.get_or_compute([&] { return pair_fingerprint(comparison_image_pair(data)); });
}

void offer_fingerprint(const ComparisonData& data, std::uint64_t fingerprint) {
    // Ignored when the cell already holds a value or is being computed.
    data.fingerprint_cell.offer(fingerprint);
}

}  // namespace korvendi
