#include "engine/pixel_diff/diff.hpp"

#include "engine/fault.hpp"

namespace korvendi {

Expected<DiffImage> diff_image_rgba(ByteView, ByteView, std::uint64_t, std::uint64_t, const PixelDiffOptions&) {
    raise_internal_fault("diff image not available yet");
}

Expected<DiffMask> diff_mask_rgba(ByteView, ByteView, std::uint64_t, std::uint64_t, const PixelDiffOptions&) {
    raise_internal_fault("diff mask not available yet");
}

Expected<DiffCount> diff_count_rgba(ByteView, ByteView, std::uint64_t, std::uint64_t, const PixelDiffOptions&,
                                    std::optional<std::uint64_t>) {
    raise_internal_fault("diff count not available yet");
}

}  // namespace korvendi
