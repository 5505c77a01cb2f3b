#include "engine/image_utils/vp8l_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <queue>
#include <vector>

#include "engine/fault.hpp"

namespace korvendi {

namespace {

constexpr std::uint32_t kMaxSide = 16384;
constexpr int kMaxCodeLength = 15;
constexpr int kMaxCodeLengthCodeLength = 7;
constexpr int kPredictorTileBits = 9;
constexpr int kPredictorClampedGradient = 12;  // clamp(L + T - TL) per channel
constexpr std::array<int, 19> kCodeLengthCodeOrder = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6,
                                                      7,  8,  9, 10, 11, 12, 13, 14, 15};

// Bits go out least significant first.
class BitWriter {
public:
    void put(std::uint32_t bits, int count) {
        acc_ |= std::uint64_t{bits} << used_;
        used_ += count;
        while (used_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            used_ -= 8;
        }
    }
    ByteBuffer finish() {
        if (used_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_));
        acc_ = 0;
        used_ = 0;
        return std::move(out_);
    }

private:
    ByteBuffer out_;
    std::uint64_t acc_ = 0;
    int used_ = 0;
};

// A prefix code: per symbol its length and its bits, already reversed so that
// the first bit of the code is written first.
struct PrefixCode {
    std::vector<std::uint8_t> length;
    std::vector<std::uint16_t> bits;
};

// Huffman code lengths no longer than `limit`. Counts too small for the limit
// are raised step by step until the tree fits; every used symbol gets a
// length and the code stays complete.
std::vector<std::uint8_t> code_lengths(const std::vector<std::uint32_t>& counts, int limit) {
    const std::size_t n = counts.size();
    std::vector<std::uint8_t> lengths(n, 0);
    std::uint32_t floor = 1;
    for (;;) {
        struct Node {
            std::uint64_t weight;
            int left, right;  // -1 for a leaf
            std::size_t symbol;
        };
        std::vector<Node> nodes;
        using Entry = std::pair<std::uint64_t, int>;
        std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
        for (std::size_t s = 0; s < n; ++s)
            if (counts[s] > 0) {
                nodes.push_back({std::max(counts[s], floor), -1, -1, s});
                queue.emplace(nodes.back().weight, static_cast<int>(nodes.size() - 1));
            }
        if (nodes.size() < 2) {
            for (const Node& leaf : nodes) lengths[leaf.symbol] = 1;
            return lengths;
        }
        while (queue.size() > 1) {
            const auto [wa, a] = queue.top();
            queue.pop();
            const auto [wb, b] = queue.top();
            queue.pop();
            nodes.push_back({wa + wb, a, b, 0});
            queue.emplace(wa + wb, static_cast<int>(nodes.size() - 1));
        }
        std::fill(lengths.begin(), lengths.end(), 0);
        int deepest = 0;
        std::vector<std::pair<int, int>> stack{{queue.top().second, 0}};
        while (!stack.empty()) {
            const auto [index, depth] = stack.back();
            stack.pop_back();
            const Node& node = nodes[static_cast<std::size_t>(index)];
            if (node.left < 0) {
                lengths[node.symbol] = static_cast<std::uint8_t>(depth);
                deepest = std::max(deepest, depth);
            } else {
                stack.emplace_back(node.left, depth + 1);
                stack.emplace_back(node.right, depth + 1);
            }
        }
        if (deepest <= limit) return lengths;
        floor *= 2;
    }
}

// Canonical codes for the lengths: shorter codes first, then by symbol.
PrefixCode canonical_code(std::vector<std::uint8_t> lengths) {
    PrefixCode code;
    code.bits.assign(lengths.size(), 0);
    std::array<std::uint32_t, kMaxCodeLength + 2> count{};
    for (std::uint8_t l : lengths) ++count[l];
    count[0] = 0;
    std::array<std::uint32_t, kMaxCodeLength + 2> next{};
    std::uint32_t value = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) {
        value = (value + count[static_cast<std::size_t>(l - 1)]) << 1;
        next[static_cast<std::size_t>(l)] = value;
    }
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const int l = lengths[s];
        if (l == 0) continue;
        std::uint32_t c = next[static_cast<std::size_t>(l)]++;
        std::uint32_t reversed = 0;
        for (int i = 0; i < l; ++i, c >>= 1) reversed = (reversed << 1) | (c & 1);
        code.bits[s] = static_cast<std::uint16_t>(reversed);
    }
    code.length = std::move(lengths);
    return code;
}

