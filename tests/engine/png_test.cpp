/*
 * Exercises the PNG codec from both sides. A small writer builds fixture files byte by byte:
 * chunks with optional bad checksums, any colour type and depth, Adam7 passes, and hand-made zlib
 * streams. decode_png_rgba must turn these files into the RGBA that expected_rgba derives from
 * plain rules, or refuse them with exact messages, within a decoded-size limit. In a child process
 * under a capped address space, it must raise std::bad_alloc. Encoder output is split into chunks,
 * decoded by libspng and by the decoder, and each row's filter choice is re-derived; the vector
 * filter kernels are compared byte for byte with the scalar one.
 */
#include "engine/image_utils/png.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <spng.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/image_utils/rgba.hpp"

using namespace korvendi;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// A tiny PNG writer for fixtures: any colour type and depth, Adam7 or not,
// arbitrary extra chunks, and the means to break files on purpose.

struct Chunk {
    // Four-character chunk type, written as is with no validation, so unknown or misplaced types
    // can be produced.
    std::string type;
    Bytes data;
    // When set, assemble stores the correct CRC with its lowest bit flipped, so the chunk body is
    // intact but fails verification.
    bool bad_crc = false;
};

// Appends v big-endian, most significant byte first, as PNG stores lengths, sizes and checksums;
// 13 becomes 00 00 00 0D.
void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Big-endian read of four bytes, the inverse of put32; the caller keeps p+3 inside the buffer.
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Writes the 8-byte signature, then each chunk as length, type, data and CRC-32, in the given
// order with no checks, so fixtures may be out of order or malformed on purpose.
Bytes assemble(const std::vector<Chunk>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Chunk& c : chunks) {
        put32(out, static_cast<std::uint32_t>(c.data.size()));
        const std::size_t start = out.size();
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        // The CRC covers type and data but not the length field, which is why start is taken after
        // put32.
        std::uint32_t crc = libdeflate_crc32(0, out.data() + start, out.size() - start);
        put32(out, c.bad_crc ? crc ^ 1u : crc);
    }
    return out;
}

// Builds the 13-byte IHDR body: width, height, depth, colour type, compression and filter method
// 0, then the interlace flag; values are written unchecked, so zero sides or invalid depths are
// possible.
Chunk ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour, int interlace = 0) {
    Bytes d;
    put32(d, w);
    put32(d, h);
    d.push_back(static_cast<std::uint8_t>(depth));
    d.push_back(static_cast<std::uint8_t>(colour));
    d.push_back(0);
    d.push_back(0);
    d.push_back(static_cast<std::uint8_t>(interlace));
    return {"IHDR", d};
}

// Compresses at level 6 into a buffer sized by libdeflate's bound, then trims it to the bytes
// actually produced.
Bytes zlib(const Bytes& raw) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    Bytes out(libdeflate_zlib_compress_bound(c, raw.size()));
    out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// A zlib stream of `n` zero bytes built by hand from length-258 copies, so
// that a gigabyte costs a few megabytes and no compression time.
Bytes zero_bomb(std::uint64_t n) {
    // 0x78 0x01 is a zlib header for deflate with a 32 KiB window whose 16-bit value, 30721, is a
    // multiple of 31 as the format requires.
    Bytes out = {0x78, 0x01};
    std::uint64_t acc = 0;
    int bits = 0;
    // Deflate packs fields from the low bit of each byte upward; acc holds pending bits and each
    // full byte is flushed as soon as eight are ready.
    auto put_bits = [&](std::uint32_t v, int count) {  // LSB first
        acc |= std::uint64_t{v} << bits;
        bits += count;
        while (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            bits -= 8;
        }
    };
    // Huffman codes, unlike the other fields, are sent most significant bit first, so they are fed
    // one bit at a time from the top.
    auto put_huffman = [&](std::uint32_t code, int len) {  // MSB first
        for (int i = len - 1; i >= 0; --i) put_bits((code >> i) & 1, 1);
    };
    put_bits(1, 1);           // final block
    put_bits(1, 2);           // fixed Huffman codes
    put_huffman(0x30, 8);     // literal 0
    // One literal zero comes first so every copy can reach back one byte; n is expected to be at
    // least 1. For n = 1000: one literal, left 999, three 258-byte copies leave 225, sent as 225
    // more literals.
    std::uint64_t left = n - 1;
    while (left >= 258) {
        put_huffman(0xC5, 8);  // length 258 (code 285)
        put_huffman(0, 5);     // distance 1
        left -= 258;
    }
    for (; left > 0; --left) put_huffman(0x30, 8);
    put_huffman(0, 7);  // end of block
    // Pads the last partial byte with zero bits so the Adler-32 trailer starts on a byte boundary.
    if (bits > 0) put_bits(0, 8 - bits);
    // Adler-32 of n zero bytes: the sum a never leaves 1, and b adds a once per byte, giving n mod
    // 65521; stored as b then a, big-endian.
    const std::uint32_t a = 1, b = static_cast<std::uint32_t>(n % 65521);
    put32(out, b << 16 | a);
    return out;
}

// An image as samples, `channels` per pixel, values within the bit depth.
struct Samples {
    std::uint32_t w = 0, h = 0;
    unsigned channels = 0;
    // Samples row-major with channels interleaved per pixel, up to 16 bits each.
    std::vector<std::uint16_t> v;
    // Index (y*w + x)*channels + ch, unchecked; at(1,0,2) on a 3-channel image reads v[5].
    std::uint16_t at(std::uint32_t x, std::uint32_t y, unsigned ch) const { return v[(y * w + x) * channels + ch]; }
};

// Packs the pixels (x0 + i*dx, y0 + j*dy) as unfiltered scanlines.
void pack_pass(const Samples& s, int depth, std::uint32_t x0, std::uint32_t y0, std::uint32_t dx, std::uint32_t dy,
               Bytes& out) {
    // A pass whose first pixel lies outside the image has no rows at all, so it adds no filter
    // bytes, matching how PNG leaves out empty Adam7 passes.
    if (x0 >= s.w || y0 >= s.h) return;
    for (std::uint32_t y = y0; y < s.h; y += dy) {
        // Filter type 0 before every row, so the stored bytes are the samples themselves.
        out.push_back(0);
        if (depth == 16) {
            for (std::uint32_t x = x0; x < s.w; x += dx)
                for (unsigned c = 0; c < s.channels; ++c) {
                    // 16-bit samples go high byte first.
                    out.push_back(static_cast<std::uint8_t>(s.at(x, y, c) >> 8));
                    out.push_back(static_cast<std::uint8_t>(s.at(x, y, c)));
                }
        } else if (depth == 8) {
            for (std::uint32_t x = x0; x < s.w; x += dx)
                for (unsigned c = 0; c < s.channels; ++c) out.push_back(static_cast<std::uint8_t>(s.at(x, y, c)));
        } else {  // one channel below 8 bits
            // Depths below 8 pack pixels from the high bits down; only channel 0 is read, since
            // PNG allows these depths only for grey and palette. Depth 2 with samples 3,1,2 builds
            // 0b110110 with 6 bits used.
            unsigned acc = 0, used = 0;
            for (std::uint32_t x = x0; x < s.w; x += dx) {
                acc = acc << depth | s.at(x, y, 0);
                used += depth;
                if (used == 8) {
                    out.push_back(static_cast<std::uint8_t>(acc));
                    acc = used = 0;
                }
            }
            // A row ending mid-byte is shifted left to fill the byte, so 0b110110 becomes
            // 0b11011000 (216), zero padding in the low bits.
            if (used > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - used)));
        }
    }
}

