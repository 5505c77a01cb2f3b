/*
 * Checks the engine's keyed SipHash-1-3, and the row hashing built on it, against a byte-by-byte
 * SipHash written here. The reference is first tied to published SipHash-2-4 vectors and known 1-3
 * values. Then siphash13 must equal it for every length up to 64. For row_hash, row_hashes and the
 * fingerprint helpers, each test builds by hand the exact bytes they should hash and feeds them to
 * the reference under kRowHashKey0 and kRowHashKey1. That pins three rules: transparent pixels are
 * zeroed, a row list equals the per-row hashes, and pair fingerprints hash count-prefixed
 * little-endian lists.
 */
#include "engine/alignment/row_hash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/fault.hpp"

using namespace korvendi;

namespace {

// A plainly written SipHash-c-d, byte by byte, independent of the engine's.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// c is the number of compression rounds per 8-byte block and d the number of finalisation rounds.
// Padding always adds at least the length byte, so even an empty message is compressed as one
// block.
std::uint64_t reference_siphash(int c, int d, std::uint64_t k0, std::uint64_t k1,
                                const std::vector<std::uint8_t>& msg) {
    // k0 seeds lanes v0 and v2, and k1 seeds v1 and v3, each XORed with its own fixed constant.
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    // One SipRound mixes both lane pairs by add, rotate and XOR. The statement order and the
    // rotation counts are part of the function, so any change alters every hash.
    auto sipround = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // Pad: the message, zeros up to a multiple of 8 minus one, then length mod 256.
    std::vector<std::uint8_t> padded = msg;
    while (padded.size() % 8 != 7) padded.push_back(0);
    // The cast keeps only the low 8 bits of the length. Example: a 15-byte message needs no zeros
    // (15 % 8 == 7) and gains the byte 15, giving 16 bytes, which is two blocks.
    padded.push_back(static_cast<std::uint8_t>(msg.size()));
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        std::uint64_t m = 0;
        // j counts down from 7, so padded[i] ends up in the low byte of m, which is a
        // little-endian load.
        for (int j = 7; j >= 0; --j) m = (m << 8) | padded[i + j];
        // Each block is XORed into v3 before its c rounds and into v0 after them.
        v3 ^= m;
        for (int r = 0; r < c; ++r) sipround();
        v0 ^= m;
    }
    // XORing 0xff into v2 marks the end of compression before the d finalisation rounds.
    v2 ^= 0xff;
    for (int r = 0; r < d; ++r) sipround();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Byte i holds i; the tests here never go past length 64, so the values never wrap.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
}

constexpr std::uint64_t kVecK0 = 0x0706050403020100ULL;  // key bytes 00 .. 0f
constexpr std::uint64_t kVecK1 = 0x0f0e0d0c0b0a0908ULL;

// Adapts a byte vector to the ByteView that the engine's siphash13 takes.
std::uint64_t engine_sip(std::uint64_t k0, std::uint64_t k1, const std::vector<std::uint8_t>& m) {
    return siphash13(k0, k1, ByteView(m.data(), m.size()));
}

// The reference at 1-3 rounds under the engine's row-hash key. This is the value row_hash and the
// fingerprint functions must give for the bytes a test builds.
std::uint64_t keyed_reference(const std::vector<std::uint8_t>& m) {
    return reference_siphash(1, 3, kRowHashKey0, kRowHashKey1, m);
}

}  // namespace

// Matching published 2-4 vectors proves the reference's rounds, padding and finalisation before it
// is used at 1-3. Length 63 fills the last block with message bytes plus the length byte alone.
TEST(SipHash, ReferenceMatchesPublishedSipHash24Vectors) {
    // Key 00..0f, message 00 01 .. (len - 1).
    const std::pair<std::size_t, std::uint64_t> vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL},  {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
    };
    for (auto [len, want] : vectors)
        EXPECT_EQ(reference_siphash(2, 4, kVecK0, kVecK1, counting(len)), want) << "length " << len;
}

