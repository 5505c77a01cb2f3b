// Speed of the pixel comparison over 1920x1080 pairs, as ratios to memcmp of
// the same two buffers measured in the same run. Runs itself twice: once in a
// child process with a one-thread pool, then on the full pool.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/pixel_diff/diff.hpp"
#include "engine/pool.hpp"
#include "bench_util.hpp"

using namespace korvendi;

namespace {

constexpr std::uint64_t kWidth = 1920, kHeight = 1080;

struct Pair {
    const char* name;
    ByteBuffer a, b;
};

void put(ByteBuffer& img, std::uint64_t x, std::uint64_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    bench::put_pixel(img, kWidth, x, y, r, g, b);
}

// A page-like picture: white background, coloured panels and lines of
// "text": dark strokes with grey, anti-aliased edges.
ByteBuffer page(std::uint64_t shift) {
    ByteBuffer img(kWidth * kHeight * 4);
    bench::fill_rect(img, kWidth, 0, 0, kWidth, kHeight, 255, 255, 255);
    bench::fill_rect(img, kWidth, 0, 0, kWidth, 120, 30, 60, 120);
    bench::fill_rect(img, kWidth, 1500, 200, 350, 800, 235, 238, 240);
    std::mt19937 rng(42);
    for (std::uint64_t line = 0; line < 40; ++line) {
        const std::uint64_t top = 160 + line * 21;
        for (std::uint64_t glyph = 0; glyph < 160; ++glyph) {
            const std::uint64_t left = 60 + glyph * 8 + shift;
            const unsigned strokes = rng();
            for (std::uint64_t s = 0; s < 4; ++s) {
                if (!(strokes >> s & 1)) continue;
                const std::uint64_t sx = left + s * 2 % 6;
                for (std::uint64_t y = top; y < top + 12; ++y) {
                    put(img, sx, y, 20, 20, 20);
                    put(img, sx + 1, y, 150, 150, 150);  // anti-aliased edge
                    if (sx > 0) put(img, sx - 1, y, 200, 200, 200);
                }
            }
        }
    }
    return img;
}

std::vector<Pair> make_pairs() {
    std::vector<Pair> pairs;
    const ByteBuffer base = page(0);
    pairs.push_back({"identical", base, base});

    ByteBuffer blocks = base;
    // Four blocks of 72x72 pixels: 1% of the canvas.
    const std::uint64_t corners[4][2] = {{100, 300}, {700, 500}, {1200, 150}, {1600, 900}};
    for (auto& c : corners) bench::fill_rect(blocks, kWidth, c[0], c[1], 72, 72, 250, 20, 20);
    pairs.push_back({"1% in blocks", base, std::move(blocks)});

    pairs.push_back({"text shifted 1px", base, page(1)});

    ByteBuffer all = base;
    std::mt19937 rng(9);
    for (std::size_t i = 0; i < all.size(); i += 4) {
        all[i] = static_cast<std::uint8_t>(rng());
        all[i + 1] ^= 0x5A;
    }
    pairs.push_back({"all different", base, std::move(all)});
    return pairs;
}

volatile std::uint64_t sink;

void run(const char* label, const char* only) {
    const auto pairs = make_pairs();
    PixelDiffOptions o;  // threshold 0.1
    PixelDiffOptions exact;
    exact.threshold = 0.0;
    std::printf("\n%s (pool of %zu threads): time / memcmp of the same buffers\n", label, pool::thread_count());
    std::printf("%-18s %8s %8s %8s %8s %8s %10s %10s\n", "pair", "count", "capped", "exact", "mask", "image",
                "memcmp ms", "early ms");
    for (const Pair& p : pairs) {
        if (only && !std::strstr(p.name, only)) continue;
        const ByteView a = view_of(p.a), b = view_of(p.b);
        // memcmp stops at the first difference; the reference is a full
        // pass: memcmp of the first buffer against a copy of itself.
        const ByteBuffer copy = p.a;
        const double early = bench::best_seconds(30, [&] { sink = std::memcmp(a.data(), b.data(), a.size()) != 0 ? 1 + sink : sink; });
        const double ref = bench::best_seconds(30, [&] { sink = std::memcmp(a.data(), copy.data(), a.size()) != 0 ? 1 + sink : sink; });
        const int reps = 10;
        const double count = bench::best_seconds(reps, [&] { sink = diff_count_rgba(a, b, kWidth, kHeight, o, std::nullopt)->diff_count; });
        const double capped = bench::best_seconds(reps, [&] { sink = diff_count_rgba(a, b, kWidth, kHeight, o, 100)->diff_count; });
        const double ex = bench::best_seconds(reps, [&] { sink = diff_count_rgba(a, b, kWidth, kHeight, exact, std::nullopt)->diff_count; });
        const double mask = bench::best_seconds(reps, [&] { sink = diff_mask_rgba(a, b, kWidth, kHeight, o)->diff_count; });
        const double image = bench::best_seconds(reps, [&] { sink = diff_image_rgba(a, b, kWidth, kHeight, o)->diff_count; });
        std::printf("%-18s %8.2f %8.2f %8.2f %8.2f %8.2f %10.3f %10.3f\n", p.name, count / ref, capped / ref,
                    ex / ref, mask / ref, image / ref, ref * 1e3, early * 1e3);
    }
}

}  // namespace

// Arguments: none for the full report; "--single [pair]" for the one-thread
// run alone, optionally restricted to the pairs whose name contains [pair].
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--single") == 0) {
        run("single thread", argc > 2 ? argv[2] : nullptr);
        return 0;
    }
    // The pool reads its size once, on first use: a child process gets a
    // pool of one.
    const pid_t child = fork();
    if (child == 0) {
        setenv("KORVENDI_NUM_THREADS", "1", 1);
        execl("/proc/self/exe", argv[0], "--single", static_cast<char*>(nullptr));
        std::perror("exec");
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    run("pool", nullptr);
    return 0;
}