// Produces the uncompressed IDAT payload: one pass over the whole image, or the seven Adam7 passes
// concatenated in order.
Bytes scanlines(const Samples& s, int depth, bool interlaced) {
    Bytes raw;
    if (!interlaced) {
        pack_pass(s, depth, 0, 0, 1, 1, raw);
        return raw;
    }
    // Each row is {x start, y start, x step, y step} for one Adam7 pass; on the 13x11 fixtures
    // pass 1 takes x 0 and 8 on rows 0 and 8, a 2x2 sub-image.
    static constexpr std::uint32_t pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : pass) pack_pass(s, depth, p[0], p[1], p[2], p[3], raw);
    return raw;
}

// Chunk order is IHDR, the given chunks, one IDAT and an empty IEND, so PLTE, tRNS and gAMA passed
// here land between header and image data.
Bytes make_png(const Samples& s, int depth, int colour, bool interlaced, const std::vector<Chunk>& before_idat = {}) {
    std::vector<Chunk> chunks = {ihdr(s.w, s.h, depth, colour, interlaced ? 1 : 0)};
    chunks.insert(chunks.end(), before_idat.begin(), before_idat.end());
    chunks.push_back({"IDAT", zlib(scanlines(s, depth, interlaced))});
    chunks.push_back({"IEND", {}});
    return assemble(chunks);
}

// Each sample is rng() % (max + 1), seeded so a fixture is the same on every run; max is the top
// sample value or palette index.
Samples random_samples(std::uint32_t w, std::uint32_t h, unsigned channels, unsigned max, unsigned seed) {
    Samples s{w, h, channels, {}};
    std::mt19937 rng(seed);
    s.v.resize(std::size_t{w} * h * channels);
    for (auto& x : s.v) x = static_cast<std::uint16_t>(rng() % (max + 1));
    return s;
}

ByteView view(const Bytes& b) { return ByteView(b.data(), b.size()); }

// Folds a decode into one string: the error message, or "<decoded WxH>" on success, so an
// unexpected success shows up as a mismatch naming the size.
std::string decode_error(const Bytes& png) {
    auto r = decode_png_rgba(view(png));
    if (r) return "<decoded " + std::to_string(r->width) + "x" + std::to_string(r->height) + ">";
    return image_op_error_message(r.error());
}

// ---------------------------------------------------------------------------
// Decoding: the conversion table for every colour type and depth.

struct LayoutCase {
    // Becomes the test name suffix through the naming lambda of the instantiation.
    const char* name;
    // PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA.
    int colour;
    int depth;
    // Whether a tRNS chunk is added: a colour key for grey and RGB, a per-entry alpha table for
    // palette.
    bool trns;
};

// One instance per LayoutCase; each decodes a single colour type and depth, progressive and
// interlaced.
class DecodeLayout : public testing::TestWithParam<LayoutCase> {};

// The expected RGBA of a fixture, from the rules written out plainly.
Bytes expected_rgba(const Samples& s, const LayoutCase& lc, const Bytes& palette, const Bytes& palette_alpha,
                    const std::array<std::uint16_t, 3>& key) {
    Bytes out;
    // The largest sample value, e.g. 3 at depth 2 and 255 at depth 8.
    const unsigned max = (1u << lc.depth) - 1;
    auto scale = [&](std::uint16_t v) -> std::uint8_t {
        // 16-bit samples round to nearest: 32896 gives (32896 + 128) / 257 = 128, while 129 gives
        // 1 and 128 gives 0.
        if (lc.depth == 16) return static_cast<std::uint8_t>((v + 128) / 257);
        // Lower depths stretch to 0..255 exactly, with truncation: depth 2 maps 0,1,2,3 to
        // 0,85,170,255 and depth 1 maps to 0 and 255.
        return static_cast<std::uint8_t>(v * 255 / max);
    };
    for (std::uint32_t y = 0; y < s.h; ++y)
        for (std::uint32_t x = 0; x < s.w; ++x) {
            std::uint8_t r, g, b, a = 255;
            switch (lc.colour) {
                case 0:
                    r = g = b = scale(s.at(x, y, 0));
                    // The key is compared with the raw sample, before scaling, so only an exact
                    // match becomes transparent.
                    if (lc.trns && s.at(x, y, 0) == key[0]) a = 0;
                    break;
                case 4:
                    r = g = b = scale(s.at(x, y, 0));
                    a = scale(s.at(x, y, 1));
                    break;
                case 2:
                    r = scale(s.at(x, y, 0));
                    g = scale(s.at(x, y, 1));
                    b = scale(s.at(x, y, 2));
                    // RGB is transparent only when all three raw samples equal the key.
                    if (lc.trns && s.at(x, y, 0) == key[0] && s.at(x, y, 1) == key[1] && s.at(x, y, 2) == key[2])
                        a = 0;
                    break;
                case 6:
                    r = scale(s.at(x, y, 0));
                    g = scale(s.at(x, y, 1));
                    b = scale(s.at(x, y, 2));
                    a = scale(s.at(x, y, 3));
                    break;
                // Palette: index i reads three palette bytes; only indices below
                // palette_alpha.size() take an alpha entry, the rest keep 255.
                default: {
                    const unsigned i = s.at(x, y, 0);
                    r = palette[i * 3];
                    g = palette[i * 3 + 1];
                    b = palette[i * 3 + 2];
                    if (lc.trns && i < palette_alpha.size()) a = palette_alpha[i];
                }
            }
            out.insert(out.end(), {r, g, b, a});
        }
    return out;
}

