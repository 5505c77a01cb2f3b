// Row alignment of a 1280x8000 page-like screenshot against the same page
// with a 40-row banner inserted near the top (current height 8040), measured
// against peers taken in the same run on the same padded pair: the perceptual
// count of differing pixels, and one memcmp of the two canvases. Also the row
// hashing alone (both row-hash lists) and the shift-aware diff canvas.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/alignment/align.hpp"
#include "engine/alignment/row_hash.hpp"
#include "engine/alignment/shift_aware.hpp"
#include "engine/buffer.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/pixel_diff/diff.hpp"
#include "engine/ssim.hpp"
#include "bench_util.hpp"

using namespace korvendi;
using bench::best_seconds;

namespace {

constexpr std::uint64_t kWidth = 1280, kHeight = 8000, kInserted = 40, kInsertAt = 180;

volatile std::uint64_t g_sink;

// A card near the bottom may reach past the page: fill_rect clips it.
void fill_rect(ByteBuffer& img, std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h,
               std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    bench::fill_rect(img, kWidth, x0, y0, w, h, r, g, b);
}

// White page: a header bar, paragraphs of "text" lines (dark glyph-sized
// specks), grey cards and coloured buttons, with blank gaps between.
ByteBuffer make_page(std::uint64_t height, std::uint32_t seed) {
    ByteBuffer img;
    img.assign(kWidth * height * 4, 255);
    std::mt19937 rng(seed);
    fill_rect(img, 0, 0, kWidth, 64, 32, 48, 80);
    std::uint64_t y = 96;
    while (y + 200 < height) {
        if (rng() % 4 == 0) {  // card with a button
            const std::uint64_t h = 120 + rng() % 120;
            fill_rect(img, 80, y, kWidth - 160, h, 240, 242, 245);
            fill_rect(img, 120, y + h - 50, 180, 32, 20, 110, 220);
            y += h + 32;
            continue;
        }
        const std::uint64_t lines = 2 + rng() % 8;
        for (std::uint64_t l = 0; l < lines; ++l) {
            const std::uint64_t len = 300 + rng() % 800;
            for (std::uint64_t x = 80; x < 80 + len; x += 1 + rng() % 3)
                fill_rect(img, x, y + 3 + rng() % 4, 1 + rng() % 2, 6 + rng() % 5, 30, 30, 30);
            y += 22;
        }
        y += 24;
    }
    return img;
}

}  // namespace

int main() {
    const ByteBuffer page = make_page(kHeight, 11);
    // The same page with a banner of kInserted rows at kInsertAt.
    ByteBuffer pushed;
    pushed.assign(kWidth * (kHeight + kInserted) * 4, 255);
    const std::size_t row = kWidth * 4;
    std::memcpy(pushed.data(), page.data(), kInsertAt * row);
    std::memcpy(pushed.data() + (kInsertAt + kInserted) * row, page.data() + kInsertAt * row,
                (kHeight - kInsertAt) * row);
    fill_rect(pushed, 0, kInsertAt, kWidth, kInserted, 250, 200, 60);

    auto padded = pad_pair_to_common_size(view_of(page), kWidth, kHeight, view_of(pushed), kWidth,
                                          kHeight + kInserted)
                      .value();
    const ImagePair pair{padded.baseline, padded.current, padded.width, kWidth, kHeight, kWidth,
                         kHeight + kInserted};
    const PixelDiffOptions diff_options;
    const AlignOptions align_options;

    const RowAlignmentRecord check = align_rows(pair, diff_options, align_options).value();
    std::printf("alignment: aligned %d, edit_distance %llu, inserted %llu, deleted %llu, changed %llu, "
                "segments %zu\n",
                check.aligned, (unsigned long long)check.edit_distance, (unsigned long long)check.inserted_rows,
                (unsigned long long)check.deleted_rows, (unsigned long long)check.changed_rows,
                check.segments.size());

    const int runs = 7;
    const double t_align = best_seconds(runs, [&] {
        g_sink = align_rows(pair, diff_options, align_options)->edit_distance;
    });
    const double t_hash = best_seconds(runs, [&] {
        g_sink = row_hashes(pair.baseline, kWidth, kHeight).size() +
                 row_hashes(pair.current, kWidth, kHeight + kInserted).size();
    });
    const std::uint64_t fp = pair_fingerprint(pair);
    const double t_canvas = best_seconds(runs, [&] {
        g_sink = aligned_diff_canvas(pair, check, fp, diff_options)->rgba.size();
    });
    const double t_aligned_ssim = best_seconds(runs, [&] {
        g_sink = static_cast<std::uint64_t>(*aligned_pair_ssim(pair, check, fp) * 1e9);
    });
    // Plain SSIM of the baseline against the current image's first kHeight
    // rows: the same amount of SSIM work as the aligned score.
    const double t_ssim = best_seconds(runs, [&] {
        g_sink = static_cast<std::uint64_t>(*ssim_rgba(pair.baseline.first(kWidth * kHeight * 4),
                                                       pair.current.first(kWidth * kHeight * 4), kWidth, kHeight) *
                                            1e9);
    });
    const double t_count = best_seconds(runs, [&] {
        g_sink = diff_count_rgba(pair.baseline, pair.current, padded.width, padded.height, diff_options,
                                 std::nullopt)
                     ->diff_count;
    });
    // memcmp stops at the first differing byte, so it compares the baseline
    // with an equal copy: one full pass over two canvases of this size.
    ByteBuffer copy(pair.baseline.begin(), pair.baseline.end());
    const double t_memcmp = best_seconds(runs, [&] {
        g_sink = std::memcmp(pair.baseline.data(), copy.data(), copy.size()) != 0;
    });

    std::printf("%-34s %10s %12s\n", "1280x8000, 40 rows inserted", "/ count", "/ memcmp");
    auto line = [&](const char* name, double t) {
        std::printf("%-34s %10.3f %12.2f\n", name, t / t_count, t / t_memcmp);
    };
    line("align_rows", t_align);
    line("  row hashes of both images", t_hash);
    line("aligned_diff_canvas", t_canvas);
    line("aligned_pair_ssim", t_aligned_ssim);
    line("ssim_rgba, same rows (peer)", t_ssim);
    line("diff_count_rgba (peer)", t_count);
    line("memcmp of equal canvases (peer)", t_memcmp);
    if (std::getenv("KORVENDI_BENCH_SECONDS"))
        std::printf("align %.2f ms, hash %.2f ms, count %.2f ms, memcmp %.2f ms\n", t_align * 1e3, t_hash * 1e3,
                    t_count * 1e3, t_memcmp * 1e3);
    return 0;
}
