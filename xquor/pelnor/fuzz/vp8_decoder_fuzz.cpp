// The VP8 decoder over frames from a peer: any bytes give a picture or the
// decoder's error, never more than 4096 x 4096 pixels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/core/exception.h"
#include "pelnor/vpx_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pelnor::VPX::VideoDecoder* decoder = new Pelnor::VPX::VideoDecoder(Pelnor::fourcc("BGR4"));
  Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
  try {
    decoder->decode(Pelnor::makeFrame(Pelnor::VideoFormat{}, data, size), out);
  } catch (const vexa::exception&) {
    return 0;
  }
  if (out->format.width > 4096 || out->format.height > 4096) std::abort();
  return 0;
}
