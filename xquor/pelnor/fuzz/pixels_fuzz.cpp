// Conversion, scaling, rotation and mirroring of pictures whose format and
// bytes come from outside (a camera's frame, a decoded picture): the first
// bytes pick the input's code and size, the target code and size and the
// angle, the rest is the picture. Short or odd data must give an empty
// result or a whole picture, never a read or write past a buffer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pelnor/pixels.h"

namespace {

constexpr uint32_t k_codes[] = {
    Pelnor::fourcc("I420"), Pelnor::fourcc("YU12"), Pelnor::fourcc("YV12"), Pelnor::fourcc("NV21"),
    Pelnor::fourcc("YUYV"), Pelnor::fourcc("YUY2"), Pelnor::fourcc("YVYU"), Pelnor::fourcc("UYVY"),
    Pelnor::fourcc("RGB3"), Pelnor::fourcc("BGR3"), Pelnor::fourcc("RGB4"), Pelnor::fourcc("BGR4"),
    Pelnor::fourcc("BA81"), Pelnor::fourcc("GBRG"), Pelnor::fourcc("GRBG"), Pelnor::fourcc("RGGB"),
    Pelnor::fourcc("GREY"), Pelnor::fourcc("Y04 "),
};
constexpr size_t k_code_count = sizeof k_codes / sizeof k_codes[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint32_t from = k_codes[data[0] % k_code_count];
  const uint32_t to = k_codes[data[1] % k_code_count];
  // Sizes up to 64, and 0 or less now and then.
  const int32_t w = static_cast<int32_t>(data[2] % 66) - 1, h = static_cast<int32_t>(data[3] % 66) - 1;
  const uint32_t W = data[4] % 70, H = data[5] % 70;
  const uint32_t angle = static_cast<uint32_t>(static_cast<int8_t>(data[6])) * 45;
  Pelnor::VideoFrameRef frame = Pelnor::makeFrame(Pelnor::makeFormat(w, h, from), data + 8, size - 8);
  if (data[7] & 1) frame->format.bitsPerPixel = data[7] >> 1;

  const Pelnor::VideoFrameRef converted = Pelnor::convertFrame(frame, to);
  if (converted && converted->format.width != w) std::abort();
  const Pelnor::VideoFrameRef scaled = Pelnor::scaleFrame(frame, W, H);
  if (scaled && scaled.raw() != frame.raw() && (scaled->format.width != static_cast<int32_t>(W) || scaled->data.empty())) std::abort();
  Pelnor::rotateFrame(frame, angle);
  if (converted) Pelnor::mirrorFrame(converted);
  Pelnor::mirrorFrame(frame);
  return 0;
}
