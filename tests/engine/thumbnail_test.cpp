/*
 * Tests thumbnail_rgba end to end by decoding its WebP output with libwebp. It also tests the
 * lossless encoder, the built-in VP8L writer and the Lanczos-3 resampler the thumbnail uses.
 * Sizing cases pin how the output width, height cut and minimum-height crop are chosen. Pixel
 * checks compare decoded RGB with blocks of the input, or of resample_lanczos3 output, since
 * thumbnails drop alpha. Error cases fix both the message text and the order of the checks. The
 * resampler is checked against a float32 evaluation of its filter, and the vector kernels against
 * the scalar one.
 */
#include <gtest/gtest.h>

#include <webp/decode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/image_utils/resample.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/image_utils/thumbnail.hpp"
#include "engine/image_utils/vp8l_writer.hpp"
#include "engine/image_utils/webp.hpp"

namespace korvendi {
namespace {

using Opt = std::optional<std::uint64_t>;
// Shorthand for an absent optional bound.
constexpr Opt none = std::nullopt;

// rgb stays empty when decoding fails, so pixel comparisons then fail as well.
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

Decoded decode_rgb(const ByteBuffer& webp) {
    Decoded d;
    // libwebp returns 3 bytes per pixel in a buffer that WebPFree must release.
    std::uint8_t* px = WebPDecodeRGB(webp.data(), webp.size(), &d.width, &d.height);
    EXPECT_NE(px, nullptr) << "WebP did not decode";
    if (px) {
        d.rgb.assign(px, px + std::size_t(d.width) * d.height * 3);
        WebPFree(px);
    }
    return d;
}

// Seeded, so the same seed always gives the same image.
ByteBuffer random_rgba(std::uint64_t width, std::uint64_t height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    ByteBuffer b;
    b.resize(width * height * 4);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// Smoothly varying content with some hard edges, closer to a UI screenshot
// than noise.
ByteBuffer gradient_rgba(std::uint64_t width, std::uint64_t height) {
    ByteBuffer b;
    b.resize(width * height * 4);
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) {
            std::uint8_t* p = b.data() + (y * width + x) * 4;
            // Red wraps mod 256 along a ramp and blue is a 16-pixel checkerboard of 0 and 255.
            // Alpha varies by column, so the tests show that a thumbnail ignores it.
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(y * 3);
            p[2] = ((x / 16 + y / 16) % 2) ? 255 : 0;
            p[3] = static_cast<std::uint8_t>(255 - x % 256);
        }
    return b;
}

// The R, G, B bytes of the top-left block of an RGBA image.
std::vector<std::uint8_t> block_rgb(const ByteBuffer& rgba, std::uint64_t stride, std::uint64_t w, std::uint64_t h) {
    // Takes w*h pixels from rows that are stride pixels apart and keeps R, G and B. That is the
    // row-major layout WebPDecodeRGB returns.
    std::vector<std::uint8_t> out;
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) out.push_back(rgba[(y * stride + x) * 4 + c]);
    return out;
}

// Only used to label failed assertions.
std::string message(const Expected<ByteBuffer>& r) {
    return r ? std::string("<success>") : image_op_error_message(r.error());
}

// ---------------------------------------------------------------------------
// Sizing

struct SizeCase {
    // Input size, bounds, and expected output size. An absent minimum means no crop rule applies.
    std::uint64_t width, height, max_width;
    Opt max_height, min_width, min_height;
    int out_width, out_height;
};

TEST(ThumbnailSizing, OutputSizes) {
    // Width above max_width scales height by max_width/width. 400x300 becomes 200x150, and
    // 1000x800 gives height 160, cut to 100 by max_height. For 1000x100 the scaled height is 20.
    // Below min_height 50 the input is cropped to 200x100 instead; at min_height 20 it stays
    // scaled. Inputs no wider than max_width keep their size.
    const SizeCase cases[] = {
        {400, 300, 200, none, none, none, 200, 150},
        {4, 3, 2, none, none, none, 2, 2},          // 1.5 rounds up
        {4, 1, 2, none, none, none, 2, 1},          // 0.5 rounds away from zero
        {1000, 1, 200, none, none, none, 200, 1},   // 0.2 rounds to 0, raised to 1
        {150, 100, 200, none, none, none, 150, 100},
        {200, 1000, 200, 300, none, none, 200, 300},
        {1000, 800, 200, 100, none, none, 200, 100},
        {1000, 100, 200, none, none, 50, 200, 100},  // scaled height 20 < 50: crop
        {150, 100, 200, none, 300, none, 150, 100},
        {150, 100, 200, 40, 300, none, 150, 40},
        {1000, 100, 200, none, none, 20, 200, 20},   // minimum met exactly: scaled
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " max_width " +
                     std::to_string(c.max_width));
        const ByteBuffer img = gradient_rgba(c.width, c.height);
        // The arguments are the buffer, its width and height, max_width, max_height, min_width and
        // min_height.
        auto r = thumbnail_rgba(view_of(img), c.width, c.height, c.max_width, c.max_height, c.min_width, c.min_height);
        ASSERT_TRUE(r) << message(r);
        int w = 0, h = 0;
        // WebPGetInfo reads only the dimensions from the header.
        ASSERT_TRUE(WebPGetInfo(r->data(), r->size(), &w, &h));
        EXPECT_EQ(w, c.out_width);
        EXPECT_EQ(h, c.out_height);
    }
}

