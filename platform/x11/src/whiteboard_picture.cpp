#include "platform_x11/whiteboard_picture.h"

#include <png.h>

namespace platform_x11 {

bool load_png(const std::string& path, int32_t max_side, argb_image& out) {
  out = argb_image{};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  if (image.width == 0 || image.height == 0 || image.width > uint32_t(max_side) || image.height > uint32_t(max_side)) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  out.width = int32_t(image.width);
  out.height = int32_t(image.height);
  out.pixels.resize(bytes.size() / 4);
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    const uint8_t* p = &bytes[i * 4];
    out.pixels[i] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
  return true;
}

}  // namespace platform_x11
