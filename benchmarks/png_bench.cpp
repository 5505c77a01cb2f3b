// PNG encode and decode throughput on a 1920x1080 screenshot-like image,
// reported against memcpy of the same RGBA buffer and against libspng's own
// encoder at level 6, all measured in this run.
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/image_utils/png.hpp"
#include "engine/image_utils/rgba.hpp"
#include "bench_util.hpp"

using namespace korvendi;
using bench::best_seconds;

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Builds the 1920x1080 opaque RGBA test image in three passes: flat title bar, side panel,
// gradient banner and white content area, then 30 lines of glyph strokes over the content, then
// grey side-panel entries drawn last over the panel.
ByteBuffer screenshot() {
    ByteBuffer img;
    img.resize(std::size_t{kWidth} * kHeight * 4);
    std::mt19937 rng(42);
    auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        bench::put_pixel(img, kWidth, x, y, r, g, b);
    };
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            // The tests are ordered: the title bar wins over the panel and the panel over the
            // banner, so the banner spans x 280 to 1919 and rows 760 to 1079.
            if (y < 64) {
                put(x, y, 36, 41, 46);  // title bar
            } else if (x < 280) {
                put(x, y, 246, 248, 250);  // side panel
            } else if (y >= 760) {
                // A gradient banner.
                put(x, y, static_cast<std::uint8_t>(x * 255 / kWidth), static_cast<std::uint8_t>((y - 760) * 255 / 320),
                    static_cast<std::uint8_t>(200 - x * 100 / kWidth));
            } else {
                put(x, y, 255, 255, 255);  // content area
            }
        }
    // Text-like strokes: lines of small glyphs with anti-aliased edges.
    for (std::uint32_t line = 0; line < 30; ++line) {
        const std::uint32_t base = 90 + line * 22;
        // Stops before a glyph and its margin could reach row 760, where the banner begins; 728 +
        // 14 = 742 passes, so all 30 lines are drawn.
        if (base + 14 >= 760) break;
        std::uint32_t x = 300;
        while (x + 10 < kWidth - 40) {
            // Glyph values run 0 to 39; the 6 values below 6 (15%) become 6-pixel spaces with no
            // ink.
            const unsigned glyph = rng() % 40;
            if (glyph < 6) {  // a space
                x += 6;
                continue;
            }
            for (std::uint32_t gy = 0; gy < 12; ++gy)
                for (std::uint32_t gx = 0; gx < 7; ++gx) {
                    // Each pixel of the 7x12 cell takes one bit of the shifted product; the shift
                    // (gx*3 + gy) % 29 stays in 0..28, so a given glyph value always draws the
                    // same pattern.
                    const unsigned bit = (glyph * 2654435761u >> ((gx * 3 + gy) % 29)) & 1;
                    if (!bit) continue;
                    // Columns 0 and 6 get the lighter ink 140 as anti-aliased edges, the inner
                    // columns 30; blue is 10 above red and green.
                    const std::uint8_t ink = (gx == 0 || gx == 6) ? 140 : 30;
                    put(x + gx, base + gy, ink, ink, static_cast<std::uint8_t>(ink + 10));
                }
            // A 7-pixel glyph plus an 8-pixel advance leaves one blank column between glyphs.
            x += 8;
        }
    }
    // Side-panel entries.
    for (std::uint32_t i = 0; i < 20; ++i)
        for (std::uint32_t y = 90 + i * 30; y < 90 + i * 30 + 10; ++y)
            for (std::uint32_t x = 20; x < 20 + 60 + (i * 37) % 150; ++x) put(x, y, 90, 96, 104);
    return img;
}

// Encodes 8-bit truecolor RGB into memory with libspng at the given level, trying all filters;
// returns an empty vector if encoding fails.
std::vector<std::uint8_t> spng_encode_rgb(const ByteBuffer& rgb, int level) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    spng_ihdr ihdr{};
    ihdr.width = kWidth;
    ihdr.height = kHeight;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    std::vector<std::uint8_t> out;
    // SPNG_ENCODE_FINALIZE completes the PNG in this call, so the buffer fetched next is a whole
    // file.
    if (spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        std::size_t len = 0;
        int err = 0;
        void* p = spng_get_png_buffer(ctx, &len, &err);
        if (p != nullptr) {
            out.assign(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + len);
            // The buffer from spng_get_png_buffer is released with free here after copying, and
            // the context below is freed on every path.
            std::free(p);
        }
    }
    spng_ctx_free(ctx);
    return out;
}

}  // namespace