TEST(ThumbnailSizing, UnscaledAndCroppedKeepPixels) {
    // Within bounds: re-encoded unchanged, transparent pixels included (their
    // stored colour survives, alpha is dropped).
    ByteBuffer img = random_rgba(150, 100, 1);
    // Every seventh pixel, starting at pixel 0, gets alpha 0 and keeps its random colour.
    for (std::size_t i = 3; i < img.size(); i += 4 * 7) img[i] = 0;
    auto whole = thumbnail_rgba(view_of(img), 150, 100, 200, none, none, none);
    ASSERT_TRUE(whole) << message(whole);
    // Lossless re-encoding means the decoded RGB equals the input exactly.
    EXPECT_EQ(decode_rgb(*whole).rgb, block_rgb(img, 150, 150, 100));

    auto cut = thumbnail_rgba(view_of(img), 150, 100, 200, 40, 300, none);
    ASSERT_TRUE(cut) << message(cut);
    EXPECT_EQ(decode_rgb(*cut).rgb, block_rgb(img, 150, 150, 40));

    // Minimum not reached by scaling: the top-left block of the input.
    const ByteBuffer wide = random_rgba(1000, 100, 2);
    auto crop = thumbnail_rgba(view_of(wide), 1000, 100, 200, none, none, 50);
    ASSERT_TRUE(crop) << message(crop);
    // The crop is max_width pixels of the top-left block, unscaled, at full input height.
    EXPECT_EQ(decode_rgb(*crop).rgb, block_rgb(wide, 1000, 200, 100));

    // A tall image within the width keeps its top rows unscaled.
    const ByteBuffer tall = random_rgba(200, 1000, 3);
    auto top = thumbnail_rgba(view_of(tall), 200, 1000, 200, 300, none, none);
    ASSERT_TRUE(top) << message(top);
    EXPECT_EQ(decode_rgb(*top).rgb, block_rgb(tall, 200, 200, 300));
}

TEST(ThumbnailSizing, HeightCutKeepsTopRowsOfTheScaledImage) {
    const ByteBuffer img = gradient_rgba(1000, 800);
    auto full = thumbnail_rgba(view_of(img), 1000, 800, 200, none, none, none);
    auto cut = thumbnail_rgba(view_of(img), 1000, 800, 200, 100, none, none);
    ASSERT_TRUE(full && cut);
    const Decoded f = decode_rgb(*full);
    const Decoded c = decode_rgb(*cut);
    // 1000x800 at max_width 200 scales to 200x160.
    ASSERT_EQ(f.height, 160);
    ASSERT_EQ(c.height, 100);
    // Both outputs are 200 wide, so the cut's bytes must be a prefix of the full output.
    EXPECT_TRUE(std::equal(c.rgb.begin(), c.rgb.end(), f.rgb.begin()));
    // The thumbnail carries the resampler's pixels, alpha dropped.
    const ByteBuffer scaled = resample_lanczos3(view_of(img), 1000, 800, 200, 160);
    EXPECT_EQ(f.rgb, block_rgb(scaled, 200, 200, 160));
}