TEST_P(DecodeLayout, MatchesConversionTableInterlacedOrNot) {
    const LayoutCase lc = GetParam();
    // Samples per pixel: 1 for grey and palette, 2 for grey with alpha, 3 for RGB, 4 for RGBA.
    const unsigned channels = lc.colour == 0 || lc.colour == 3 ? 1 : lc.colour == 4 ? 2 : lc.colour == 2 ? 3 : 4;
    const unsigned max = (1u << lc.depth) - 1;  // sample or palette index
    // Odd sizes so that Adam7 passes are uneven and low-bit rows end mid-byte.
    Samples s = random_samples(13, 11, channels, max, static_cast<unsigned>(lc.colour * 100 + lc.depth));

    std::vector<Chunk> extra;
    Bytes palette, palette_alpha;
    std::array<std::uint16_t, 3> key{};
    if (lc.colour == 3) {
        // A full palette of 2^depth entries, so every random index is valid; the bytes i*37 + 11
        // wrap modulo 256 and give varied colours.
        const unsigned entries = max + 1;
        for (unsigned i = 0; i < entries * 3; ++i) palette.push_back(static_cast<std::uint8_t>(i * 37 + 11));
        extra.push_back({"PLTE", palette});
        if (lc.trns) {  // shorter than the palette: the rest stay opaque
            // Depth 2 has 4 entries and gets (4 + 1) / 2 = 2 alpha values, leaving indices 2 and 3
            // opaque.
            for (unsigned i = 0; i < (entries + 1) / 2; ++i) palette_alpha.push_back(static_cast<std::uint8_t>(i * 50 + 3));
            extra.push_back({"tRNS", palette_alpha});
        }
    } else if (lc.trns) {
        // Key on the colour of a pixel that is present, and plant it twice more.
        for (unsigned c = 0; c < channels; ++c) key[c] = s.at(5, 5, c);
        // The first pixel (0,0) and the last (12,10) of the 13x11 image are set to the key, so the
        // key occurs at least three times, counting (5,5).
        for (unsigned c = 0; c < channels; ++c) {
            s.v[(0 * s.w + 0) * channels + c] = key[c];
            s.v[(10 * s.w + 12) * channels + c] = key[c];
        }
        Bytes d;
        // tRNS holds each key sample as two big-endian bytes whatever the depth: one sample for
        // grey, three for RGB.
        for (unsigned c = 0; c < channels; ++c) {
            d.push_back(static_cast<std::uint8_t>(key[c] >> 8));
            d.push_back(static_cast<std::uint8_t>(key[c]));
        }
        extra.push_back({"tRNS", d});
    }
    // Colour-space chunks are present but must not change samples.
    extra.insert(extra.begin(), Chunk{"gAMA", {0, 0, 0x3A, 0x98}});  // gamma 0.15

    // The expected bytes depend only on the samples, so the progressive and the Adam7 file must
    // decode to this same buffer.
    const Bytes want = expected_rgba(s, lc, palette, palette_alpha, key);
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
        auto r = decode_png_rgba(view(make_png(s, lc.depth, lc.colour, interlaced, extra)));
        ASSERT_TRUE(r) << image_op_error_message(r.error());
        EXPECT_EQ(r->width, 13u);
        EXPECT_EQ(r->height, 11u);
        EXPECT_EQ(Bytes(r->rgba.begin(), r->rgba.end()), want);
    }
}

// Every depth PNG permits for each colour type. Grey, RGB and 8-bit palette appear with and
// without tRNS; palette2 and palette4 carry a shortened alpha table. Grey with alpha and RGBA,
// which take no tRNS, have none.
INSTANTIATE_TEST_SUITE_P(
    AllLayouts, DecodeLayout,
    testing::Values(LayoutCase{"grey1", 0, 1, false}, LayoutCase{"grey2", 0, 2, false},
                    LayoutCase{"grey4", 0, 4, false}, LayoutCase{"grey8", 0, 8, false},
                    LayoutCase{"grey16", 0, 16, false}, LayoutCase{"grey1_key", 0, 1, true},
                    LayoutCase{"grey2_key", 0, 2, true}, LayoutCase{"grey4_key", 0, 4, true},
                    LayoutCase{"grey8_key", 0, 8, true}, LayoutCase{"grey16_key", 0, 16, true},
                    LayoutCase{"grey_alpha8", 4, 8, false}, LayoutCase{"grey_alpha16", 4, 16, false},
                    LayoutCase{"rgb8", 2, 8, false}, LayoutCase{"rgb16", 2, 16, false},
                    LayoutCase{"rgb8_key", 2, 8, true}, LayoutCase{"rgb16_key", 2, 16, true},
                    LayoutCase{"rgba8", 6, 8, false}, LayoutCase{"rgba16", 6, 16, false},
                    LayoutCase{"palette1", 3, 1, false}, LayoutCase{"palette2", 3, 2, true},
                    LayoutCase{"palette4", 3, 4, true}, LayoutCase{"palette8", 3, 8, false},
                    LayoutCase{"palette8_trns", 3, 8, true}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// 65535, 32896, 129 and 128 sit beside rounding boundaries and must become 255, 128, 1 and 0;
// taking the high byte alone would give 0 for 129.
TEST(DecodePng, SixteenBitSamplesRoundToNearest) {
    Samples s{4, 1, 1, {65535, 32896, 129, 128}};
    auto r = decode_png_rgba(view(make_png(s, 16, 0, false)));
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->rgba.begin(), r->rgba.end()),
              (Bytes{255, 255, 255, 255, 128, 128, 128, 255, 1, 1, 1, 255, 0, 0, 0, 255}));
}

// The colour key compares full 16-bit samples, not their rounded bytes.
TEST(DecodePng, SixteenBitColourKeyIsExact) {
    // 0x1234 and 0x1235 both scale to 18, so only the exact key at the first and third pixels may
    // turn transparent.
    Samples s{3, 1, 1, {0x1234, 0x1235, 0x1234}};
    auto r = decode_png_rgba(view(make_png(s, 16, 0, false, {{"tRNS", {0x12, 0x34}}})));
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->rgba.begin(), r->rgba.end()), (Bytes{18, 18, 18, 0, 18, 18, 18, 255, 18, 18, 18, 0}));
    // Interlaced RGB whose second pixel differs from the key only in the low byte of blue.
    Samples rgb{2, 1, 3, {0x0100, 0x0200, 0x0300, 0x0100, 0x0200, 0x0301}};
    r = decode_png_rgba(view(make_png(rgb, 16, 2, true, {{"tRNS", {0x01, 0x00, 0x02, 0x00, 0x03, 0x00}}})));
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->rgba.begin(), r->rgba.end()), (Bytes{1, 2, 3, 0, 1, 2, 3, 255}));
}

TEST(DecodePng, OneBitGreyIsBlackOrWhite) {
    // Nine 1-bit pixels fill one byte and spill one bit into a second, padded with seven zero
    // bits, so decoding must stop at the ninth pixel.
    Samples s{9, 1, 1, {1, 0, 1, 1, 0, 0, 0, 1, 1}};
    auto r = decode_png_rgba(view(make_png(s, 1, 0, false)));
    ASSERT_TRUE(r);
    for (std::size_t x = 0; x < 9; ++x) {
        const std::uint8_t v = s.v[x] ? 255 : 0;
        EXPECT_EQ(Bytes(r->rgba.begin() + x * 4, r->rgba.begin() + x * 4 + 4), (Bytes{v, v, v, 255})) << x;
    }
}

// ---------------------------------------------------------------------------
// Decoding: refused and hostile input.

const std::string kFormat = "failed to decode PNG: Format error decoding Png: ";
// The message for a header whose decoded image is past the decoder's limit.
const std::string kMemory = "failed to decode PNG: Memory limit exceeded";