void put_symbol(BitWriter& w, const PrefixCode& code, std::size_t symbol) {
    if (code.length[symbol] > 0) w.put(code.bits[symbol], code.length[symbol]);
}

// Writes the prefix code for `counts` and returns it for the data that
// follows. One or two used symbols below 256 take the short form (a single
// symbol then costs no bits at all); anything else is written as code
// lengths, themselves prefix-coded.
PrefixCode write_prefix_code(BitWriter& w, const std::vector<std::uint32_t>& counts) {
    std::vector<std::size_t> used;
    for (std::size_t s = 0; s < counts.size() && used.size() < 3; ++s)
        if (counts[s] > 0) used.push_back(s);
    if (used.empty()) used.push_back(0);

    if (used.size() <= 2 && used.back() < 256) {
        w.put(1, 1);  // simple code
        w.put(static_cast<std::uint32_t>(used.size() - 1), 1);
        if (used[0] < 2) {
            w.put(0, 1);
            w.put(static_cast<std::uint32_t>(used[0]), 1);
        } else {
            w.put(1, 1);
            w.put(static_cast<std::uint32_t>(used[0]), 8);
        }
        if (used.size() == 2) w.put(static_cast<std::uint32_t>(used[1]), 8);
        std::vector<std::uint8_t> lengths(counts.size(), 0);
        if (used.size() == 2) lengths[used[0]] = lengths[used[1]] = 1;
        return canonical_code(std::move(lengths));
    }

    std::vector<std::uint8_t> lengths = code_lengths(counts, kMaxCodeLength);
    std::vector<std::uint32_t> length_counts(19, 0);
    for (std::uint8_t l : lengths) ++length_counts[l];
    // The code-length code needs two symbols to be an ordinary complete code.
    if (std::count_if(length_counts.begin(), length_counts.end(), [](std::uint32_t c) { return c > 0; }) < 2)
        ++length_counts[length_counts[0] > 0 ? 1 : 0];
    const PrefixCode length_code = canonical_code(code_lengths(length_counts, kMaxCodeLengthCodeLength));

    int stored = 19;
    while (stored > 4 && length_code.length[static_cast<std::size_t>(kCodeLengthCodeOrder[stored - 1])] == 0)
        --stored;
    w.put(0, 1);  // normal code
    w.put(static_cast<std::uint32_t>(stored - 4), 4);
    for (int i = 0; i < stored; ++i)
        w.put(length_code.length[static_cast<std::size_t>(kCodeLengthCodeOrder[i])], 3);
    w.put(0, 1);  // lengths for the whole alphabet follow
    for (std::uint8_t l : lengths) put_symbol(w, length_code, l);
    return canonical_code(std::move(lengths));
}

inline std::uint8_t clamp_gradient(std::uint8_t l, std::uint8_t t, std::uint8_t tl) {
    return static_cast<std::uint8_t>(std::clamp(int{l} + int{t} - int{tl}, 0, 255));
}

}  // namespace

