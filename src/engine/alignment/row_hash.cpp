#include "engine/alignment/row_hash.hpp"

#include <bit>
#include <cstring>

#include "engine/fault.hpp"
#include "engine/image_utils/rgba.hpp"
#include "engine/pool.hpp"

namespace korvendi {
namespace {

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

// SipHash state with one compression round per block and three finalization
// rounds.
struct Sip13 {
    std::uint64_t v0, v1, v2, v3;

    Sip13(std::uint64_t k0, std::uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ULL),
          v1(k1 ^ 0x646f72616e646f6dULL),
          v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL) {}

    inline void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    inline void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }

    // `last` holds the message's final 0..7 bytes, little-endian; `length` is
    // the whole message length in bytes.
    inline std::uint64_t finish(std::uint64_t last, std::uint64_t length) {
        block(last | (length << 56));
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// A pixel whose alpha byte is 0 counts as four zero bytes.
inline std::uint32_t visible_pixel(std::uint32_t px) { return (px & 0xff000000u) ? px : 0u; }

inline std::uint64_t visible_pair(std::uint64_t two_pixels) {
    const std::uint64_t lo = visible_pixel(static_cast<std::uint32_t>(two_pixels));
    const std::uint64_t hi = visible_pixel(static_cast<std::uint32_t>(two_pixels >> 32));
    return lo | (hi << 32);
}

// The final 0..7 bytes of a row, little-endian. A row is whole pixels, so at
// most one pixel is left over; a stray tail of fewer than four bytes is hashed
// as it stands.
inline std::uint64_t row_tail(const std::uint8_t* p, std::size_t whole, std::size_t n) {
    std::uint64_t last = 0;
    std::size_t i = whole;
    if (n - whole >= 4) {
        last = visible_pixel(load_le32(p + whole));
        i += 4;
    }
    for (; i < n; ++i) last |= std::uint64_t{p[i]} << (8 * (i - whole));
    return last;
}

// Four rows of one length at once. SipHash is bound by the latency of its
// rounds; four independent states keep the core's units busy.
void row_hash_x4(const std::uint8_t* const rows[4], std::size_t n, std::uint64_t out[4]) {
    Sip13 s0(kRowHashKey0, kRowHashKey1), s1 = s0, s2 = s0, s3 = s0;
    const std::uint8_t *p0 = rows[0], *p1 = rows[1], *p2 = rows[2], *p3 = rows[3];
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m0 = visible_pair(load_le64(p0 + i));
        const std::uint64_t m1 = visible_pair(load_le64(p1 + i));
        const std::uint64_t m2 = visible_pair(load_le64(p2 + i));
        const std::uint64_t m3 = visible_pair(load_le64(p3 + i));
        s0.block(m0);
        s1.block(m1);
        s2.block(m2);
        s3.block(m3);
    }
    out[0] = s0.finish(row_tail(p0, whole, n), n);
    out[1] = s1.finish(row_tail(p1, whole, n), n);
    out[2] = s2.finish(row_tail(p2, whole, n), n);
    out[3] = s3.finish(row_tail(p3, whole, n), n);
}

// Rows are hashed in parallel in chunks of about this many bytes; images
// smaller than one chunk are hashed on the calling thread.
constexpr std::size_t kHashChunkBytes = 128 * 1024;

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView message) {
    Sip13 s(k0, k1);
    const std::uint8_t* p = message.data();
    const std::size_t n = message.size();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) s.block(load_le64(p + i));
    std::uint64_t last = 0;
    for (std::size_t i = whole; i < n; ++i) last |= std::uint64_t{p[i]} << (8 * (i - whole));
    return s.finish(last, n);
}


std::uint64_t row_hash(ByteView row) {
    Sip13 s(kRowHashKey0, kRowHashKey1);
    const std::uint8_t* p = row.data();
    const std::size_t n = row.size();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) s.block(visible_pair(load_le64(p + i)));
    return s.finish(row_tail(p, whole, n), n);
}

std::vector<std::uint64_t> row_hashes(ByteView rgba, std::uint64_t width, std::uint64_t height) {
    std::vector<std::uint64_t> out;
    if (width == 0 || height == 0) return out;
    const std::size_t bytes = canvas_bytes(width, height);
    KORVENDI_CHECK(rgba.size() >= bytes, "image buffer holds fewer rows than its height");
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    const std::size_t rows = static_cast<std::size_t>(height);
    out.resize(rows);
    const std::uint8_t* base = rgba.data();
    auto hash_rows = [&](std::size_t begin, std::size_t end) {
        std::size_t r = begin;
        for (; r + 4 <= end; r += 4) {
            const std::uint8_t* const rows4[4] = {base + r * row_bytes, base + (r + 1) * row_bytes,
                                                  base + (r + 2) * row_bytes, base + (r + 3) * row_bytes};
            row_hash_x4(rows4, row_bytes, out.data() + r);
        }
        for (; r < end; ++r) out[r] = row_hash(ByteView(base + r * row_bytes, row_bytes));
    };
    if (bytes <= kHashChunkBytes) {
        hash_rows(0, rows);
    } else {
        // Whole groups of four rows per chunk.
        const std::size_t chunk_rows = std::max<std::size_t>(4, kHashChunkBytes / row_bytes) & ~std::size_t{3};
        pool::for_chunks(rows, chunk_rows, hash_rows);
    }
    return out;
}

std::uint64_t hash_row_hash_pair(std::span<const std::uint64_t> baseline,
                                 std::span<const std::uint64_t> current) {
    // The byte string is a whole number of 8-byte blocks, so every value is
    // one compression step and the final block carries the length alone.
    Sip13 s(kRowHashKey0, kRowHashKey1);
    s.block(baseline.size());
    for (std::uint64_t h : baseline) s.block(h);
    s.block(current.size());
    for (std::uint64_t h : current) s.block(h);
    const std::uint64_t length = (std::uint64_t{baseline.size()} + current.size() + 2) * 8;
    return s.finish(0, length);
}

std::uint64_t pair_fingerprint(const ImagePair& pair) {
    const std::vector<std::uint64_t> a = row_hashes(pair.baseline, pair.width, pair.baseline_height);
    const std::vector<std::uint64_t> b = row_hashes(pair.current, pair.width, pair.current_height);
    return hash_row_hash_pair(a, b);
}

}  // namespace korvendi