TEST(DecodePng, SignatureAndShortInput) {
    const std::string sig_error = kFormat + "Invalid PNG signature.";
    // Each input already differs from the signature within its first bytes; the last differs only
    // in its fourth byte.
    for (const char* text : {"abcd", "hello world, this is not a PNG", "GIF89a....", "\x89PNX\r\n\x1a\n rest"}) {
        Bytes b(text, text + std::strlen(text));
        EXPECT_EQ(decode_error(b), sig_error) << text;
    }
    EXPECT_EQ(decode_error(Bytes{'a', 'b'}), sig_error);
    // Empty input and a cut-off signature are format errors of their own.
    for (const Bytes& b : {Bytes{}, Bytes{0x89, 'P', 'N'}, Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}}) {
        const std::string msg = decode_error(b);
        EXPECT_EQ(msg.rfind(kFormat, 0), 0u) << msg;
        EXPECT_NE(msg, sig_error);
    }
    // The default ByteView is empty and must be refused with the decode error kind.
    auto r = decode_png_rgba(ByteView{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImageOpErrorKind::PngDecode);
}

// A 6x5 8-bit RGB fixture with a fixed seed, shared by the damage tests.
Samples small_rgb() { return random_samples(6, 5, 3, 255, 7); }

// Every hostile file fails with a decode error (or decodes, where noted),
// without crashing or reading outside its buffer.
TEST(DecodePng, HostileCorpus) {
    const Samples s = small_rgb();
    const Bytes idat = zlib(scanlines(s, 8, false));
    const Chunk head = ihdr(6, 5, 8, 2);
    const Chunk end{"IEND", {}};
    const Bytes good = assemble({head, {"IDAT", idat}, end});
    // The undamaged file must decode, so each case below fails for its own defect alone.
    ASSERT_TRUE(decode_png_rgba(view(good)));

    struct Case {
        const char* name;
        Bytes png;
        // exact, when set, must match the whole message; otherwise any message starting with
        // kFormat passes.
        std::string exact;  // empty: any format error
    };
    Bytes truncated_idat = idat;
    // Half the stream stops before its end-of-block code and Adler-32 trailer.
    truncated_idat.resize(idat.size() / 2);
    Bytes corrupt_stream = idat;
    // Flipping bits mid-stream breaks the Huffman data or the inflated rows.
    corrupt_stream[idat.size() / 2] ^= 0x55;
    Bytes bad_adler = idat;
    // The last byte is the low byte of the Adler-32 trailer, so the data inflates fully but fails
    // its checksum.
    bad_adler.back() ^= 1;
    const Bytes rows = scanlines(s, 8, false);
    // Rows are 6*3 + 1 = 19 bytes, so 40 bytes hold two rows and two bytes of a third, short of
    // the five rows the header asks for.
    Bytes short_stream = zlib(Bytes(rows.begin(), rows.begin() + 40));
    Bytes bad_filter = rows;
    // Filter types run from 0 to 4, so 9 in the first row's type byte is invalid.
    bad_filter[0] = 9;

    // Palette fixtures with valid image data, so that only chunk order is wrong.
    const Bytes pal_idat = zlib(scanlines(random_samples(6, 5, 1, 3, 9), 8, false));
    // Twelve bytes make four entries, covering the indices 0..3 in pal_idat.
    const Bytes palette(12, 100);

    // In the cut-file cases, offset 33 is 8 signature bytes plus the 25-byte IHDR chunk (length,
    // type, 13 data bytes, CRC), where IDAT's length begins; IDAT data starts 8 bytes later. The
    // 100000 x 100000 RGBA header declares 4e10 bytes.
    std::vector<Case> cases = {
        {"bad IHDR crc", assemble({{head.type, head.data, true}, {"IDAT", idat}, end}), ""},
        {"bad IDAT crc", assemble({head, {"IDAT", idat, true}, end}), ""},
        {"file cut inside IDAT", Bytes(good.begin(), good.begin() + 33 + 8 + idat.size() / 2), ""},
        {"file cut inside IHDR", Bytes(good.begin(), good.begin() + 20), ""},
        {"IDAT stream truncated", assemble({head, {"IDAT", truncated_idat}, end}), ""},
        {"IDAT stream corrupt", assemble({head, {"IDAT", corrupt_stream}, end}), ""},
        {"IDAT adler mismatch", assemble({head, {"IDAT", bad_adler}, end}), ""},
        {"IDAT too few rows", assemble({head, {"IDAT", short_stream}, end}), ""},
        {"bad filter type", assemble({head, {"IDAT", zlib(bad_filter)}, end}), ""},
        {"no IDAT", assemble({head, end}), ""},
        {"zero width", assemble({ihdr(0, 5, 8, 2), {"IDAT", idat}, end}), ""},
        {"zero height", assemble({ihdr(6, 0, 8, 2), {"IDAT", idat}, end}), ""},
        {"width past 2^31", assemble({ihdr(0x80000000u, 1, 8, 2), {"IDAT", idat}, end}), ""},
        {"bad bit depth", assemble({ihdr(6, 5, 3, 2), {"IDAT", idat}, end}), ""},
        {"bad colour type", assemble({ihdr(6, 5, 8, 5), {"IDAT", idat}, end}), ""},
        {"short IHDR", assemble({{"IHDR", Bytes(head.data.begin(), head.data.begin() + 9)}, {"IDAT", idat}, end}),
         ""},
        {"IDAT before IHDR", assemble({{"IDAT", idat}, head, end}), ""},
        {"palette image without PLTE", assemble({ihdr(6, 5, 8, 3), {"IDAT", pal_idat}, end}), ""},
        {"PLTE after IDAT", assemble({ihdr(6, 5, 8, 3), {"IDAT", pal_idat}, {"PLTE", palette}, end}), ""},
        {"two IHDR", assemble({head, head, {"IDAT", idat}, end}), ""},
        {"IHDR after IDAT", assemble({head, {"IDAT", idat}, head, end}), ""},
        {"unknown critical chunk", assemble({head, {"ABCD", {1, 2, 3}}, {"IDAT", idat}, end}), ""},
        {"chunk length past the end", [&] {
             Bytes b = good;
             // 0x7f as the top byte declares a length of about 2 GB, far past the file's end.
             b[33] = 0x7f;  // IDAT length field
             return b;
         }(), ""},
        {"huge declared size", assemble({ihdr(100000, 100000, 8, 6), {"IDAT", idat}, end}), kMemory},
        // 1-bit greyscale counts as 8-bit greyscale: 30000^2 bytes is past the limit.
        {"huge 1-bit image with an IDAT bomb", assemble({ihdr(30000, 30000, 1, 0), {"IDAT", zero_bomb(1u << 30)}, end}),
         kMemory},
    };
    // Every case must fail with kind PngDecode; none may decode.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_png_rgba(view(c.png));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ImageOpErrorKind::PngDecode);
        const std::string msg = image_op_error_message(r.error());
        if (!c.exact.empty()) {
            EXPECT_EQ(msg, c.exact);
        } else {
            EXPECT_EQ(msg.rfind(kFormat, 0), 0u) << msg;
        }
    }
}

