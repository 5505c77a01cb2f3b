/*
 * Builds ImageOpError values and turns them into user-facing text. Every named constructor goes
 * through one helper that sets only the kind and, where given, the text. The four numeric fields
 * therefore stay zero unless invalid_rgba_length fills them, so the defaulted equality treats two
 * errors of the same kind and text as equal. image_op_error_message reads back exactly the fields
 * each constructor set.
 */
#include "engine/error.hpp"

#include <utility>

namespace korvendi {

namespace {
// The text defaults to empty for the kinds whose message is fixed, so those errors compare equal
// by kind alone.
ImageOpError make(ImageOpErrorKind kind, std::string text = {}) {
    ImageOpError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}
}  // namespace

ImageOpError ImageOpError::png_decode(std::string t) { return make(ImageOpErrorKind::PngDecode, std::move(t)); }
ImageOpError ImageOpError::png_encode(std::string t) { return make(ImageOpErrorKind::PngEncode, std::move(t)); }
ImageOpError ImageOpError::invalid_rgba_length(std::uint64_t expected, std::uint64_t got,
                                               std::uint64_t width, std::uint64_t height) {
    // Only this kind carries numbers; its text stays empty, and its message is built from the four
    // values.
    ImageOpError e = make(ImageOpErrorKind::InvalidRgbaLength);
    e.expected = expected;
    e.got = got;
    e.width = width;
    e.height = height;
    return e;
}
ImageOpError ImageOpError::rgba_overflow() { return make(ImageOpErrorKind::RgbaOverflow); }
ImageOpError ImageOpError::argument(std::string t) { return make(ImageOpErrorKind::ArgumentMessage, std::move(t)); }
ImageOpError ImageOpError::source_larger_than_target() { return make(ImageOpErrorKind::SourceLargerThanTarget); }
// The side name is spliced into the message, e.g. "width" gives "image width is too large".
ImageOpError ImageOpError::dimension_too_large(std::string side) {
    return make(ImageOpErrorKind::DimensionTooLarge, std::move(side));
}
ImageOpError ImageOpError::resize(std::string t) { return make(ImageOpErrorKind::Resize, std::move(t)); }
ImageOpError ImageOpError::not_row_aligned() { return make(ImageOpErrorKind::NotRowAligned); }
ImageOpError ImageOpError::foreign_alignment() { return make(ImageOpErrorKind::ForeignAlignment); }
ImageOpError ImageOpError::webp_encode(std::string t) { return make(ImageOpErrorKind::WebpEncode, std::move(t)); }

std::string image_op_error_message(const ImageOpError& e) {
    switch (e.kind) {
        case ImageOpErrorKind::PngDecode: return "failed to decode PNG: " + e.text;
        case ImageOpErrorKind::PngEncode: return "failed to encode PNG: " + e.text;
        case ImageOpErrorKind::InvalidRgbaLength:
            // Example: expected 16, got 12, width 2 and height 2 give "invalid RGBA buffer length:
            // expected 16 bytes for 2x2, got 12".
            return "invalid RGBA buffer length: expected " + std::to_string(e.expected) + " bytes for " +
                   std::to_string(e.width) + "x" + std::to_string(e.height) + ", got " + std::to_string(e.got);
        case ImageOpErrorKind::RgbaOverflow: return "image dimensions overflowed";
        case ImageOpErrorKind::ArgumentMessage: return e.text;
        case ImageOpErrorKind::SourceLargerThanTarget: return "source image is larger than target size";
        case ImageOpErrorKind::DimensionTooLarge: return "image " + e.text + " is too large";
        case ImageOpErrorKind::Resize: return "failed to resize image: " + e.text;
        case ImageOpErrorKind::NotRowAligned: return "images could not be row-aligned";
        case ImageOpErrorKind::ForeignAlignment: return "alignment does not belong to this image pair";
        case ImageOpErrorKind::WebpEncode: return "failed to encode WebP: " + e.text;
    }
    // Reached only when kind holds a value outside the enumerators, which the underlying uint8_t
    // allows, e.g. after a cast.
    return "unknown image error";
}

}  // namespace korvendi
