// The engine's one error type and its messages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace korvendi {

enum class ImageOpErrorKind : std::uint8_t {
    PngDecode = 0,
    PngEncode = 1,
    InvalidRgbaLength = 2,
    RgbaOverflow = 3,
    ArgumentMessage = 4,
    SourceLargerThanTarget = 5,
    DimensionTooLarge = 6,
    Resize = 7,
    NotRowAligned = 8,
    ForeignAlignment = 9,
    WebpEncode = 10,
};

// A tagged value. `text` holds the codec description (PngDecode, PngEncode,
// WebpEncode), the fixed argument text (ArgumentMessage), the side name
// (DimensionTooLarge) or the resize text (Resize); the four numbers are used
// by InvalidRgbaLength only.
struct ImageOpError {
    ImageOpErrorKind kind{};
    std::string text;
    std::uint64_t expected = 0;
    std::uint64_t got = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    static ImageOpError png_decode(std::string codec_text);
    static ImageOpError png_encode(std::string codec_text);
    static ImageOpError invalid_rgba_length(std::uint64_t expected, std::uint64_t got,
                                            std::uint64_t width, std::uint64_t height);
    static ImageOpError rgba_overflow();
    static ImageOpError argument(std::string fixed_text);
    static ImageOpError source_larger_than_target();
    static ImageOpError dimension_too_large(std::string side);  // "width" or "height"
    static ImageOpError resize(std::string text);
    static ImageOpError not_row_aligned();
    static ImageOpError foreign_alignment();
    static ImageOpError webp_encode(std::string codec_text);

    bool operator==(const ImageOpError&) const = default;
};

template <class T>
using Expected = std::expected<T, ImageOpError>;

std::string image_op_error_message(const ImageOpError& error);

}  // namespace korvendi