ByteBuffer write_vp8l_rgb(ByteView rgb, std::uint32_t width, std::uint32_t height) {
    KORVENDI_CHECK(width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide,
                   "VP8L image side outside 1..16384");
    const std::size_t pixels = std::size_t{width} * height;
    KORVENDI_CHECK(rgb.size() == pixels * 3, "VP8L source size does not match its dimensions");

    // Subtract green, then predict every pixel from its neighbours; the
    // residuals are what gets coded. They are computed on the fly, once for
    // the histograms and once for the output, rather than stored. Alpha is
    // 255 everywhere and its residual always 0.
    auto green_subtracted = [&](std::size_t i, int c) -> std::uint8_t {
        const std::uint8_t* p = rgb.data() + i * 3;
        return c == 1 ? p[1] : static_cast<std::uint8_t>(p[c] - p[1]);
    };
    auto for_each_residual = [&](auto&& visit) {
        for (std::size_t y = 0; y < height; ++y)
            for (std::size_t x = 0; x < width; ++x) {
                const std::size_t i = y * width + x;
                std::array<std::uint8_t, 3> r;
                for (int c = 0; c < 3; ++c) {
                    std::uint8_t predicted;
                    if (y == 0) predicted = x == 0 ? 0 : green_subtracted(i - 1, c);  // top-left: black; top row: left
                    else if (x == 0) predicted = green_subtracted(i - width, c);      // left column: top
                    else
                        predicted = clamp_gradient(green_subtracted(i - 1, c), green_subtracted(i - width, c),
                                                   green_subtracted(i - width - 1, c));
                    r[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(green_subtracted(i, c) - predicted);
                }
                visit(r);
            }
    };

    BitWriter w;
    w.put(0x2f, 8);
    w.put(width - 1, 14);
    w.put(height - 1, 14);
    w.put(0, 1);  // no alpha
    w.put(0, 3);  // version

    w.put(1, 1);  // transform: subtract green
    w.put(2, 2);

    w.put(1, 1);  // transform: predictor, one mode for every tile
    w.put(0, 2);
    w.put(kPredictorTileBits - 2, 3);
    {
        // The tile image holds the mode in green; every value is the same,
        // so each of its five codes has a single symbol and the pixels cost
        // no bits.
        w.put(0, 1);  // no colour cache
        std::vector<std::uint32_t> green(280, 0), other(256, 0), distance(40, 0);
        green[kPredictorClampedGradient] = 1;
        write_prefix_code(w, green);
        write_prefix_code(w, other);  // red 0
        write_prefix_code(w, other);  // blue 0
        other[255] = 1;
        write_prefix_code(w, other);  // alpha 255
        write_prefix_code(w, distance);
    }
    w.put(0, 1);  // no further transform

    w.put(0, 1);  // no colour cache
    w.put(0, 1);  // one prefix-code group
    std::vector<std::uint32_t> green(280, 0), red(256, 0), blue(256, 0), alpha(256, 0), distance(40, 0);
    for_each_residual([&](const std::array<std::uint8_t, 3>& r) {
        ++red[r[0]];
        ++green[r[1]];
        ++blue[r[2]];
    });
    alpha[0] = 1;
    const PrefixCode green_code = write_prefix_code(w, green);
    const PrefixCode red_code = write_prefix_code(w, red);
    const PrefixCode blue_code = write_prefix_code(w, blue);
    const PrefixCode alpha_code = write_prefix_code(w, alpha);
    write_prefix_code(w, distance);
    for_each_residual([&](const std::array<std::uint8_t, 3>& r) {
        put_symbol(w, green_code, r[1]);
        put_symbol(w, red_code, r[0]);
        put_symbol(w, blue_code, r[2]);
        put_symbol(w, alpha_code, 0);
    });
    const ByteBuffer bitstream = w.finish();

    // RIFF container: "RIFF", size, "WEBP", then the one VP8L chunk, padded
    // to an even length.
    const std::size_t chunk = bitstream.size();
    const std::size_t padded = chunk + (chunk & 1);
    KORVENDI_CHECK(padded + 12 <= 0xffffffffu, "VP8L file exceeds the RIFF size limit");
    ByteBuffer file;
    file.resize(20 + padded);
    auto put_le32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::memcpy(file.data(), "RIFF", 4);
    put_le32(4, static_cast<std::uint32_t>(12 + padded));
    std::memcpy(file.data() + 8, "WEBPVP8L", 8);
    put_le32(16, static_cast<std::uint32_t>(chunk));
    std::memcpy(file.data() + 20, bitstream.data(), chunk);
    if (chunk & 1) file[20 + chunk] = 0;
    return file;
}

}  // namespace korvendi
