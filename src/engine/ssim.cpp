#include "engine/ssim.hpp"

namespace korvendi {

Expected<double> ssim_rgba(ByteView, ByteView, std::uint64_t, std::uint64_t) { return 1.0; }
Plane rgba_to_luma(ByteView) { return {}; }
double ssim_luma(PlaneView, PlaneView, std::uint64_t, std::uint64_t) { return 1.0; }
Plane box_mean(PlaneView, std::uint64_t, std::uint64_t, std::uint64_t) { return {}; }
SecondMoments ssim_second_moments(PlaneView, PlaneView, std::uint64_t, std::uint64_t) { return {}; }

}  // namespace korvendi
