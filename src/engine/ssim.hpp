// SSIM (structural similarity) of two RGBA images of the same size, taken on
// luma with 11 x 11 box windows (mirrored at the borders), or as one global
// window when a side is shorter than the window.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/buffer.hpp"
#include "engine/error.hpp"

namespace korvendi {

// A plane of 64-bit floats, row-major, one per pixel. Not zero-filled on
// resize: every producer writes every element.
using Plane = std::vector<double, DefaultInitAllocator<double>>;
using PlaneView = std::span<const double>;

inline constexpr std::uint64_t kSsimWindow = 11;
inline constexpr double kSsimC1 = 6.5025;
inline constexpr double kSsimC2 = 58.5225;

// The score in [0.0, 1.0] of `baseline` against `current`, both RGBA
// width x height. RgbaOverflow or InvalidRgbaLength (baseline checked first).
// On a canvas of at least 11 x 11 the local statistics are computed on the
// worker pool (nested when called from a pool task); the score's bits do not
// depend on the number of workers.
Expected<double> ssim_rgba(ByteView baseline, ByteView current, std::uint64_t width, std::uint64_t height);

// L = (R * 0.299 + G * 0.587) + B * 0.114 for every 4-byte pixel; alpha ignored.
Plane rgba_to_luma(ByteView rgba);

// Instruction sets for the hot loops. Every choice performs the same IEEE
// operations in the same order, so all give the same bits; `best` is the
// widest one the running CPU supports.
enum class SsimKernels : std::uint8_t { best, scalar, sse2, avx2 };

// True when `kernels` can run on this CPU (`best` and `scalar` always can).
bool ssim_kernels_supported(SsimKernels kernels);

// The score of two luma planes of width x height values each (planes of
// another length are an internal fault).
double ssim_luma(PlaneView x, PlaneView y, std::uint64_t width, std::uint64_t height,
                 SsimKernels kernels = SsimKernels::best);

// Mean of the window x window block around every pixel, the plane mirrored
// about its edge pixels (index -1 reads 1, index n reads n - 2). Needs
// width and height > window / 2.
Plane box_mean(PlaneView plane, std::uint64_t width, std::uint64_t height, std::uint64_t window,
               SsimKernels kernels = SsimKernels::best);

// Box means (window 11) of x*x, y*y and x*y. Needs width and height >= 11.
struct SecondMoments {
    Plane exx;
    Plane eyy;
    Plane exy;
};
SecondMoments ssim_second_moments(PlaneView x, PlaneView y, std::uint64_t width, std::uint64_t height,
                                  SsimKernels kernels = SsimKernels::best);

}  // namespace korvendi