// The limit applies to the decoded image in the codec's layout (palette and
// low-bit images expanded to 8-bit samples, tRNS adding an alpha channel,
// 16-bit samples two bytes) and is checked before any pixel work: a header at
// the limit passes on to decoding (and fails there on its missing data), one
// past it is refused at once.
TEST(DecodePng, MemoryLimitFollowsTheDecodedLayout) {
    // Sixteen zero bytes are far fewer than any image here needs, so a header that passes the
    // limit still fails as a format error. The cases put the limit at 2^29 bytes: 16384 x 8192 x 4
    // = 536870912 passes and one more row fails.
    const Bytes tiny_idat = zlib(Bytes(16, 0));
    struct Case {
        const char* name;
        std::uint32_t w, h;
        int depth, colour;
        bool trns;
        bool over;
    };
    // Grey1 at 65536 wide counts one byte per pixel; grey16 counts two, so 65536 x 4097 x 2 is
    // over. The palette image is 491520000 bytes as RGB but 655360000 once tRNS adds alpha. Grey
    // with a key counts two bytes per pixel.
    const Case cases[] = {
        {"rgba8 at the limit", 16384, 8192, 8, 6, false, false},
        {"rgba8 one row past", 16384, 8193, 8, 6, false, true},
        {"grey8 at the limit", 65536, 8192, 8, 0, false, false},
        {"grey1 one row past", 65536, 8193, 1, 0, false, true},
        {"grey16 past", 65536, 4097, 16, 0, false, true},
        {"rgba16 at the limit", 8192, 8192, 16, 6, false, false},
        {"palette without tRNS", 16384, 10000, 8, 3, false, false},
        {"palette with tRNS", 16384, 10000, 8, 3, true, true},
        {"grey with colour key", 65536, 4097, 8, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Chunk> chunks = {ihdr(c.w, c.h, c.depth, c.colour)};
        // 768 bytes is a full 256-entry palette.
        if (c.colour == 3) chunks.push_back({"PLTE", Bytes(768, 7)});
        // One alpha entry for the palette, or a two-byte grey key.
        if (c.trns) chunks.push_back({"tRNS", c.colour == 3 ? Bytes{1} : Bytes{0, 1}});
        chunks.push_back({"IDAT", tiny_idat});
        chunks.push_back({"IEND", {}});
        const std::string msg = decode_error(assemble(chunks));
        if (c.over) {
            EXPECT_EQ(msg, kMemory);
        } else {
            EXPECT_EQ(msg.rfind(kFormat, 0), 0u) << msg;
        }
    }
}

TEST(DecodePng, TolerableDamageStillDecodes) {
    const Samples s = small_rgb();
    const Bytes idat = zlib(scanlines(s, 8, false));
    const Chunk head = ihdr(6, 5, 8, 2);
    // The other cases must decode to exactly these pixels.
    auto reference = decode_png_rgba(view(assemble({head, {"IDAT", idat}, {"IEND", {}}})));
    ASSERT_TRUE(reference);
    std::vector<std::pair<const char*, Bytes>> cases = {
        // An ancillary chunk with a bad checksum is dropped.
        {"bad tEXt crc", assemble({head, {"tEXt", {'k', 0, 'v'}, true}, {"IDAT", idat}, {"IEND", {}}})},
        // Nothing after the image data is needed.
        {"no IEND", assemble({head, {"IDAT", idat}})},
        // Image data split over many chunks.
        {"split IDAT", [&] {
             // Seven-byte pieces make the zlib header, the block data and the trailer all cross
             // chunk boundaries.
             std::vector<Chunk> chunks = {head};
             for (std::size_t i = 0; i < idat.size(); i += 7)
                 chunks.push_back({"IDAT", Bytes(idat.begin() + i, idat.begin() + std::min(idat.size(), i + 7))});
             chunks.push_back({"IEND", {}});
             return assemble(chunks);
         }()},
        // Metadata after the image: animation frames, many text chunks, a
        // compressed text that inflates past the limit.
        {"chunks after the image data", [&] {
             // acTL and fcTL of 8 and 26 zero bytes have the sizes APNG gives these chunks.
             std::vector<Chunk> chunks = {head, {"acTL", Bytes(8, 0)}, {"fcTL", Bytes(26, 0)}, {"IDAT", idat}};
             for (int i = 0; i < 1500; ++i) {
                 chunks.push_back({"fcTL", Bytes(26, 0)});
                 chunks.push_back({"fdAT", Bytes(30, 0)});
                 chunks.push_back({"tEXt", {'k', 0, 'v'}});
             }
             // zTXt body: keyword "C", its terminator and compression method 0, followed by the
             // stream.
             Bytes ztxt = {'C', 0, 0};
             const Bytes bomb = zero_bomb(std::uint64_t{1} << 30);
             ztxt.insert(ztxt.end(), bomb.begin(), bomb.end());
             chunks.push_back({"zTXt", ztxt});
             chunks.push_back({"IEND", {}});
             return assemble(chunks);
         }()},
        // The stream goes on far past the rows the header asks for.
        {"IDAT bomb behind a small header", [&] {
             // A 16x16 grey image needs 16 x 17 = 272 bytes of rows, against 1 GiB of zeros in the
             // stream.
             return assemble({ihdr(16, 16, 8, 0), {"IDAT", zero_bomb(std::uint64_t{1} << 30)}, {"IEND", {}}});
         }()},
    };
    for (const auto& [name, png] : cases) {
        SCOPED_TRACE(name);
        auto r = decode_png_rgba(view(png));
        // This case skips the equality check, since any decoded pixels come from zeros rather than
        // from the reference image.
        if (std::string(name) == "IDAT bomb behind a small header") {
            // Either outcome is sound as long as it is quick and bounded.
            if (r) {
                EXPECT_EQ(r->rgba.size(), 16u * 16u * 4u);
            }
            continue;
        }
        ASSERT_TRUE(r) << image_op_error_message(r.error());
        EXPECT_EQ(r->rgba, reference->rgba);
    }

    // A tRNS chunk out of place (before PLTE, or after the image data) is
    // ignored rather than fatal: the palette stays opaque.
    const Bytes pal_idat = zlib(scanlines(Samples{4, 1, 1, {0, 1, 2, 3}}, 8, false));
    const Bytes palette(12, 100);
    for (const Bytes& png :
         {assemble({ihdr(4, 1, 8, 3), {"tRNS", {1, 2}}, {"PLTE", palette}, {"IDAT", pal_idat}, {"IEND", {}}}),
          assemble({ihdr(4, 1, 8, 3), {"PLTE", palette}, {"IDAT", pal_idat}, {"tRNS", {1, 2}}, {"IEND", {}}})}) {
        auto r = decode_png_rgba(view(png));
        ASSERT_TRUE(r) << image_op_error_message(r.error());
        // Every palette entry is 100, so each RGB byte is 100 and every fourth byte, alpha, must
        // be 255.
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(r->rgba[i], i % 4 == 3 ? 255 : 100);
    }
    // Indices past the palette's end read as opaque black, as most decoders
    // show them.
    auto r = decode_png_rgba(
        view(assemble({ihdr(4, 1, 8, 3), {"PLTE", Bytes(6, 100)}, {"IDAT", pal_idat}, {"IEND", {}}})));
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->rgba.begin(), r->rgba.end()),
              (Bytes{100, 100, 100, 255, 100, 100, 100, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

// Compressed metadata that inflates past the limit must not get its memory.
TEST(DecodePng, MetadataBombsStayWithinTheLimit) {
    const Samples s = small_rgb();
    const Bytes idat = zlib(scanlines(s, 8, false));
    const Bytes bomb = zero_bomb(std::uint64_t{1} << 30);  // 1 GiB of zeros
    // zTXt: keyword, terminator, compression method 0, then the stream.
    Bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    ztxt.insert(ztxt.end(), bomb.begin(), bomb.end());
    // iCCP: profile name, terminator, compression method 0, then the stream.
    Bytes iccp = {'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    iccp.insert(iccp.end(), bomb.begin(), bomb.end());
    // iTXt: keyword, terminator, compression flag 1, method 0, then an empty language tag and an
    // empty translated keyword, each only a terminator.
    Bytes itxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 1, 0, 0, 0};
    itxt.insert(itxt.end(), bomb.begin(), bomb.end());
    for (const auto& [type, data] : {std::pair{"zTXt", ztxt}, std::pair{"iCCP", iccp}, std::pair{"iTXt", itxt}}) {
        SCOPED_TRACE(type);
        const Bytes png = assemble({ihdr(6, 5, 8, 2), {type, data}, {"IDAT", idat}, {"IEND", {}}});
        auto r = decode_png_rgba(view(png));
        // Either a decode or a refusal is accepted; a decode must still carry the plain 6x5 image.
        if (r) {
            EXPECT_EQ(r->rgba.size(), 6u * 5u * 4u);
        } else {
            const std::string msg = image_op_error_message(r.error());
            EXPECT_TRUE(msg == kMemory || msg.rfind(kFormat, 0) == 0) << msg;
        }
    }
}

// Runs in a child process: caps the address space at ~96 MiB beyond what is
// mapped now, decodes, and exits 0 exactly when std::bad_alloc came out.
[[noreturn]] void decode_with_capped_memory(const Bytes& png) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // statm's first field is the program's total size in pages; if it cannot be read, pages
        // stays 0 and the cap is the 96 MiB alone.
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    // Pages are taken to be 4096 bytes.
    const rlim_t cap = static_cast<rlim_t>(pages) * 4096 + (rlim_t{96} << 20);
    const rlimit lim{cap, cap};
    // RLIMIT_AS bounds the whole address space of this process, so an allocation past the cap
    // fails here only.
    setrlimit(RLIMIT_AS, &lim);
    try {
        auto r = decode_png_rgba(view(png));
        std::fprintf(stderr, "%s\n", r ? "decoded" : image_op_error_message(r.error()).c_str());
        // Any return, decoded or an error value, exits 1 with the outcome on stderr; _Exit skips
        // destructors and atexit handlers in the child.
        std::_Exit(1);
    } catch (const std::bad_alloc&) {
        std::_Exit(0);
    }
}

// When the system refuses memory that the limit would allow, the decode
// reports exhaustion (std::bad_alloc), not a file error and not an abort.
TEST(DecodePngDeathTest, SystemExhaustionIsBadAlloc) {
    const Samples s = small_rgb();
    // 400 MiB of zeros is under the 2^29-byte limit yet far past the 96 MiB of headroom.
    const Bytes bomb = zero_bomb(std::uint64_t{400} << 20);
    Bytes ztxt = {'C', 0, 0};
    ztxt.insert(ztxt.end(), bomb.begin(), bomb.end());
    const Bytes metadata_bomb =
        assemble({ihdr(6, 5, 8, 2), {"zTXt", ztxt}, {"IDAT", zlib(scanlines(s, 8, false))}, {"IEND", {}}});
    // A 16384 x 8192 RGBA header sits exactly at the limit, so it passes that check and its 512
    // MiB image must then fail under the cap.
    const Bytes big_header =
        assemble({ihdr(16384, 8192, 8, 6), {"IDAT", zlib(Bytes(16, 0))}, {"IEND", {}}});
    // EXPECT_EXIT runs each call in a child process, so the address-space cap never reaches the
    // test runner.
    EXPECT_EXIT(decode_with_capped_memory(metadata_bomb), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(decode_with_capped_memory(big_header), testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Encoding.

Bytes test_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
    // Flat areas, a gradient, hard edges and noise, so every filter type wins
    // somewhere; alpha varies to show it is dropped.
    std::mt19937 rng(seed);
    // Four horizontal bands: flat colour, a gradient, stripes with hard edges, and noise.
    Bytes rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
            if (y < h / 4) {
                p[0] = 240, p[1] = 240, p[2] = 245;
            } else if (y < h / 2) {
                // The gradient bytes wrap modulo 256 along x and y.
                p[0] = static_cast<std::uint8_t>(x * 3), p[1] = static_cast<std::uint8_t>(y * 2),
                p[2] = static_cast<std::uint8_t>(x + y);
            } else if (y < 3 * h / 4) {
                // Dark stripes on a light ground, shifting one column every two rows.
                const bool ink = (x / 3 + y / 2) % 5 == 0;
                p[0] = p[1] = p[2] = ink ? 20 : 250;
            } else {
                p[0] = static_cast<std::uint8_t>(rng()), p[1] = static_cast<std::uint8_t>(rng()),
                p[2] = static_cast<std::uint8_t>(rng());
            }
            // Alpha is random for every pixel and draws from the same generator as the noise band,
            // so it must be dropped by the encoder.
            p[3] = static_cast<std::uint8_t>(rng());
        }
    return rgba;
}

struct ParsedChunk {
    std::string type;
    Bytes data;
};

// Walks the file from offset 8, each chunk being 12 framing bytes plus its data, checking each CRC
// over type and data. A chunk that overruns stops the walk; the walk must end exactly at the
// file's end, so trailing bytes fail too.
std::vector<ParsedChunk> parse_chunks(const ByteBuffer& png) {
    static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_TRUE(png.size() >= 8 && std::memcmp(png.data(), sig, 8) == 0);
    std::vector<ParsedChunk> chunks;
    std::size_t p = 8;
    while (p + 12 <= png.size()) {
        const std::uint32_t len = get32(&png[p]);
        EXPECT_LE(p + 12 + len, png.size());
        if (p + 12 + len > png.size()) break;
        EXPECT_EQ(get32(&png[p + 8 + len]), libdeflate_crc32(0, &png[p + 4], len + 4));
        chunks.push_back({std::string(png.begin() + p + 4, png.begin() + p + 8),
                          Bytes(png.begin() + p + 8, png.begin() + p + 8 + len)});
        p += 12 + len;
    }
    EXPECT_EQ(p, png.size());
    return chunks;
}

// libspng's own reading of a file, independent of decode_png_rgba.
Bytes spng_rgba8(const ByteBuffer& png) {
    // Returns an empty buffer on any libspng error, which then differs from every non-empty
    // expected image.
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t n = 0;
    Bytes out;
    if (spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n) == 0) {
        out.resize(n);
        if (spng_decode_image(ctx, out.data(), n, SPNG_FMT_RGBA8, 0) != 0) out.clear();
    }
    spng_ctx_free(ctx);
    return out;
}

// Each byte is read as signed, so 255 counts 1 and 128 counts 128; this is the common
// minimum-sum-of-absolute-differences measure for choosing a filter.
std::uint64_t abs_sum(const std::uint8_t* p, std::size_t n) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(p[i])));
    return s;
}

