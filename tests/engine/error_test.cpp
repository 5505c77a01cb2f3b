/*
 * Checks that each ImageOpError constructor sets a fixed numeric kind tag, 0 through 10 in the
 * order listed. It also checks the exact text that image_op_error_message builds from each error.
 * A second test confirms that very large 64-bit sizes are printed as full decimal numbers.
 */
#include "engine/error.hpp"

#include <gtest/gtest.h>

using namespace korvendi;

TEST(ImageOpErrorMessage, EveryKindHasItsText) {
    struct Case {
        ImageOpError error;
        int tag;
        const char* message;
    };
    // Detail strings are added after a fixed prefix for PNG, resize and WebP errors, used alone
    // for argument errors, or placed inside a sentence for dimension_too_large. In every case they
    // are kept as given, including the embedded newline.
    const Case cases[] = {
        {ImageOpError::png_decode("Format error decoding Png: Invalid PNG signature."), 0,
         "failed to decode PNG: Format error decoding Png: Invalid PNG signature."},
        {ImageOpError::png_encode("Zero width not allowed"), 1, "failed to encode PNG: Zero width not allowed"},
        {ImageOpError::invalid_rgba_length(400, 399, 10, 10), 2,
         "invalid RGBA buffer length: expected 400 bytes for 10x10, got 399"},
        {ImageOpError::rgba_overflow(), 3, "image dimensions overflowed"},
        {ImageOpError::argument("threshold must be in the range [0.0, 1.0]"), 4,
         "threshold must be in the range [0.0, 1.0]"},
        {ImageOpError::source_larger_than_target(), 5, "source image is larger than target size"},
        {ImageOpError::dimension_too_large("height"), 6, "image height is too large"},
        {ImageOpError::resize("failed to create image buffer"), 7, "failed to resize image: failed to create image buffer"},
        {ImageOpError::not_row_aligned(), 8, "images could not be row-aligned"},
        {ImageOpError::foreign_alignment(), 9, "alignment does not belong to this image pair"},
        {ImageOpError::webp_encode("Format error encoding WebP:\nInvalid dimensions"), 10,
         "failed to encode WebP: Format error encoding WebP:\nInvalid dimensions"},
    };
    for (const auto& c : cases) {
        // Pinning the integer value of each kind means that reordering the enum makes this check
        // fail.
        EXPECT_EQ(static_cast<int>(c.error.kind), c.tag);
        EXPECT_EQ(image_op_error_message(c.error), c.message);
    }
}

TEST(ImageOpErrorMessage, LargeNumbersAreWrittenPlainly) {
    // 18446744073709551612 is 4 * 4611686018427387903, which is 2^64 - 4, so any truncation or
    // rounding in the number formatting would show up here.
    auto e = ImageOpError::invalid_rgba_length(18446744073709551612ull, 0, 4611686018427387903ull, 1);
    EXPECT_EQ(image_op_error_message(e),
              "invalid RGBA buffer length: expected 18446744073709551612 bytes for 4611686018427387903x1, got 0");
}