TEST(ThumbnailSizing, UniformImageStaysUniform) {
    for (const auto& [w, h, mw] : {std::tuple{37, 23, 10}, {1920, 1080, 200}, {300, 7, 299}}) {
        ByteBuffer img;
        img.resize(std::size_t(w) * h * 4);
        for (std::size_t i = 0; i < img.size(); i += 4) {
            img[i] = 12;
            img[i + 1] = 200;
            img[i + 2] = 77;
            img[i + 3] = 128;
        }
        auto r = thumbnail_rgba(view_of(img), w, h, mw, none, none, none);
        ASSERT_TRUE(r) << message(r);
        const Decoded d = decode_rgb(*r);
        ASSERT_EQ(d.width, mw);
        // Every decoded pixel must equal the input colour exactly after scaling.
        for (std::size_t i = 0; i < d.rgb.size(); i += 3)
            ASSERT_TRUE(d.rgb[i] == 12 && d.rgb[i + 1] == 200 && d.rgb[i + 2] == 77) << "pixel " << i / 3;
    }
}

// ---------------------------------------------------------------------------
// Errors

TEST(ThumbnailErrors, MessagesInCheckOrder) {
    const ByteBuffer img = random_rgba(4, 4, 4);
    const ByteView v = view_of(img);
    // The encoder's refusal text for a side outside 1..16384. It is reached when the checks before
    // it pass.
    const std::string bad_dims = "failed to encode WebP: Format error encoding WebP:\nInvalid dimensions";
    struct Case {
        ByteView data;
        std::uint64_t width, height, max_width;
        Opt max_height;
        std::string text;
    };
    // The order follows from the cases. Overflow is reported even when the length and max_width
    // are also wrong. Length comes before max_width, and max_width before max_height. The side
    // limits and then the encoder come last, reached with zero area and an empty buffer.
    const Case cases[] = {
        {v, 4, 4, 0, none, "thumbnail max_width must be > 0"},
        {v, 4, 4, 0, 0, "thumbnail max_width must be > 0"},
        {v, 4, 4, 200, 0, "thumbnail max_height must be > 0"},
        {v.first(63), 4, 4, 0, 0, "invalid RGBA buffer length: expected 64 bytes for 4x4, got 63"},
        {v, std::uint64_t{1} << 31, std::uint64_t{1} << 31, 0, 0, "image dimensions overflowed"},
        {ByteView{}, 0, 0, 200, none, bad_dims},
        {ByteView{}, 0, 5, 200, none, bad_dims},
        {ByteView{}, std::uint64_t{1} << 32, 0, 200, none, "image width is too large"},
        {ByteView{}, 0, std::uint64_t{1} << 32, 200, none, "image height is too large"},
    };
    for (const auto& c : cases) {
        auto r = thumbnail_rgba(c.data, c.width, c.height, c.max_width, c.max_height, none, none);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(image_op_error_message(r.error()), c.text);
    }
}

TEST(ThumbnailErrors, TallImageFailsInEncoderUnlessCut) {
    // 10 wide is within max_width, so the image is unscaled. Its 20000 rows exceed the encoder's
    // 16384 limit until max_height cuts them to 16384.
    const ByteBuffer img = gradient_rgba(10, 20000);
    auto r = thumbnail_rgba(view_of(img), 10, 20000, 200, none, none, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImageOpErrorKind::WebpEncode);
    EXPECT_EQ(image_op_error_message(r.error()),
              "failed to encode WebP: Format error encoding WebP:\nInvalid dimensions");

    auto ok = thumbnail_rgba(view_of(img), 10, 20000, 200, 16384, none, none);
    ASSERT_TRUE(ok) << message(ok);
    const Decoded d = decode_rgb(*ok);
    EXPECT_EQ(d.width, 10);
    EXPECT_EQ(d.height, 16384);
    EXPECT_EQ(d.rgb, block_rgb(img, 10, 10, 16384));
}

TEST(ThumbnailErrors, ScaledResultTooWideForEncoder) {
    // 20000 wide scaled to 16385: the encoder refuses it (without the work).
    const ByteBuffer img = gradient_rgba(20000, 2);
    // 16385 is one past the encoder's side limit, while 16384 on the next call is accepted.
    auto r = thumbnail_rgba(view_of(img), 20000, 2, 16385, none, none, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImageOpErrorKind::WebpEncode);
    auto ok = thumbnail_rgba(view_of(img), 20000, 2, 16384, none, none, none);
    ASSERT_TRUE(ok) << message(ok);
}

// ---------------------------------------------------------------------------
// WebP encoder