TEST(SipHash, ReferenceAtOneThreeMatchesKnownValues) {
    // SipHash-1-3 under the all-zero key, as CPython's bytes hash computes it
    // with hash randomisation off.
    const std::pair<std::vector<std::uint8_t>, std::uint64_t> vectors[] = {
        {{'a'}, 0x407448d2b89b1813ULL},
        {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 0x3f7b849c0b8e35eaULL},
        {counting(15), 0xf30eb725bb91c9eaULL},
        {counting(64), 0x75e05fd5bbc870c6ULL},
    };
    // Both implementations are checked per vector, so a mismatch shows which side drifted.
    for (const auto& [msg, want] : vectors) {
        EXPECT_EQ(reference_siphash(1, 3, 0, 0, msg), want);
        EXPECT_EQ(engine_sip(0, 0, msg), want);
    }
}

// Lengths 0 to 64 cover every tail length from 0 to 7 many times, and every block boundary up to
// eight blocks, under both keys.
TEST(SipHash, EngineMatchesReferenceForEveryLength) {
    for (std::size_t len = 0; len <= 64; ++len) {
        const auto m = counting(len);
        EXPECT_EQ(engine_sip(kVecK0, kVecK1, m), reference_siphash(1, 3, kVecK0, kVecK1, m)) << len;
        EXPECT_EQ(engine_sip(kRowHashKey0, kRowHashKey1, m), keyed_reference(m)) << len;
    }
}

// The expected value comes from a copy in which every alpha-0 pixel is zeroed in all four bytes,
// hashed by the reference. Width 0 gives an empty row.
TEST(RowHash, HashesTheRowWithTransparentPixelsZeroed) {
    std::mt19937 rng(7);
    for (std::size_t width : {0u, 1u, 2u, 3u, 5u, 16u, 33u}) {
        std::vector<std::uint8_t> row(width * 4);
        for (auto& b : row) b = static_cast<std::uint8_t>(rng());
        // Make every third pixel fully transparent with non-zero colour bytes.
        for (std::size_t px = 0; px < width; px += 3) row[px * 4 + 3] = 0;
        std::vector<std::uint8_t> zeroed = row;
        // Every pixel whose alpha is 0 is zeroed here, not only every third one, because the
        // random fill can also produce alpha 0.
        for (std::size_t px = 0; px < width; ++px)
            if (zeroed[px * 4 + 3] == 0) std::fill_n(zeroed.begin() + px * 4, 4, 0);
        EXPECT_EQ(row_hash(ByteView(row.data(), row.size())), keyed_reference(zeroed)) << width;
    }
}

// a and b differ only in the colour of their first and third pixels, and both of those have alpha
// 0.
TEST(RowHash, ColourUnderZeroAlphaDoesNotMatter) {
    std::vector<std::uint8_t> a = {9, 8, 7, 0, 1, 2, 3, 4, 200, 100, 50, 0};
    std::vector<std::uint8_t> b = {0, 0, 0, 0, 1, 2, 3, 4, 1, 1, 1, 0};
    EXPECT_EQ(row_hash(ByteView(a)), row_hash(ByteView(b)));
    // Alpha 1 is visible: its colour counts.
    a[3] = b[3] = 1;
    // With alpha 1, the colours 9,8,7 and 0,0,0 of the first pixel now reach the hash.
    EXPECT_NE(row_hash(ByteView(a)), row_hash(ByteView(b)));
    // A fully transparent row hashes like zero bytes.
    std::vector<std::uint8_t> clear = {5, 6, 7, 0, 8, 9, 10, 0, 11, 12, 13, 0};
    // Three clear pixels hash like 12 zero bytes, whatever their colour bytes were.
    EXPECT_EQ(row_hash(ByteView(clear)), keyed_reference(std::vector<std::uint8_t>(12, 0)));
}

