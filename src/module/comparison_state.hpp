// The state a Comparison holds and the operations on it that need no Python:
// building it from PNG bytes or RGBA buffers, its ImagePair view and its pair
// fingerprint. Everything here runs without the interpreter lock, on any
// thread (a pool worker included).
#pragma once

#include <cstdint>
#include <optional>

#include "engine/buffer.hpp"
#include "engine/error.hpp"
#include "engine/options.hpp"
#include "module/fingerprint_cell.hpp"

namespace korvendi {

// One image pair on its common canvas. The views point into the storage
// buffers below, which the value owns; moving the value keeps them valid
// (moved buffers keep their memory), copying is not allowed.
struct ComparisonData {
    // Both images on the width x height canvas, transparent black where an
    // image does not reach.
    ByteView baseline_canvas;
    ByteView current_canvas;
    // The current image at its own size; present exactly when the two sizes
    // differ. When the current image already has the canvas size it is the
    // same memory as current_canvas.
    std::optional<ByteView> unpadded_current;

    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t baseline_width = 0;
    std::uint64_t baseline_height = 0;
    std::uint64_t current_width = 0;
    std::uint64_t current_height = 0;

    // The pair fingerprint, filled at most once (comparison_fingerprint,
    // offer_fingerprint).
    FingerprintCell fingerprint_cell;

    // Owned memory behind the views.
    ByteBuffer baseline_storage;
    ByteBuffer current_storage;
    ByteBuffer unpadded_current_storage;

    ComparisonData() = default;
    ComparisonData(ComparisonData&&) noexcept = default;
    ComparisonData& operator=(ComparisonData&&) = delete;
    ComparisonData(const ComparisonData&) = delete;
    ComparisonData& operator=(const ComparisonData&) = delete;
};

// Decodes both PNGs as one fork-join on the pool, then builds the value.
// When both fail to decode the baseline's error wins.
Expected<ComparisonData> comparison_from_png(ByteView baseline_png, ByteView current_png);

// Builds the value from two borrowed buffers (validated: baseline first),
// copying only the images it keeps as they are.
Expected<ComparisonData> comparison_from_rgba(ByteView baseline, std::uint64_t baseline_width,
                                              std::uint64_t baseline_height, ByteView current,
                                              std::uint64_t current_width, std::uint64_t current_height);

// Builds the value from two owned buffers (validated here: baseline first).
Expected<ComparisonData> comparison_from_rgba_buffers(ByteBuffer baseline, std::uint64_t baseline_width,
                                                      std::uint64_t baseline_height, ByteBuffer current,
                                                      std::uint64_t current_width, std::uint64_t current_height);

// The pair as the alignment operations see it; borrows the value's buffers.
ImagePair comparison_image_pair(const ComparisonData& data);

// The pair fingerprint, computed on first need and kept. Safe from any number
// of threads at once; a thread that finds it being computed waits.
std::uint64_t comparison_fingerprint(const ComparisonData& data);

// Stores a fingerprint already known for this pair (from an aligned
// alignment) unless the cell is filled or being filled.
void offer_fingerprint(const ComparisonData& data, std::uint64_t fingerprint);

}  // namespace korvendi
