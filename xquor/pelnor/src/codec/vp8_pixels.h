#pragma once

#include <vpx/vpx_image.h>

#include <cstdint>

namespace Pelnor::VPX {

// Writes the d_w x d_h pixels of a decoded I420 image as B, G, R, 255
// (bgr) or R, G, B, 255 into dst.
void writePixels(const vpx_image_t& image, bool bgr, uint8_t* dst);

}  // namespace Pelnor::VPX
