#include "engine/image_utils/webp.hpp"

#include <new>
#include <string>

#include <webp/encode.h>

#include "engine/fault.hpp"
#include "engine/image_utils/vp8l_writer.hpp"

namespace korvendi {

namespace {

struct Sink {
    ByteBuffer* out;
    bool out_of_memory;
};

// libwebp is C: nothing may be thrown through it, so a failed allocation is
// remembered and rethrown once the encoder has returned.
int append_to_sink(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
    auto* sink = static_cast<Sink*>(picture->custom_ptr);
    try {
        sink->out->insert(sink->out->end(), data, data + size);
        return 1;
    } catch (const std::bad_alloc&) {
        sink->out_of_memory = true;
        return 0;
    }
}

const char* describe(WebPEncodingError error) {
    switch (error) {
        case VP8_ENC_ERROR_NULL_PARAMETER: return "null parameter";
        case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "bad dimension";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 overflow";
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition overflow";
        case VP8_ENC_ERROR_BAD_WRITE: return "bad write";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "file too big";
        case VP8_ENC_ERROR_USER_ABORT: return "user abort";
        default: return "unknown error";
    }
}

// Releases the picture's pixel planes however the encode ends.
struct PictureGuard {
    WebPPicture* picture;
    ~PictureGuard() { WebPPictureFree(picture); }
};

}  // namespace

Expected<ByteBuffer> encode_webp_lossless(ByteView rgb, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > kWebpMaxDimension || height > kWebpMaxDimension)
        return std::unexpected(ImageOpError::webp_encode("Format error encoding WebP:\nInvalid dimensions"));
    KORVENDI_CHECK(rgb.size() == std::size_t{width} * height * 3, "WebP source size does not match its dimensions");

    // libwebp stops one pixel short of the format's limit.
    if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) return write_vp8l_rgb(rgb, width, height);

    WebPConfig config;
    KORVENDI_CHECK(WebPConfigInit(&config), "libwebp version mismatch");
    // Level 1 is method 1 at quality 20: a few times faster than the default
    // on UI screenshots for around 10% more bytes. The encoder still picks
    // its transforms (predictor included) from its own analysis.
    KORVENDI_CHECK(WebPConfigLosslessPreset(&config, 1), "invalid WebP lossless preset");
    config.lossless = 1;
    config.exact = 1;
    config.thread_level = 0;
    KORVENDI_CHECK(WebPValidateConfig(&config), "invalid WebP configuration");

    WebPPicture picture;
    KORVENDI_CHECK(WebPPictureInit(&picture), "libwebp version mismatch");
    picture.use_argb = 1;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    PictureGuard guard{&picture};
    if (!WebPPictureImportRGB(&picture, rgb.data(), static_cast<int>(width * 3))) throw std::bad_alloc();

    ByteBuffer out;
    Sink sink{&out, false};
    picture.writer = append_to_sink;
    picture.custom_ptr = &sink;
    if (!WebPEncode(&config, &picture)) {
        if (sink.out_of_memory || picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
            picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
            throw std::bad_alloc();
        return std::unexpected(ImageOpError::webp_encode(std::string("Encoding error: ") + describe(picture.error_code)));
    }
    return out;
}

}  // namespace korvendi