TEST(EncodePng, RoundTripAndFileLayout) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {2, 3}, {5, 4}, {11, 9}, {33, 17}, {64, 40},
                                                             {257, 31}, {11000, 3}};  // the last in segments
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Bytes rgba = test_image(w, h, w * 31 + h);
        auto png = encode_rgba_png(view(rgba), w, h);
        ASSERT_TRUE(png) << image_op_error_message(png.error());

        const auto chunks = parse_chunks(*png);
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks.front().type, "IHDR");
        Bytes expect_ihdr;
        put32(expect_ihdr, w);
        put32(expect_ihdr, h);
        // Depth 8, colour type 2 (RGB), compression, filter and interlace 0: the encoder writes
        // RGB without alpha.
        expect_ihdr.insert(expect_ihdr.end(), {8, 2, 0, 0, 0});
        EXPECT_EQ(chunks.front().data, expect_ihdr);
        EXPECT_EQ(chunks.back().type, "IEND");
        EXPECT_TRUE(chunks.back().data.empty());
        Bytes zdata;
        // Only IDAT may sit between IHDR and IEND; concatenated, their payloads form one zlib
        // stream.
        for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].type, "IDAT");  // nothing ancillary
            zdata.insert(zdata.end(), chunks[i].data.begin(), chunks[i].data.end());
        }

        // Decoded by libspng and by our decoder: the RGB bytes, alpha 255.
        Bytes want = rgba;
        // The file carries no alpha, so both decoders must report 255.
        for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 255;
        EXPECT_EQ(spng_rgba8(*png), want);
        auto back = decode_png_rgba(view_of(*png));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, w);
        EXPECT_EQ(back->height, h);
        EXPECT_EQ(Bytes(back->rgba.begin(), back->rgba.end()), want);

        // Each row's filter has the smallest sum of |signed byte| of the five.
        const std::size_t row = std::size_t{w} * 3;
        // h rows, each with a leading filter byte; with a null size pointer, libdeflate succeeds
        // only if the stream inflates to exactly this many bytes.
        Bytes raw(h * (row + 1));
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ASSERT_EQ(libdeflate_zlib_decompress(d, zdata.data(), zdata.size(), raw.data(), raw.size(), nullptr),
                  LIBDEFLATE_SUCCESS);
        libdeflate_free_decompressor(d);
        // Filters are rebuilt from the unfiltered RGB with 3 bytes per pixel: a is one pixel left,
        // b the row above, c above-left, each 0 outside the image.
        const ByteBuffer rgb = rgba_to_rgb(view(rgba));
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint64_t sums[5];
            for (int t = 0; t < 5; ++t) {
                Bytes f(row);
                for (std::size_t i = 0; i < row; ++i) {
                    const int x = rgb[y * row + i];
                    const int a = i >= 3 ? rgb[y * row + i - 3] : 0;
                    const int b = y > 0 ? rgb[(y - 1) * row + i] : 0;
                    const int c = y > 0 && i >= 3 ? rgb[(y - 1) * row + i - 3] : 0;
                    int pred = 0;
                    if (t == 1) pred = a;
                    if (t == 2) pred = b;
                    // Average floors (a + b) / 2, both values being non-negative.
                    if (t == 3) pred = (a + b) / 2;
                    if (t == 4) {
                        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                        // Paeth picks whichever of a, b, c is nearest a + b - c, preferring a,
                        // then b, then c on ties.
                        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    }
                    f[i] = static_cast<std::uint8_t>(x - pred);
                }
                sums[t] = abs_sum(f.data(), row);
            }
            // The first byte of each inflated row is the filter type the encoder chose.
            const int chosen = raw[y * (row + 1)];
            ASSERT_LT(chosen, 5);
            for (int t = 0; t < 5; ++t) {
                // Lower types must be strictly worse and higher ones no better: the choice is the
                // minimum sum, ties going to the lowest type.
                if (t < chosen) {
                    EXPECT_GT(sums[t], sums[chosen]) << "row " << y << " filter " << t;
                } else if (t > chosen) {
                    EXPECT_GE(sums[t], sums[chosen]) << "row " << y << " filter " << t;
                }
            }
        }
    }
}

