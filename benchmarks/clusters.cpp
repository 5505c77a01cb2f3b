// Clustering of 1920x1080 difference masks of several shapes, each against a
// peer measured in the same run: one memcpy of the mask plus one pass that
// counts its set bytes (the least any clustering must do: read the mask once).
// Also the labelling alone (dilation 0), and dilation 32 against the default
// 4 to show the cost does not grow with d.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "engine/buffer.hpp"
#include "engine/clusters.hpp"
#include "bench_util.hpp"

using namespace korvendi;
using bench::best_seconds;

namespace {

constexpr std::uint64_t kWidth = 1920, kHeight = 1080;

volatile std::uint64_t g_sink;

ByteBuffer make_mask(const std::string& kind) {
    ByteBuffer m(kWidth * kHeight, 0);
    std::mt19937_64 rng(7);
    auto block = [&](std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h) {
        for (std::uint64_t y = y0; y < std::min(kHeight, y0 + h); ++y)
            std::memset(m.data() + y * kWidth + x0, 1, std::min(w, kWidth - x0));
    };
    if (kind == "scattered 0.1%") {
        for (auto& b : m) b = rng() % 1000 == 0;
    } else if (kind == "noise 10%") {
        for (auto& b : m) b = rng() % 10 == 0;
    } else if (kind == "text-like blocks") {
        // Many small changed glyph-sized areas with holes, as in a changed paragraph.
        for (int i = 0; i < 3000; ++i) {
            const std::uint64_t x = rng() % (kWidth - 12), y = 200 + rng() % 400;
            for (std::uint64_t yy = y; yy < y + 12; ++yy)
                for (std::uint64_t xx = x; xx < x + 8; ++xx) m[yy * kWidth + xx] = rng() % 3 == 0;
        }
    } else if (kind == "one large region") {
        block(300, 200, 900, 600);
    }
    return m;
}

}  // namespace

int main() {
    const int runs = 15;
    ByteBuffer copy(kWidth * kHeight);
    std::printf("1920x1080 masks; ratio = time / (memcpy + count of the mask)\n");
    for (const std::string kind : {"empty", "scattered 0.1%", "text-like blocks", "noise 10%", "one large region"}) {
        const ByteBuffer mask = make_mask(kind);
        const double peer = best_seconds(runs, [&] {
            std::memcpy(copy.data(), mask.data(), mask.size());
            std::uint64_t n = 0;
            for (std::uint8_t b : copy) n += b;
            g_sink = n;
        });
        ClusterOptions options;  // defaults: dilation 4, min_pixels 16
        std::uint64_t found = 0;
        const double full = best_seconds(runs, [&] {
            found = find_clusters(view_of(mask), kWidth, kHeight, options).total_clusters;
        });
        options.dilation = 32;
        const double full32 = best_seconds(runs, [&] {
            g_sink = find_clusters(view_of(mask), kWidth, kHeight, options).total_clusters;
        });
        options.dilation = 0;
        options.min_pixels = 1;
        const double label = best_seconds(runs, [&] {
            g_sink = find_clusters(view_of(mask), kWidth, kHeight, options).total_clusters;
        });
        std::printf("%-18s clusters %5llu  find_clusters %5.2fx  (dilation 32: %5.2fx)  labelling alone %5.2fx\n",
                    kind.c_str(), static_cast<unsigned long long>(found), full / peer, full32 / peer, label / peer);
    }
    return 0;
}
