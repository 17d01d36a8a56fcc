#pragma once

#include <cstdint>

namespace Pelnor::bayer {

// The colour of each place of the 2 x 2 tile of an 8-bit mosaic code
// ("BA81", "GBRG", "GRBG", "RGGB"); false for another code.
enum colour : uint8_t { red, green, blue };
bool tile_of(uint32_t code, colour tile[4]);

// Bilinear demosaic of a w x h mosaic (w, h >= 2) into 3-byte B, G, R
// pixels (bgr_order) or R, G, B, with a fourth byte 255 when four_bytes.
void demosaic(const uint8_t* mosaic, int32_t w, int32_t h, const colour tile[4], uint8_t* out, bool bgr_order,
              bool four_bytes);

// Mosaic straight to planar YUV (w, h >= 2): the Y plane, then the planes
// first and second of ((w + 1) / 2) x ((h + 1) / 2), U into u_plane and V
// into v_plane (pointers into out).
void to_yuv(const uint8_t* mosaic, int32_t w, int32_t h, const colour tile[4], uint8_t* y_plane, uint8_t* u_plane,
            uint8_t* v_plane);

}  // namespace Pelnor::bayer