TEST(WebpEncode, RoundTripIsExactAndOpaque) {
    for (const auto& [w, h] : {std::pair{1, 1}, {31, 17}, {200, 113}}) {
        std::mt19937 rng(w * 1000 + h);
        std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
        // Half noise, half flat runs so that different transforms get used.
        for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = (i / 300) % 2 ? std::uint8_t(rng()) : std::uint8_t(i / 300);
        auto r = encode_webp_lossless(ByteView(rgb), w, h);
        ASSERT_TRUE(r) << message(r);
        const Decoded d = decode_rgb(*r);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.rgb, rgb);
        WebPBitstreamFeatures features;
        ASSERT_EQ(WebPGetFeatures(r->data(), r->size(), &features), VP8_STATUS_OK);
        EXPECT_FALSE(features.has_alpha);
        // In WebPBitstreamFeatures, format 2 means lossless.
        EXPECT_EQ(features.format, 2);  // lossless
    }
}

TEST(WebpEncode, PlainRiffWithOneVp8lChunk) {
    const ByteBuffer img = gradient_rgba(200, 113);
    const ByteBuffer rgb = rgba_to_rgb(view_of(img));
    auto r = encode_webp_lossless(view_of(rgb), 200, 113);
    ASSERT_TRUE(r);
    const ByteBuffer& f = *r;
    // Reads 4 little-endian bytes at the given offset.
    auto le32 = [&](std::size_t at) {
        return std::uint32_t(f[at]) | std::uint32_t(f[at + 1]) << 8 | std::uint32_t(f[at + 2]) << 16 |
               std::uint32_t(f[at + 3]) << 24;
    };
    ASSERT_GE(f.size(), 25u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
    // The RIFF size field excludes the 8 bytes of "RIFF" and the field itself.
    EXPECT_EQ(le32(4), f.size() - 8);
    EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 12), "WEBP");
    EXPECT_EQ(std::string(f.begin() + 12, f.begin() + 16), "VP8L");
    const std::uint32_t chunk = le32(16);
    // 20 bytes are the 12-byte RIFF header plus the 8-byte chunk header. An odd chunk is followed
    // by one pad byte.
    EXPECT_EQ(20 + chunk + (chunk & 1), f.size());  // nothing after the one chunk
    EXPECT_EQ(f[20], 0x2f);                          // VP8L signature
    // Bits 0-13 hold width - 1, bits 14-27 hold height - 1, and bit 28 holds the alpha flag.
    const std::uint32_t header = le32(21);
    EXPECT_EQ((header & 0x3fff) + 1, 200u);
    EXPECT_EQ(((header >> 14) & 0x3fff) + 1, 113u);
    EXPECT_EQ((header >> 28) & 1, 0u);  // no alpha
}

// The built-in writer that covers the 16384 sides libwebp refuses: exact
// round trips on noise, flat areas (single-symbol codes), two-valued data and
// skewed histograms (long codes).
TEST(WebpEncode, BuiltInWriterRoundTrips) {
    struct Case {
        std::uint32_t w, h;
        int content;
    };
    // content 0 is noise, 1 is flat, 2 is two-valued, and 3 is skewed. The sizes include the 16384
    // sides.
    const Case cases[] = {{1, 1, 0}, {1, 1, 1}, {5, 3, 0}, {64, 40, 1}, {513, 7, 2}, {600, 600, 3}, {16384, 2, 0},
                          {3, 16384, 3}};
    for (const Case& c : cases) {
        std::mt19937 rng(c.w * 7 + c.h + std::uint32_t(c.content));
        std::vector<std::uint8_t> rgb(std::size_t(c.w) * c.h * 3);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            switch (c.content) {
                case 0: rgb[i] = std::uint8_t(rng()); break;
                case 1: rgb[i] = 200; break;
                case 2: rgb[i] = (rng() & 1) ? 255 : 0; break;
                // Value v with probability 2^-(v+1): the plain Huffman tree is
                // deeper than 15 bits and has to be limited.
                default: rgb[i] = std::uint8_t(std::countr_zero(rng() | 0x80000000u));
            }
        }
        // Writes the VP8L file directly, without going through encode_webp_lossless.
        const ByteBuffer file = write_vp8l_rgb(ByteView(rgb), c.w, c.h);
        EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8L");
        const Decoded d = decode_rgb(file);
        EXPECT_EQ(d.width, int(c.w));
        EXPECT_EQ(d.height, int(c.h));
        EXPECT_TRUE(d.rgb == rgb) << c.w << "x" << c.h << " content " << c.content;
    }
    // encode_webp_lossless hands exactly the 16384 sides to it.
    std::vector<std::uint8_t> rgb(16384 * 3, 9);
    auto r = encode_webp_lossless(ByteView(rgb), 16384, 1);
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(decode_rgb(*r).rgb, rgb);
}