int main() {
    const ByteBuffer img = screenshot();
    // Decimal megabytes: 1920*1080*4 = 8,294,400 bytes, about 8.3 MB.
    const double mb = static_cast<double>(img.size()) / 1e6;
    const int reps = 7;

    ByteBuffer copy;
    copy.resize(img.size());
    // memcpy is timed over 21 runs rather than 7.
    const double t_memcpy = best_seconds(reps * 3, [&] { std::memcpy(copy.data(), img.data(), img.size()); });

    // One encode outside timing checks the encoder works and keeps a PNG for the decode timing and
    // the round-trip check.
    auto encoded = encode_rgba_png(view_of(img), kWidth, kHeight);
    if (!encoded) {
        std::printf("encode failed: %s\n", image_op_error_message(encoded.error()).c_str());
        return 1;
    }
    const double t_encode = best_seconds(reps, [&] { (void)encode_rgba_png(view_of(img), kWidth, kHeight); });
    const double t_decode = best_seconds(reps, [&] { (void)decode_png_rgba(view_of(*encoded)); });
    auto decoded = decode_png_rgba(view_of(*encoded));
    // The round trip must give back identical RGBA; a mismatch is printed and makes the exit
    // status 1.
    bool same = decoded && decoded->rgba == img;

    // The peer is set up for truecolor RGB, so it gets the image without alpha; the conversion
    // stays outside its timing.
    const ByteBuffer rgb = rgba_to_rgb(view_of(img));
    const auto peer = spng_encode_rgb(rgb, 6);
    const double t_peer = best_seconds(reps, [&] { (void)spng_encode_rgb(rgb, 6); });

    // Filter kernels alone, over every row of the image.
    constexpr std::size_t kPad = 32;
    const std::size_t row = std::size_t{kWidth} * 3;
    // Each 5760-byte RGB row is stored with 32 zero bytes on each side (stride 5824); scratch
    // holds four output rows, one per outs pointer.
    std::vector<std::uint8_t> rows(kHeight * (row + 2 * kPad), 0), scratch(4 * row);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        std::memcpy(&rows[y * (row + 2 * kPad) + kPad], &rgb[y * row], row);
    std::uint8_t* const outs[4] = {&scratch[0], &scratch[row], &scratch[2 * row], &scratch[3 * row]};
    png_filter::FilterKernel kernels[3];
    // Fills up to three kernels and returns how many; the first is timed as the scalar baseline.
    const std::size_t nk = png_filter::available_kernels(kernels);

    std::printf("image %ux%u RGBA, %.1f MB; memcpy %.0f MB/s\n", kWidth, kHeight, mb, mb / t_memcpy);
    std::printf("encode_rgba_png: %.1f MB/s of RGBA (%.4f x memcpy), %zu bytes\n", mb / t_encode,
                t_memcpy / t_encode, encoded->size());
    std::printf("libspng encoder, level 6, all filters: %.1f MB/s (%.4f x memcpy), %zu bytes; ours is %.2f x as fast, "
                "%.3f x the size\n",
                mb / t_peer, t_memcpy / t_peer, peer.size(), t_peer / t_encode,
                static_cast<double>(encoded->size()) / static_cast<double>(peer.size()));
    std::printf("decode_png_rgba: %.1f MB/s of RGBA (%.4f x memcpy)%s\n", mb / t_decode, t_memcpy / t_decode,
                same ? "" : "  [ROUND TRIP MISMATCH]");
    double t_scalar = 0;
    for (std::size_t k = 0; k < nk; ++k) {
        const double t = best_seconds(reps, [&] {
            std::uint64_t sums[5] = {0, 0, 0, 0, 0};
            // Starts at row 1 so each call has a previous row.
            for (std::uint32_t y = 1; y < kHeight; ++y)
                kernels[k].fn(&rows[y * (row + 2 * kPad) + kPad], &rows[(y - 1) * (row + 2 * kPad) + kPad], row,
                              outs, sums);
            // Reading sums gives the kernel calls an observable use.
            if (sums[0] == 42) std::puts("");
        });
        if (k == 0) t_scalar = t;
        // Throughput here is in RGB bytes (6,220,800), unlike the RGBA figures above.
        std::printf("filter kernel %-6s: %.0f MB/s of RGB (%.2f x memcpy, %.2f x scalar)\n", kernels[k].name,
                    static_cast<double>(rgb.size()) / 1e6 / t, t_memcpy / t, t_scalar / t);
    }
    return same ? 0 : 1;
}
