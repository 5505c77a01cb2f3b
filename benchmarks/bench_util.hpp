// Timing and drawing helpers shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/buffer.hpp"

namespace bench {

// Best (shortest) wall time of `runs` calls of f, in seconds: the figure
// least disturbed by other work on the machine.
template <class F>
double best_seconds(int runs, F&& f) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// Median wall time of `runs` calls of f after one warm-up call, in seconds.
template <class F>
double median_seconds(int runs, F&& f) {
    f();
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// An opaque pixel at (x, y) of an RGBA image `width` pixels wide.
inline void put_pixel(korvendi::ByteBuffer& img, std::uint64_t width, std::uint64_t x, std::uint64_t y,
                      std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = img.data() + (y * width + x) * 4;
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
}

// An opaque rectangle, clipped to the image (its height follows from the
// buffer's size).
inline void fill_rect(korvendi::ByteBuffer& img, std::uint64_t width, std::uint64_t x0, std::uint64_t y0,
                      std::uint64_t w, std::uint64_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::uint64_t rows = img.size() / (width * 4);
    for (std::uint64_t y = y0; y < std::min(rows, y0 + h); ++y)
        for (std::uint64_t x = x0; x < std::min(width, x0 + w); ++x) put_pixel(img, width, x, y, r, g, b);
}

}  // namespace bench