TEST(WebpEncode, RefusesSidesOutsideOneTo16384) {
    // Sides are checked before any pixel data is read, so an empty view is enough.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 1}, {1, 0}, {16385, 1}, {1, 16385}}) {
        auto r = encode_webp_lossless(ByteView{}, w, h);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ImageOpErrorKind::WebpEncode);
        EXPECT_EQ(r.error().text, "Format error encoding WebP:\nInvalid dimensions");
    }
}

// ---------------------------------------------------------------------------
// Resampler

// The filter written out directly from its definition, one output pixel at a
// time, in 32-bit floats.
struct Taps {
    // left is the first input index, and w holds one weight per input sample from left onward.
    long left = 0;
    std::vector<float> w;
};

// Maps output index o of m samples to weights over n inputs. Downscaling widens the support by the
// ratio. Example n=53, m=17, o=0: ratio 3.1176, support 9.3529, centre 1.5588, left clamps from -8
// to 0, and right is ceil(10.9117) = 11, so there are 11 taps.
Taps reference_taps(long n, long m, long o) {
    const float pi = 3.1415927f;
    auto sinc = [&](float x) { return x == 0.0f ? 1.0f : std::sin(x * pi) / (x * pi); };
    auto kernel = [&](float t) { return std::fabs(t) < 3.0f ? sinc(t) * sinc(t / 3.0f) : 0.0f; };
    const float ratio = float(n) / float(m);
    const float scale = ratio > 1.0f ? ratio : 1.0f;
    const float support = 3.0f * scale;
    const float centre = (float(o) + 0.5f) * ratio;
    Taps taps;
    taps.left = std::clamp(long(std::floor(centre - support)), 0L, n - 1);
    // right is kept at least left+1, so each output has at least one tap.
    const long right = std::clamp(long(std::ceil(centre + support)), taps.left + 1, n);
    float sum = 0.0f;
    for (long i = taps.left; i < right; ++i) {
        // Input i's centre lies at i+0.5, so the distance to centre, divided by scale, is measured
        // from i against centre-0.5.
        taps.w.push_back(kernel((float(i) - (centre - 0.5f)) / scale));
        sum += taps.w.back();
    }
    for (float& w : taps.w) w = w / sum;
    return taps;
}

// The vertical pass runs first, then the horizontal one, all in float. The result is clamped to
// [0, 255] and then rounded half away from zero.
std::uint8_t reference_pixel(const ByteBuffer& img, long width, long height, long tw, long th, long ox, long oy,
                             int c) {
    const Taps v = reference_taps(height, th, oy);
    const Taps h = reference_taps(width, tw, ox);
    float out = 0.0f;
    for (std::size_t kx = 0; kx < h.w.size(); ++kx) {
        const long x = h.left + long(kx);
        float column = 0.0f;  // the vertical pass's value at (x, oy)
        for (std::size_t ky = 0; ky < v.w.size(); ++ky)
            column += v.w[ky] * float(img[((v.left + long(ky)) * width + x) * 4 + c]);
        out += h.w[kx] * column;
    }
    return std::uint8_t(std::round(std::min(255.0f, std::max(0.0f, out))));
}

TEST(Resample, MatchesTheFilterDefinition) {
    struct Case {
        long w, h, tw, th;
    };
    // The cases cover downscaling both axes, upscaling one axis (5 to 9 rows), a wide strip, and a
    // single row.
    for (const Case c : {Case{53, 41, 17, 9}, Case{7, 5, 3, 9}, Case{1920, 40, 200, 4}, Case{9, 1, 2, 1}}) {
        const ByteBuffer img = random_rgba(c.w, c.h, std::uint32_t(c.w * 7 + c.h));
        const ByteBuffer out = resample_lanczos3(view_of(img), c.w, c.h, c.tw, c.th);
        ASSERT_EQ(out.size(), std::size_t(c.tw * c.th * 4));
        std::mt19937 rng(5);
        // 40 random pixel and channel samples are checked per case instead of every output.
        for (int s = 0; s < 40; ++s) {
            const long ox = long(rng() % c.tw), oy = long(rng() % c.th);
            const int ch = int(rng() % 4);
            ASSERT_EQ(out[(oy * c.tw + ox) * 4 + ch], reference_pixel(img, c.w, c.h, c.tw, c.th, ox, oy, ch))
                << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th << " at " << ox << "," << oy << " channel " << ch;
        }
    }
}

