// Helpers shared by the tests of the operations on a built comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "engine/buffer.hpp"
#include "module/comparison_state.hpp"

namespace korvendi::test {

// The comparison of two RGBA buffers; a refusal fails the calling test.
inline ComparisonData make(const ByteBuffer& base, std::uint64_t bw, std::uint64_t bh, const ByteBuffer& cur,
                           std::uint64_t cw, std::uint64_t ch) {
    auto data = comparison_from_rgba(view_of(base), bw, bh, view_of(cur), cw, ch);
    EXPECT_TRUE(data.has_value());
    return std::move(*data);
}

}  // namespace korvendi::test
