// Per-pair pipelines behind the batch functions and thumbnail(): fixed
// sequences of engine calls over one pair of PNGs. No Python here: they run
// without the interpreter lock, as pool tasks.
//
// The first image of a pair is always the baseline, the second the current
// image. Every pipeline returns its result or the first ImageOpError it met;
// inputs are borrowed for the call, and every intermediate buffer (decoded
// images, padded copies, the diff image before its PNG exists) is released as
// soon as it is no longer needed, so a pair's pixels live only while its
// pipeline runs.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "engine/buffer.hpp"
#include "engine/error.hpp"
#include "engine/image_utils/png.hpp"
#include "engine/options.hpp"
#include "engine/pixel_diff/diff.hpp"

namespace korvendi {

// Gives a buffer's memory back now rather than when its owner goes away.
template <class Buffer>
void release(Buffer& buffer) {
    Buffer().swap(buffer);
}

// One element of a batch call's `pairs`, copied out of Python.
struct PngPair {
    ByteBuffer baseline;
    ByteBuffer current;
};

// The thumbnail limits of one compare_batch call, shared by all its pairs.
struct ThumbnailRequest {
    std::uint64_t max_width = 0;
    std::optional<std::uint64_t> max_height;  // none = no height limit
};

// Both images of a pair as decoded, each at its own size.
struct DecodedPair {
    DecodedImage baseline;
    DecodedImage current;
};

// A comparison on the common canvas: the diff image is present exactly when
// it was asked for.
struct DiffAndSsim {
    std::optional<ByteBuffer> diff_image;  // RGBA, width * height * 4 bytes
    std::uint64_t diff_count = 0;
    double ssim = 0.0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct DiffRow {
    ByteBuffer diff_png;  // 8-bit RGB PNG
    std::uint64_t diff_count = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct CompareRow {
    std::uint64_t diff_count = 0;
    double ssim = 0.0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::optional<ByteBuffer> diff_png;   // present exactly when return_diff was true
    std::optional<ByteBuffer> thumbnail;  // lossless WebP of the current image, when requested
};

// Decodes both PNGs as one fork-join; both decodes always run to their end.
// When both fail the baseline's error wins.
Expected<DecodedPair> decode_pair(ByteView baseline_png, ByteView current_png);

// The steps on decoded RGBA images of their own sizes: each pads the pair to
// the common canvas (an image already of that size is used in place) first.
Expected<DiffImage> diff_normalised_pair(ByteView baseline, std::uint64_t baseline_width,
                                         std::uint64_t baseline_height, ByteView current,
                                         std::uint64_t current_width, std::uint64_t current_height,
                                         const PixelDiffOptions& options);

Expected<DiffCount> count_normalised_pair(ByteView baseline, std::uint64_t baseline_width,
                                          std::uint64_t baseline_height, ByteView current,
                                          std::uint64_t current_width, std::uint64_t current_height,
                                          const PixelDiffOptions& options);

Expected<double> ssim_normalised_pair(ByteView baseline, std::uint64_t baseline_width,
                                      std::uint64_t baseline_height, ByteView current,
                                      std::uint64_t current_width, std::uint64_t current_height);

// The diff image (return_diff) or the uncapped count, beside the SSIM score,
// as one fork-join. The diff's error wins over the score's.
Expected<DiffAndSsim> compare_normalised_pair(ByteView baseline, std::uint64_t baseline_width,
                                              std::uint64_t baseline_height, ByteView current,
                                              std::uint64_t current_width, std::uint64_t current_height,
                                              const PixelDiffOptions& options, bool return_diff);

// The pipelines from PNG bytes.
Expected<DiffRow> diff_pair(ByteView baseline_png, ByteView current_png, const PixelDiffOptions& options);

Expected<DiffCount> diff_count_pair(ByteView baseline_png, ByteView current_png,
                                    const PixelDiffOptions& options);

Expected<double> ssim_pair(ByteView baseline_png, ByteView current_png);

// With a request, the thumbnail is made from the current image at its own
// size, before the comparison, so its errors come first.
Expected<CompareRow> compare_pair(ByteView baseline_png, ByteView current_png, const PixelDiffOptions& options,
                                  bool return_diff, const std::optional<ThumbnailRequest>& thumbnail);

// One PNG to a lossless WebP thumbnail, entirely on the calling thread.
Expected<ByteBuffer> thumbnail_png(ByteView png, std::uint64_t max_width,
                                   std::optional<std::uint64_t> max_height);

}  // namespace korvendi
