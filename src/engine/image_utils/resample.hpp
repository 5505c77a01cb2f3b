// Separable Lanczos3 resampling of 8-bit RGBA images in 32-bit floats.
#pragma once

#include <cstdint>

#include "engine/buffer.hpp"

namespace korvendi {

// Resamples `rgba` (width x height, 4 bytes per pixel) to
// target_width x target_height: vertical pass first into a float
// intermediate of width x target_height, then the horizontal pass, clamped to
// [0, 255] and rounded half away from zero. The four channels are filtered
// independently (no alpha weighting). All sizes must be >= 1 and the buffer
// must hold width * height * 4 bytes (otherwise an internal fault).
// Runs on the calling thread; the result does not depend on the CPU's SIMD
// features.
ByteBuffer resample_lanczos3(ByteView rgba, std::uint32_t width, std::uint32_t height,
                             std::uint32_t target_width, std::uint32_t target_height);

// The same computation without vector kernels; kept for tests that hold the
// vectorised paths to it.
ByteBuffer resample_lanczos3_scalar(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t target_width, std::uint32_t target_height);

}  // namespace korvendi
