// 1920x1080 -> 200 px thumbnail: the resampler (each kernel), the WebP
// encoder and the whole thumbnail, as ratios to a memcpy of the source image
// measured in the same run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/image_utils/resample.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/image_utils/thumbnail.hpp"
#include "engine/image_utils/webp.hpp"
#include "bench_util.hpp"

#include <webp/encode.h>

using namespace korvendi;
using bench::median_seconds;

namespace {

// A screenshot-like page: flat panels, text-like stripes, a gradient header.
ByteBuffer ui_image(std::uint32_t w, std::uint32_t h) {
    // Builds an opaque RGBA page: a header gradient in the top 80 rows, dark stripes over x 301 to
    // 1599, a grey panel left of x 260 and light grey elsewhere.
    ByteBuffer b;
    b.resize(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = b.data() + (std::size_t(y) * w + x) * 4;
            std::uint8_t v = 245;
            // At x = 1919 the header value is 40 + 119 = 159, so it fits a byte.
            if (y < 80) v = static_cast<std::uint8_t>(40 + x / 16);
            else if (x > 300 && x < 1600 && (y / 3) % 7 < 2 && (x / 5) % 9 < 7) v = 30;
            else if (x < 260) v = 225;
            p[0] = v;
            p[1] = static_cast<std::uint8_t>(v - (y < 80 ? 10 : 0));
            p[2] = static_cast<std::uint8_t>(y < 80 ? 200 : v);
            p[3] = 255;
        }
    return b;
}

}  // namespace

int main() {
    // 1080 * 200 / 1920 = 112.5, so the thumbnail height is 113.
    const std::uint32_t w = 1920, h = 1080, tw = 200, th = 113;
    const ByteBuffer src = ui_image(w, h);
    ByteBuffer copy;
    copy.resize(src.size());
    const int runs = 31;

    // median_seconds makes one warm-up call and then takes the median of 31; the empty asm with a
    // memory clobber keeps the copy from being optimized away.
    const double t_copy = median_seconds(runs, [&] {
        std::memcpy(copy.data(), src.data(), src.size());
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    std::printf("1920x1080 -> %ux%u, times as multiples of a memcpy of the source (%zu bytes, %.3f ms here)\n", tw,
                th, src.size(), t_copy * 1e3);

    double t_scalar = 0;
    // Scalar is tried first, so t_scalar is set before later kernels are divided by it; kernels
    // the CPU lacks are skipped.
    for (ResampleKernel k : {ResampleKernel::Scalar, ResampleKernel::Sse2, ResampleKernel::Avx2}) {
        if (!resample_kernel_supported(k)) continue;
        const double t = median_seconds(runs, [&] {
            ByteBuffer out = resample_lanczos3_with(k, view_of(src), w, h, tw, th, th);
            asm volatile("" : : "r"(out.data()) : "memory");
        });
        if (k == ResampleKernel::Scalar) t_scalar = t;
        const char* name = k == ResampleKernel::Scalar ? "scalar" : k == ResampleKernel::Sse2 ? "sse2" : "avx2";
        std::printf("resample %-7s %7.2fx memcpy   (%.2fx faster than scalar)\n", name, t / t_copy, t_scalar / t);
    }

    // Scaling and RGB conversion happen once outside timing, so the WebP figure covers the encoder
    // alone on 200x113 RGB.
    const ByteBuffer scaled = resample_lanczos3(view_of(src), w, h, tw, th);
    const ByteBuffer rgb = rgba_to_rgb(view_of(scaled));
    std::size_t bytes = 0;
    const double t_webp = median_seconds(runs, [&] {
        auto r = encode_webp_lossless(view_of(rgb), tw, th);
        bytes = r->size();
    });
    std::printf("webp encode      %7.2fx memcpy   (%zu bytes)\n", t_webp / t_copy, bytes);
    for (int level : {2, 6}) {
        std::size_t peer_bytes = 0;
        const double t = median_seconds(runs, [&] {
            WebPConfig config;
            WebPConfigInit(&config);
            // Both presets get exact = 1 and take the same RGB input with stride tw * 3 = 600
            // bytes.
            WebPConfigLosslessPreset(&config, level);
            config.exact = 1;
            WebPPicture pic;
            WebPPictureInit(&pic);
            pic.use_argb = 1;
            pic.width = static_cast<int>(tw);
            pic.height = static_cast<int>(th);
            WebPPictureImportRGB(&pic, rgb.data(), static_cast<int>(tw * 3));
            WebPMemoryWriter writer;
            WebPMemoryWriterInit(&writer);
            // The memory writer gathers the output; its size is read before it is cleared.
            pic.writer = WebPMemoryWrite;
            pic.custom_ptr = &writer;
            WebPEncode(&config, &pic);
            peer_bytes = writer.size;
            // Writer and picture are freed in every timed call, so each run allocates afresh.
            WebPMemoryWriterClear(&writer);
            WebPPictureFree(&pic);
        });
        std::printf("  peer: libwebp lossless preset %d %7.2fx memcpy   (%zu bytes)\n", level, t / t_copy, peer_bytes);
    }

    const double t_thumb = median_seconds(runs, [&] {
        // Starts from the full-size source, so it times the whole thumbnail path rather than the
        // separate steps above.
        auto r = thumbnail_rgba(view_of(src), w, h, 200, std::nullopt, std::nullopt, std::nullopt);
        asm volatile("" : : "r"(r->data()) : "memory");
    });
    std::printf("thumbnail_rgba   %7.2fx memcpy\n", t_thumb / t_copy);
    return 0;
}
