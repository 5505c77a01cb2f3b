// Separable Lanczos3 resampling of 8-bit RGBA images in 32-bit floats.
#pragma once

#include <cstdint>

#include "engine/buffer.hpp"

namespace korvendi {

// Resamples `rgba` (width x height, 4 bytes per pixel) to
// target_width x target_height and returns the top `rows` rows of the result
// (rows <= target_height; the remaining rows are never computed). The
// vertical pass runs first into a float intermediate of width x rows, then
// the horizontal pass, clamped to [0, 255] and rounded half away from zero.
// The four channels are filtered independently (no alpha weighting). Every
// size must be >= 1 and the buffer must hold width * height * 4 bytes;
// anything else is an internal fault. Runs on the calling thread.
ByteBuffer resample_lanczos3(ByteView rgba, std::uint32_t width, std::uint32_t height,
                             std::uint32_t target_width, std::uint32_t target_height,
                             std::uint32_t rows);

inline ByteBuffer resample_lanczos3(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t target_width, std::uint32_t target_height) {
    return resample_lanczos3(rgba, width, height, target_width, target_height, target_height);
}

// The kernels behind resample_lanczos3. All give bit-identical results;
// resample_lanczos3 picks the fastest one the CPU supports. Exposed so tests
// can hold each vector kernel to the scalar one.
enum class ResampleKernel : std::uint8_t { Scalar, Sse2, Avx2 };

bool resample_kernel_supported(ResampleKernel kernel);

ByteBuffer resample_lanczos3_with(ResampleKernel kernel, ByteView rgba, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t target_width,
                                  std::uint32_t target_height, std::uint32_t rows);

}  // namespace korvendi
