/*
 * Divides frames by seconds, giving 0.0 when seconds is zero.
 */
#include "shared/video_shape.hpp"

namespace kiv_shared {

double FrameRate::per_second() const {
  if (seconds == 0) return 0.0;
  return static_cast<double>(frames) / static_cast<double>(seconds);
}

}  // namespace kiv_shared