TEST(RowHashes, ListIsRowHashPerRowAndParallelMatchesSerial) {
    std::mt19937 rng(11);
    // 300 x 200 is large enough to be hashed in parallel chunks.
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{3, 7}, {5, 9}, {300, 203}}) {
        std::vector<std::uint8_t> img(w * h * 4 + 12);  // extra canvas bytes are ignored
        // About one byte in four is forced to 0, so many pixels have alpha 0 and the zeroing is
        // exercised in every row.
        for (auto& b : img) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
        auto list = row_hashes(ByteView(img), w, h);
        ASSERT_EQ(list.size(), h);
        // Entry r must hash bytes r*w*4 up to (r+1)*w*4. Example: with w = 3, row 2 starts at byte
        // 24.
        for (std::uint64_t r = 0; r < h; ++r)
            EXPECT_EQ(list[r], row_hash(ByteView(img.data() + r * w * 4, w * 4))) << r;
    }
    std::vector<std::uint8_t> none;
    // Zero width with height 1000 gives no entries at all, not 1000 hashes of empty rows.
    EXPECT_TRUE(row_hashes(ByteView(none), 0, 1000).empty());
    EXPECT_TRUE(row_hashes(ByteView(none), 1000, 0).empty());
    std::vector<std::uint8_t> short_buf(4 * 4 * 2 - 1);
    // A buffer one byte short of 4*2*4 = 32 throws InternalFault instead of returning an error
    // value.
    EXPECT_THROW(row_hashes(ByteView(short_buf), 4, 2), InternalFault);
}

// The expected bytes are: a's count, a's hashes, b's count, b's hashes, each as 8 little-endian
// bytes. Here that is 8 + 16 + 8 + 8 = 40 bytes.
TEST(Fingerprint, HashesCountsAndListsLittleEndian) {
    const std::vector<std::uint64_t> a = {1, 0x0102030405060708ULL}, b = {42};
    std::vector<std::uint8_t> bytes;
    auto put = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(a.size());
    for (auto h : a) put(h);
    put(b.size());
    for (auto h : b) put(h);
    EXPECT_EQ(hash_row_hash_pair(a, b), keyed_reference(bytes));
    EXPECT_NE(hash_row_hash_pair(a, b), hash_row_hash_pair(b, a));
    // The counts keep the split between the two lists.
    const std::vector<std::uint64_t> ab = {1, 0x0102030405060708ULL, 42}, empty;
    // ab followed by an empty list has the same hash sequence as a then b. Only the counts, 3,0
    // against 2,1, tell the two apart.
    EXPECT_NE(hash_row_hash_pair(ab, empty), hash_row_hash_pair(a, b));
}

TEST(Fingerprint, OnlyOwnRowsCount) {
    // 2 x 3 canvas; the baseline's own height is 2, its third canvas row differs.
    std::vector<std::uint8_t> base1(2 * 3 * 4, 255), base2(2 * 3 * 4, 255), cur(2 * 3 * 4, 128);
    // Index 2*2*4 = 16 is the first byte of canvas row 2 at width 2, so only that third row
    // changes.
    base2[2 * 2 * 4] = 7;
    ImagePair p1{ByteView(base1), ByteView(cur), 2, 2, 2, 2, 3};
    ImagePair p2{ByteView(base2), ByteView(cur), 2, 2, 2, 2, 3};
    EXPECT_EQ(pair_fingerprint(p1), pair_fingerprint(p2));
    const std::vector<std::uint64_t> empty;
    // Both degenerate pairs reduce to the fingerprint of two empty row-hash lists.
    ImagePair zero_width{ByteView(), ByteView(), 0, 0, 5, 0, 7};
    EXPECT_EQ(pair_fingerprint(zero_width), hash_row_hash_pair(empty, empty));
    ImagePair zero_heights{ByteView(base1), ByteView(cur), 2, 2, 0, 2, 0};
    EXPECT_EQ(pair_fingerprint(zero_heights), hash_row_hash_pair(empty, empty));
    // Swapping the images changes the fingerprint.
    ImagePair swapped{ByteView(cur), ByteView(base1), 2, 2, 3, 2, 2};
    // The heights are swapped along with the images, so only the role of each image differs from
    // p1.
    EXPECT_NE(pair_fingerprint(swapped), pair_fingerprint(p1));
}