TEST(Resample, VectorKernelsMatchScalar) {
    struct Case {
        std::uint32_t w, h, tw, th, rows;
    };
    const Case cases[] = {
        {1, 1, 1, 1, 1},     {3, 50, 2, 7, 7},       {17, 33, 5, 11, 11},   {70, 45, 33, 20, 13},
        {257, 31, 40, 3, 3}, {100, 100, 99, 98, 98}, {1000, 9, 16, 1, 1},   {8, 8, 16, 16, 16},
    };
    for (const Case& c : cases) {
        // Random bytes, and a hard 0/255 pattern whose ringing leaves [0, 255].
        for (int pattern = 0; pattern < 2; ++pattern) {
            ByteBuffer img = random_rgba(c.w, c.h, c.w * 31 + c.h);
            if (pattern == 1)
                for (std::size_t i = 0; i < img.size(); ++i) img[i] = ((i / 4 / 3) % 2) ? 255 : 0;
            const ByteBuffer want =
                resample_lanczos3_with(ResampleKernel::Scalar, view_of(img), c.w, c.h, c.tw, c.th, c.rows);
            for (ResampleKernel k : {ResampleKernel::Sse2, ResampleKernel::Avx2}) {
                if (!resample_kernel_supported(k)) continue;
                EXPECT_EQ(resample_lanczos3_with(k, view_of(img), c.w, c.h, c.tw, c.th, c.rows), want)
                    << "kernel " << int(k) << " " << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th
                    << " pattern " << pattern;
            }
            // Only the first rows are computed, and they are those of the full result.
            const ByteBuffer full = resample_lanczos3(view_of(img), c.w, c.h, c.tw, c.th);
            // The limited result must equal the first rows of the full resample.
            EXPECT_TRUE(std::equal(want.begin(), want.end(), full.begin()));
        }
    }
}

// On an axis of about 2^24 samples and more, rounding can carry the centre of
// the last output so far past the last input that every tap lies outside the
// filter's support: the weights sum to 0 and the output has no value. The
// vector kernels' clamp makes it 255; the plain kernel gives the same, and
// the outputs before it keep theirs. This is the smallest such case found: a
// column of 21,818,219 pixels scaled to 16,803,112 rows (about 1.2 GB of
// filter tables and intermediate).
TEST(Resample, OutputWithoutWeightsSaturates) {
    constexpr std::uint32_t kHeight = 21'818'219, kRows = 16'803'112;
    ByteBuffer img;
    img.resize(std::size_t{kHeight} * 4);
    // A fixed non-constant byte pattern, so the outputs before the last have real values to
    // compare.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i * 37 % 251);
    // Width 1 to 1 leaves only vertical filtering. All kRows rows are computed.
    const ByteBuffer out = resample_lanczos3_with(ResampleKernel::Scalar, view_of(img), 1, kHeight, 1, kRows, kRows);
    ASSERT_EQ(out.size(), std::size_t{kRows} * 4);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(out[(kRows - 1) * std::size_t{4} + c], 255) << "channel " << c;
        // The first row and the two just before the last must still match the reference.
        for (long y : {0L, long{kRows} - 3, long{kRows} - 2})
            EXPECT_EQ(out[y * 4 + c], reference_pixel(img, 1, kHeight, 1, kRows, 0, y, c)) << "row " << y;
    }
}

TEST(Resample, TransparentBlackDarkensTheSharedBorder) {
    // Left half opaque white, right half transparent black: colour is not
    // weighted by alpha, so the border columns come out grey.
    ByteBuffer img;
    img.assign(40 * 4 * 4, 0);
    for (std::size_t p = 0; p < 40 * 4; ++p)
        if (p % 40 < 20) std::memset(img.data() + p * 4, 255, 4);
    // 40 columns become 10, so each output column spans 4 inputs. Output 0 is deep in the white
    // half, output 4 straddles the border, and output 9 is deep in the black half.
    const ByteBuffer out = resample_lanczos3(view_of(img), 40, 4, 10, 1);
    EXPECT_GT(out[0], 250);
    EXPECT_LT(out[4 * 4], 250);
    EXPECT_GT(out[4 * 4], 5);
    EXPECT_LT(out[9 * 4], 5);
    // All four channels hold identical input data and share the weights, so alpha equals red at
    // the border.
    EXPECT_EQ(out[4 * 4], out[4 * 4 + 3]);  // colour and alpha filtered alike
}

}  // namespace
}  // namespace korvendi
