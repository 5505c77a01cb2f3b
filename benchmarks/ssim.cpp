// SSIM of a 1920x1080 pair, on the whole pool and on one- and two-thread pools
// (child processes started with KORVENDI_NUM_THREADS set), each against a peer
// measured in the same process: a plain single-pass luma conversion of both
// images plus a memcpy of each plane.
//
//   bench_ssim            run all three and print the ratios and speed-ups
//   bench_ssim --child    measure in this process and print the raw figures
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/buffer.hpp"
#include "engine/pool.hpp"
#include "engine/ssim.hpp"
#include "bench_util.hpp"

using namespace korvendi;
using bench::best_seconds;

namespace {

constexpr std::uint64_t kWidth = 1920, kHeight = 1080;

// A screenshot-like pair: smooth gradients, some texture, and a current
// image with a changed block and light noise.
void make_pair(ByteBuffer& a, ByteBuffer& b) {
    std::mt19937 rng(42);
    a.resize(kWidth * kHeight * 4);
    for (std::uint64_t y = 0; y < kHeight; ++y)
        for (std::uint64_t x = 0; x < kWidth; ++x) {
            std::uint8_t* p = a.data() + (y * kWidth + x) * 4;
            p[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
            p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
            p[2] = static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) ? 200 : 40);
            p[3] = 255;
        }
    b = a;
    for (std::uint64_t y = 300; y < 500; ++y)
        for (std::uint64_t x = 600; x < 1100; ++x) b[(y * kWidth + x) * 4] ^= 0x5a;
    for (std::size_t i = 0; i < b.size(); i += 4 * 7) b[i + 1] = static_cast<std::uint8_t>(b[i + 1] + rng() % 9);
}

volatile double g_sink;

struct Figures {
    double ssim = 0, peer = 0, luma = 0, box = 0;
    std::size_t threads = 0;
};

Figures measure() {
    ByteBuffer a, b;
    make_pair(a, b);
    const std::size_t n = kWidth * kHeight;
    std::vector<double> pa(n), pb(n), copy_a(n), copy_b(n);
    Figures f;
    f.threads = pool::thread_count();
    g_sink = *ssim_rgba(view_of(a), view_of(b), kWidth, kHeight);  // warm-up, pool start
    f.ssim = best_seconds(7, [&] { g_sink = *ssim_rgba(view_of(a), view_of(b), kWidth, kHeight); });
    f.peer = best_seconds(7, [&] {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* p = a.data() + i * 4;
            const std::uint8_t* q = b.data() + i * 4;
            pa[i] = (p[0] * 0.299 + p[1] * 0.587) + p[2] * 0.114;
            pb[i] = (q[0] * 0.299 + q[1] * 0.587) + q[2] * 0.114;
        }
        std::memcpy(copy_a.data(), pa.data(), n * sizeof(double));
        std::memcpy(copy_b.data(), pb.data(), n * sizeof(double));
        g_sink = copy_a[n / 2] + copy_b[n / 3];
    });
    f.luma = best_seconds(7, [&] {
        Plane x = rgba_to_luma(view_of(a));
        Plane y = rgba_to_luma(view_of(b));
        g_sink = x[n / 2] + y[n / 3];
    });
    const Plane x = rgba_to_luma(view_of(a));
    f.box = best_seconds(7, [&] { g_sink = box_mean(x, kWidth, kHeight, kSsimWindow)[n / 2]; });
    return f;
}

void print_raw(const Figures& f) {
    std::printf("%zu %.9f %.9f %.9f %.9f\n", f.threads, f.ssim, f.peer, f.luma, f.box);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        print_raw(measure());
        return 0;
    }
    // The one- and two-thread figures come from fresh processes, so that the
    // pool is created with that many workers before anything uses it.
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 1;
    self[len] = '\0';
    auto run_child = [&](int threads, Figures& f) {
        const std::string cmd =
            "KORVENDI_NUM_THREADS=" + std::to_string(threads) + " '" + std::string(self) + "' --child";
        FILE* child = popen(cmd.c_str(), "r");
        if (!child) return false;
        const bool ok = std::fscanf(child, "%zu %lf %lf %lf %lf", &f.threads, &f.ssim, &f.peer, &f.luma, &f.box) == 5;
        return pclose(child) == 0 && ok;
    };
    Figures single, two;
    if (!run_child(1, single) || !run_child(2, two)) {
        std::fprintf(stderr, "child run failed\n");
        return 1;
    }
    const Figures pooled = measure();

    std::printf("SSIM %llux%llu, peer = plain luma of both images + memcpy of both planes\n",
                static_cast<unsigned long long>(kWidth), static_cast<unsigned long long>(kHeight));
    std::printf("  one thread : ssim / peer = %6.2f   (rgba_to_luma x2 / peer = %.2f, one box mean / peer = %.2f)\n",
                single.ssim / single.peer, single.luma / single.peer, single.box / single.peer);
    std::printf("  two threads: ssim / peer = %6.2f\n", two.ssim / two.peer);
    std::printf("  pool (%2zu)  : ssim / peer = %6.2f\n", pooled.threads, pooled.ssim / pooled.peer);
    std::printf("  speed-up over one thread: two threads %.2fx, pool %.2fx\n", single.ssim / two.ssim,
                single.ssim / pooled.ssim);
    return 0;
}