// Rows of one, two and five pixels are narrower than a vector step, so the
// plain loop filters them whole, left neighbours of the first pixel included.
// The filtered scanlines (the filter type bytes and rows that get compressed)
// are pinned by checksum, and the files decode to the input pixels.
TEST(EncodePng, NarrowRowsKeepTheirScanlines) {
    struct Case {
        std::uint32_t w, h, scanlines_crc;
    };
    // Each constant is libdeflate_crc32 of the whole inflated IDAT data, filter type bytes
    // included, so any change in filter choice or filtered bytes changes it.
    const Case cases[] = {
        {1, 1, 0x4220766Fu}, {1, 2, 0x506BBDC7u}, {1, 40, 0x81BCA795u}, {2, 1, 0x4B049388u},
        {2, 3, 0x632EE6A2u}, {2, 40, 0x09CA240Au}, {5, 40, 0x2D172649u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Bytes rgba = test_image(c.w, c.h, c.w * 31 + c.h);
        auto png = encode_rgba_png(view(rgba), c.w, c.h);
        ASSERT_TRUE(png) << image_op_error_message(png.error());
        Bytes zdata;
        for (const ParsedChunk& chunk : parse_chunks(*png))
            if (chunk.type == "IDAT") zdata.insert(zdata.end(), chunk.data.begin(), chunk.data.end());
        // Rows are w*3 + 1 bytes: the filter type byte and RGB.
        Bytes raw(std::size_t{c.h} * (std::size_t{c.w} * 3 + 1));
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ASSERT_EQ(libdeflate_zlib_decompress(d, zdata.data(), zdata.size(), raw.data(), raw.size(), nullptr),
                  LIBDEFLATE_SUCCESS);
        libdeflate_free_decompressor(d);
        EXPECT_EQ(libdeflate_crc32(0, raw.data(), raw.size()), c.scanlines_crc);
        Bytes want = rgba;
        for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 255;
        EXPECT_EQ(spng_rgba8(*png), want);
    }
}

TEST(EncodePng, ErrorsInOrder) {
    // Turns a result into "<ok>" or its error message, so a wrong success also shows as a
    // mismatch.
    auto message = [](const Expected<ByteBuffer>& r) { return r ? std::string("<ok>") : image_op_error_message(r.error()); };
    // Zero sides reach the codec, which names the width before the height.
    EXPECT_EQ(message(encode_rgba_png(ByteView{}, 0, 0)), "failed to encode PNG: Zero width not allowed");
    EXPECT_EQ(message(encode_rgba_png(ByteView{}, 0, 7)), "failed to encode PNG: Zero width not allowed");
    EXPECT_EQ(message(encode_rgba_png(ByteView{}, 5, 0)), "failed to encode PNG: Zero height not allowed");
    // An oversized side is reported before an empty one.
    EXPECT_EQ(message(encode_rgba_png(ByteView{}, 0, std::uint64_t{1} << 32)), "image height is too large");
    EXPECT_EQ(message(encode_rgba_png(ByteView{}, std::uint64_t{1} << 32, 0)), "image width is too large");
    // A side that fits 32 bits reaches the codec, which refuses the empty one.
    EXPECT_EQ(message(encode_rgba_png(ByteView{}, std::uint64_t{1} << 31, 0)),
              "failed to encode PNG: Zero height not allowed");
    EXPECT_EQ(message(encode_rgba_png(ByteView{}, 0, 0xffffffffu)), "failed to encode PNG: Zero width not allowed");
    // The buffer is checked before anything else.
    const Bytes four(4, 0);
    // Zero by zero expects 0 bytes, so four bytes fail the length check ahead of the side checks.
    EXPECT_EQ(message(encode_rgba_png(view(four), 0, 0)), "invalid RGBA buffer length: expected 0 bytes for 0x0, got 4");
    const Bytes short_buf(399, 0);
    EXPECT_EQ(message(encode_rgba_png(view(short_buf), 10, 10)),
              "invalid RGBA buffer length: expected 400 bytes for 10x10, got 399");
    // 2^62 x 1 x 4 and 2^31 x 2^31 x 4 both reach 2^64, and the overflow is reported before any
    // side range check.
    EXPECT_EQ(message(encode_rgba_png(ByteView{}, std::uint64_t{1} << 62, 1)), "image dimensions overflowed");
    EXPECT_EQ(message(encode_rgba_png(ByteView{}, std::uint64_t{1} << 31, std::uint64_t{1} << 31)),
              "image dimensions overflowed");
}

// Sides a PNG cannot hold. The buffers are address space only, never touched.
TEST(EncodePng, SidesBeyondThePngRange) {
    struct Case {
        std::uint64_t w, h;
        const char* message;
    };
    const Case cases[] = {
        {std::uint64_t{1} << 32, 1, "image width is too large"},
        {1, std::uint64_t{1} << 32, "image height is too large"},
        {std::uint64_t{1} << 31, 1, "image width is too large"},
        {1, std::uint64_t{1} << 31, "image height is too large"},
    };
    for (const Case& c : cases) {
        // 2^32 x 1 x 4 is 16 GiB of address space; the product fits 64 bits.
        const std::size_t bytes = static_cast<std::size_t>(c.w * c.h * 4);
        // PROT_NONE makes any read fault, so a plain error result shows the sides were refused
        // before any pixel was read; MAP_NORESERVE commits no memory.
        void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        auto r = encode_rgba_png(ByteView(static_cast<const std::uint8_t*>(p), bytes), c.w, c.h);
        // Unmapped before the assertions, so a failing case still releases the range.
        munmap(p, bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ImageOpErrorKind::DimensionTooLarge);
        EXPECT_EQ(image_op_error_message(r.error()), c.message);
    }
}

// ---------------------------------------------------------------------------
// The vectorised filter kernels against the plain one.

TEST(PngFilterKernels, VectorKernelsMatchScalar) {
    // Room for three kernels; at least one must be reported.
    png_filter::FilterKernel kernels[3];
    const std::size_t count = png_filter::available_kernels(kernels);
    ASSERT_GE(count, 1u);
    std::mt19937 rng(1234);
    // Zero bytes on both sides of each row, inside the same allocation.
    constexpr std::size_t kPad = 32;
    for (int round = 0; round < 400; ++round) {
        // Rounds 0..199 try every length from 0 to 199; the rest take random multiples of 3 up to
        // 2097, whole RGB pixels.
        const std::size_t n = round < 200 ? static_cast<std::size_t>(round) : 3 * (rng() % 700);
        // Mix of noise and extremes (0, 255, 128, 127) where Paeth ties live.
        Bytes cur(kPad + n + kPad, 0), prev(kPad + n + kPad, 0);
        // Mode 0 is noise, mode 1 extremes, mode 2 sets prev equal to cur so that Up filters to
        // all zeros.
        const int mode = round % 3;
        for (std::size_t i = kPad; i < kPad + n; ++i) {
            static constexpr std::uint8_t extremes[] = {0, 255, 128, 127, 1, 254};
            cur[i] = mode == 0 ? static_cast<std::uint8_t>(rng()) : extremes[rng() % 6];
            prev[i] = mode == 2 ? cur[i] : mode == 0 ? static_cast<std::uint8_t>(rng()) : extremes[rng() % 6];
        }
        // Each buffer holds n + 1 bytes of 0xEE; the byte at index n is a sentinel a kernel must
        // not touch.
        std::vector<Bytes> want(4, Bytes(n + 1, 0xEE)), got(4, Bytes(n + 1));
        // want[t] receives filter type t + 1; type 0 is the row itself, so only its sum is
        // produced.
        std::uint8_t* const want_out[4] = {want[0].data(), want[1].data(), want[2].data(), want[3].data()};
        // Sums start at 7, so a kernel that overwrites instead of adding gives a different total
        // from the scalar one.
        std::uint64_t want_sums[5] = {7, 7, 7, 7, 7};  // sums accumulate
        png_filter::filter_row_scalar(cur.data() + kPad, prev.data() + kPad, n, want_out, want_sums);
        for (std::size_t k = 0; k < count; ++k) {
            SCOPED_TRACE(std::string(kernels[k].name) + " n=" + std::to_string(n));
            for (auto& g : got) std::fill(g.begin(), g.end(), 0xEE);
            std::uint8_t* const got_out[4] = {got[0].data(), got[1].data(), got[2].data(), got[3].data()};
            std::uint64_t got_sums[5] = {7, 7, 7, 7, 7};
            // Each kernel gets the same rows, fresh sentinels and the same starting sums as the
            // scalar run.
            kernels[k].fn(cur.data() + kPad, prev.data() + kPad, n, got_out, got_sums);
            for (int t = 0; t < 4; ++t) {
                EXPECT_EQ(got[t], want[t]) << "filter " << t + 1;
                EXPECT_EQ(got[t][n], 0xEE) << "wrote past the row";
            }
            for (int t = 0; t < 5; ++t) EXPECT_EQ(got_sums[t], want_sums[t]) << "sum " << t;
        }
    }
}

TEST(PngFilterKernels, ChooseFilterPrefersLowerTypeOnTies) {
    // All equal sums must give None, the lowest type.
    const std::uint64_t a[5] = {5, 5, 5, 5, 5};
    EXPECT_EQ(png_filter::choose_filter(a), png_filter::None);
    // The minimum, 1, is shared by Average and Paeth, and the lower type, Average, wins.
    const std::uint64_t b[5] = {9, 3, 3, 1, 1};
    EXPECT_EQ(png_filter::choose_filter(b), png_filter::Average);
    // Paeth holds the unique minimum, 0, so it is picked despite being the highest type.
    const std::uint64_t c[5] = {9, 8, 7, 6, 0};
    EXPECT_EQ(png_filter::choose_filter(c), png_filter::Paeth);
}

}  // namespace
