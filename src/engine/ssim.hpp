// SSIM (structural similarity) of two RGBA images of the same size, taken on
// luma with 11 x 11 box windows (mirrored at the borders), or as one global
// window when a side is shorter than the window.
#pragma once

#include <cstddef>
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

// The RGBA rows of an image, each width * 4 bytes: row i at base + i * stride,
// or, when `table` is set, at table[i]. A table lets an analysis take a chosen
// subset of an image's rows in place instead of copying them together.
struct RgbaRows {
    const std::uint8_t* base = nullptr;
    std::size_t stride = 0;
    std::span<const std::uint8_t* const> table;

    // width x height consecutive rows at the start of `rgba`.
    static RgbaRows contiguous(ByteView rgba, std::uint64_t width);
    static RgbaRows of_table(std::span<const std::uint8_t* const> rows) { return RgbaRows{nullptr, 0, rows}; }

    const std::uint8_t* row(std::size_t i) const { return table.empty() ? base + i * stride : table[i]; }
};

// ssim_rgba over rows the caller has checked: every one of the `height` rows
// of both sources holds width * 4 readable bytes. The score has the same bits
// as ssim_rgba over the same rows laid out one after the other.
double ssim_rgba_rows(RgbaRows baseline, RgbaRows current, std::uint64_t width, std::uint64_t height);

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
