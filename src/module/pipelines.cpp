/*
 * Runs the pixel-comparison pipelines on two PNGs: decode both, run a diff, count, SSIM or
 * combined step, then encode the result. Each public *_pair function decodes through decode_pair.
 * It then hands both images at their own sizes to a *_normalised_pair step through on_decoded.
 * That step pads them onto one shared canvas with on_common_canvas and calls the engine kernels.
 * Each stage returns Expected, and the first error is passed up unchanged. Decoded, padded and raw
 * diff buffers are released as soon as no later step reads them.
 */
#include "module/pipelines.hpp"

#include <type_traits>
#include <utility>

#include "engine/fault.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/image_utils/thumbnail.hpp"
#include "engine/pool.hpp"
#include "engine/ssim.hpp"

namespace korvendi {
namespace {

// Releases both decoded RGBA buffers. Widths and heights stay readable afterwards.
void release(DecodedPair& pair) {
    korvendi::release(pair.baseline.rgba);
    korvendi::release(pair.current.rgba);
}

// Runs `step` on the pair placed on its common canvas; a padding error is the
// result instead.
template <class Step>
auto on_common_canvas(ByteView baseline, std::uint64_t baseline_width, std::uint64_t baseline_height,
                      ByteView current, std::uint64_t current_width, std::uint64_t current_height, Step&& step)
    -> std::invoke_result_t<Step, PaddedPair&> {
    auto padded =
        pad_pair_to_common_size(baseline, baseline_width, baseline_height, current, current_width, current_height);
    // A padding failure is returned before `step` runs.
    if (!padded) return std::unexpected(std::move(padded.error()));
    return step(*padded);
}

// Calls a normalised step on both decoded images at their own sizes.
template <class Step, class... Extra>
auto on_decoded(const DecodedPair& pair, Step&& step, const Extra&... extra) {
    // The argument order (baseline view, width, height, then current view, width, height, then
    // extras) matches every *_normalised_pair function, so any of them can be passed as `step`.
    return step(view_of(pair.baseline.rgba), pair.baseline.width, pair.baseline.height, view_of(pair.current.rgba),
                pair.current.width, pair.current.height, extra...);
}

// The diff half of a comparison: the image only when it was asked for.
struct DiffPart {
    // Empty when return_diff is false; only the count is then computed.
    std::optional<ByteBuffer> image;
    std::uint64_t diff_count = 0;
};

}  // namespace

Expected<DecodedPair> decode_pair(ByteView baseline_png, ByteView current_png) {
    // Both decodes run to their end even when one fails early: a decode has no
    // point at which it could be stopped cheaply, and the precedence between
    // the two errors must not depend on which finished first.
    std::optional<Expected<DecodedImage>> baseline;
    std::optional<Expected<DecodedImage>> current;
    pool::join([&] { baseline.emplace(decode_png_rgba(baseline_png)); },
               [&] { current.emplace(decode_png_rgba(current_png)); });
    // Both slots must be filled before they are dereferenced below.
    KORVENDI_CHECK(baseline && current, "fork-join ended without both decode results");
    // When both decodes fail, the baseline's error is the one returned.
    if (!*baseline) return std::unexpected(std::move(baseline->error()));
    if (!*current) return std::unexpected(std::move(current->error()));
    return DecodedPair{std::move(**baseline), std::move(**current)};
}

Expected<DiffImage> diff_normalised_pair(ByteView baseline, std::uint64_t baseline_width,
                                         std::uint64_t baseline_height, ByteView current,
                                         std::uint64_t current_width, std::uint64_t current_height,
                                         const PixelDiffOptions& options) {
    return on_common_canvas(baseline, baseline_width, baseline_height, current, current_width, current_height,
                            [&](const PaddedPair& padded) -> Expected<DiffImage> {
                                return diff_image_rgba(padded.baseline, padded.current, padded.width,
                                                       padded.height, options);
                            });
}

Expected<DiffCount> count_normalised_pair(ByteView baseline, std::uint64_t baseline_width,
                                          std::uint64_t baseline_height, ByteView current,
                                          std::uint64_t current_width, std::uint64_t current_height,
                                          const PixelDiffOptions& options) {
    return on_common_canvas(baseline, baseline_width, baseline_height, current, current_width, current_height,
                            [&](const PaddedPair& padded) -> Expected<DiffCount> {
                                auto count = diff_count_rgba(padded.baseline, padded.current, padded.width,
                                                             padded.height, options, std::nullopt);
                                if (!count) return std::unexpected(std::move(count.error()));
                                // The reported size is the padded canvas, not either input's own
                                // size.
                                return DiffCount{count->diff_count, padded.width, padded.height};
                            });
}

Expected<double> ssim_normalised_pair(ByteView baseline, std::uint64_t baseline_width,
                                      std::uint64_t baseline_height, ByteView current,
                                      std::uint64_t current_width, std::uint64_t current_height) {
    return on_common_canvas(baseline, baseline_width, baseline_height, current, current_width, current_height,
                            [](const PaddedPair& padded) -> Expected<double> {
                                return ssim_rgba(padded.baseline, padded.current, padded.width, padded.height);
                            });
}

namespace {

// The diff image or count beside the SSIM score on one common canvas; the
// padded copies are released once both are done.
Expected<DiffAndSsim> compare_on_canvas(PaddedPair& padded, const PixelDiffOptions& options, bool return_diff) {
    // Both joined tasks read these same views and sizes; neither task writes them.
    const ByteView base = padded.baseline;
    const ByteView cur = padded.current;
    const std::uint64_t width = padded.width;
    const std::uint64_t height = padded.height;

    std::optional<Expected<DiffPart>> diff;
    std::optional<Expected<double>> score;
    pool::join(
        [&] {
            if (return_diff) {
                auto image = diff_image_rgba(base, cur, width, height, options);
                if (!image) {
                    diff.emplace(std::unexpected(std::move(image.error())));
                } else {
                    // Keeps only the pixels and the count. The size comes from `padded`.
                    diff.emplace(DiffPart{std::move(image->rgba), image->diff_count});
                }
            } else {
                auto count = diff_count_rgba(base, cur, width, height, options, std::nullopt);
                if (!count) {
                    diff.emplace(std::unexpected(std::move(count.error())));
                } else {
                    diff.emplace(DiffPart{std::nullopt, count->diff_count});
                }
            }
        },
        [&] { score.emplace(ssim_rgba(base, cur, width, height)); });
    KORVENDI_CHECK(diff && score, "fork-join ended without both comparison results");
    // The padded copies are not needed past this point.
    release(padded.baseline_owned);
    release(padded.current_owned);

    // If both tasks fail, the diff's error takes precedence over the SSIM error.
    if (!*diff) return std::unexpected(std::move(diff->error()));
    if (!*score) return std::unexpected(std::move(score->error()));
    // Width and height are those of the common canvas.
    return DiffAndSsim{std::move((*diff)->image), (*diff)->diff_count, **score, width, height};
}

}  // namespace

Expected<DiffAndSsim> compare_normalised_pair(ByteView baseline, std::uint64_t baseline_width,
                                              std::uint64_t baseline_height, ByteView current,
                                              std::uint64_t current_width, std::uint64_t current_height,
                                              const PixelDiffOptions& options, bool return_diff) {
    return on_common_canvas(baseline, baseline_width, baseline_height, current, current_width, current_height,
                            [&](PaddedPair& padded) { return compare_on_canvas(padded, options, return_diff); });
}

Expected<DiffRow> diff_pair(ByteView baseline_png, ByteView current_png, const PixelDiffOptions& options) {
    auto decoded = decode_pair(baseline_png, current_png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto diff = on_decoded(*decoded, diff_normalised_pair, options);
    // The decoded images are released whether or not the diff succeeded, before the encode
    // allocates the PNG.
    release(*decoded);
    if (!diff) return std::unexpected(std::move(diff.error()));

    auto png = encode_rgba_png(view_of(diff->rgba), diff->width, diff->height);
    // The raw diff pixels are dropped before a possible encode error is returned. The diff's size
    // and count are still read afterwards.
    release(diff->rgba);
    if (!png) return std::unexpected(std::move(png.error()));
    return DiffRow{std::move(*png), diff->diff_count, diff->width, diff->height};
}

Expected<DiffCount> diff_count_pair(ByteView baseline_png, ByteView current_png,
                                    const PixelDiffOptions& options) {
    auto decoded = decode_pair(baseline_png, current_png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return on_decoded(*decoded, count_normalised_pair, options);
}

Expected<double> ssim_pair(ByteView baseline_png, ByteView current_png) {
    auto decoded = decode_pair(baseline_png, current_png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return on_decoded(*decoded, ssim_normalised_pair);
}

Expected<CompareRow> compare_pair(ByteView baseline_png, ByteView current_png, const PixelDiffOptions& options,
                                  bool return_diff, const std::optional<ThumbnailRequest>& thumbnail) {
    auto decoded = decode_pair(baseline_png, current_png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));

    // The thumbnail shows the current image as it is, not its padded canvas,
    // and a refused request must fail before any comparison work is spent.
    std::optional<ByteBuffer> webp;
    if (thumbnail) {
        // The thumbnail is made from the decoded current image before the pair is released and
        // padded.
        auto made = thumbnail_rgba(view_of(decoded->current.rgba), decoded->current.width,
                                   decoded->current.height, thumbnail->max_width, thumbnail->max_height,
                                   std::nullopt, std::nullopt);
        if (!made) return std::unexpected(std::move(made.error()));
        webp.emplace(std::move(*made));
    }

    // compare_normalised_pair gets the options and return_diff after the six image arguments.
    auto compared = on_decoded(*decoded, compare_normalised_pair, options, return_diff);
    release(*decoded);
    if (!compared) return std::unexpected(std::move(compared.error()));

    std::optional<ByteBuffer> diff_png;
    if (compared->diff_image) {
        auto png = encode_rgba_png(view_of(*compared->diff_image), compared->width, compared->height);
        // The raw diff pixels are freed right after encoding, whether or not the encode succeeded.
        compared->diff_image.reset();
        if (!png) return std::unexpected(std::move(png.error()));
        diff_png.emplace(std::move(*png));
    }
    // Each optional output (diff PNG and WebP thumbnail) is present only if it was asked for.
    return CompareRow{compared->diff_count, compared->ssim, compared->width, compared->height,
                      std::move(diff_png), std::move(webp)};
}

Expected<ByteBuffer> thumbnail_png(ByteView png, std::uint64_t max_width, std::optional<std::uint64_t> max_height) {
    auto decoded = decode_png_rgba(png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // A missing max_height is passed through unchanged to thumbnail_rgba.
    return thumbnail_rgba(view_of(decoded->rgba), decoded->width, decoded->height, max_width, max_height,
                          std::nullopt, std::nullopt);
}

}  // namespace korvendi
