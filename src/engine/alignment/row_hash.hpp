// Row hashes and the pair fingerprint. Rows are identified by a 64-bit
// SipHash-1-3 value under one fixed key; a pair is identified by the hash of
// its two row-hash lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/buffer.hpp"
#include "engine/options.hpp"

namespace korvendi {

// The process-wide key of every row hash and fingerprint.
inline constexpr std::uint64_t kRowHashKey0 = 0x6b6f7276656e6469ULL;  // "korvendi"
inline constexpr std::uint64_t kRowHashKey1 = 0x726f772d68617368ULL;  // "row-hash"

// Plain SipHash-1-3 of `message` under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView message);

// Hash of one RGBA row (width * 4 bytes). Pixels whose alpha byte is 0 are
// hashed as four zero bytes, so their colour bytes never matter.
std::uint64_t row_hash(ByteView row);

// One hash per row of the first height rows of `rgba` (width * 4 bytes each),
// top row first, computed in parallel on the pool. Width 0 gives an empty list
// whatever the height. A buffer shorter than height rows is an internal fault.
std::vector<std::uint64_t> row_hashes(ByteView rgba, std::uint64_t width, std::uint64_t height);

// SipHash-1-3 over: baseline count, baseline hashes, current count, current
// hashes, each an unsigned 64-bit little-endian integer.
std::uint64_t hash_row_hash_pair(std::span<const std::uint64_t> baseline,
                                 std::span<const std::uint64_t> current);

// hash_row_hash_pair of the pair's own rows (baseline_height and
// current_height rows at the common width).
std::uint64_t pair_fingerprint(const ImagePair& pair);

}  // namespace korvendi
