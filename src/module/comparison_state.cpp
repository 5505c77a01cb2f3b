#include "module/comparison_state.hpp"

#include <utility>

#include "engine/alignment/row_hash.hpp"
#include "engine/image_utils/png.hpp"
#include "engine/image_utils/rgba.hpp"
#include "module/pipelines.hpp"

namespace korvendi {

Expected<ComparisonData> comparison_from_png(ByteView baseline_png, ByteView current_png) {
    auto decoded = decode_pair(baseline_png, current_png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    DecodedImage& b = decoded->baseline;
    DecodedImage& c = decoded->current;
    return comparison_from_rgba_buffers(std::move(b.rgba), b.width, b.height, std::move(c.rgba), c.width, c.height);
}

Expected<ComparisonData> comparison_from_rgba(ByteView baseline, std::uint64_t baseline_width,
                                              std::uint64_t baseline_height, ByteView current,
                                              std::uint64_t current_width, std::uint64_t current_height) {
    // Refuse invalid buffers before copying them.
    if (auto ok = check_rgba(baseline.size(), baseline_width, baseline_height); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = check_rgba(current.size(), current_width, current_height); !ok)
        return std::unexpected(std::move(ok.error()));
    ByteBuffer baseline_copy(baseline.begin(), baseline.end());
    ByteBuffer current_copy(current.begin(), current.end());
    return comparison_from_rgba_buffers(std::move(baseline_copy), baseline_width, baseline_height,
                                        std::move(current_copy), current_width, current_height);
}

Expected<ComparisonData> comparison_from_rgba_buffers(ByteBuffer baseline, std::uint64_t baseline_width,
                                                      std::uint64_t baseline_height, ByteBuffer current,
                                                      std::uint64_t current_width, std::uint64_t current_height) {
    const bool sizes_differ = baseline_width != current_width || baseline_height != current_height;
    auto padded = pad_pair_to_common_size(view_of(baseline), baseline_width, baseline_height, view_of(current),
                                          current_width, current_height);
    if (!padded) return std::unexpected(std::move(padded.error()));

    ComparisonData data;
    data.width = padded->width;
    data.height = padded->height;
    data.baseline_width = baseline_width;
    data.baseline_height = baseline_height;

    // An image that already has the canvas size is its own canvas: no copy.
    const bool baseline_fits = baseline_width == data.width && baseline_height == data.height;
    data.baseline_storage = baseline_fits ? std::move(baseline) : std::move(padded->baseline_owned);
    data.baseline_canvas = view_of(data.baseline_storage);

    const bool current_fits = current_width == data.width && current_height == data.height;
    if (sizes_differ) {
        data.current_width = current_width;
        data.current_height = current_height;
        data.unpadded_current_storage = std::move(current);
        data.unpadded_current = view_of(data.unpadded_current_storage);
        if (current_fits) {
            data.current_canvas = view_of(data.unpadded_current_storage);
        } else {
            data.current_storage = std::move(padded->current_owned);
            data.current_canvas = view_of(data.current_storage);
        }
    } else {
        data.current_width = baseline_width;
        data.current_height = baseline_height;
        data.current_storage = std::move(current);
        data.current_canvas = view_of(data.current_storage);
    }
    return data;
}

ImagePair comparison_image_pair(const ComparisonData& data) {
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
    return data.fingerprint_cell.get_or_compute([&] { return pair_fingerprint(comparison_image_pair(data)); });
}

void offer_fingerprint(const ComparisonData& data, std::uint64_t fingerprint) {
    data.fingerprint_cell.offer(fingerprint);
}

}  // namespace korvendi
