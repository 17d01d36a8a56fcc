// The viewer's pointer picture, a PNG file the peer chose: any bytes must
// load as a picture within the size cap or not at all.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform_x11/whiteboard_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a path: each input goes to a file of this process's.
  static const std::string path = [] {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/pointer_picture_" + std::to_string(::getpid());
  }();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  constexpr int32_t k_cap = 512;
  platform_x11::argb_image picture;
  const bool loaded = platform_x11::load_png(path, k_cap, picture);
  if (loaded) {
    if (picture.width <= 0 || picture.height <= 0 || picture.width > k_cap || picture.height > k_cap) std::abort();
    if (picture.pixels.size() != size_t(picture.width) * size_t(picture.height)) std::abort();
  } else if (!picture.pixels.empty()) {
    std::abort();
  }
  return 0;
}
