// The JPEG decoder over a picture from outside (a peer's snapshot, a
// camera's MJPG frame): fed whole and in pieces whose size the first byte
// picks, it must decode or raise its error the same way both times, and
// always decode a valid picture next.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/core/exception.h"
#include "pelnor/jpeg_codec.h"

namespace {

// A 16 x 8 grey baseline picture, decoded after every input.
const uint8_t k_valid[] = {
#include "jpeg_decoder_valid.inc"
};

bool decode(Pelnor::JPEG::VideoDecoder& decoder, const uint8_t* data, size_t size, size_t piece, netbuf& out) {
  Pelnor::VideoFrameRef in(new Pelnor::VideoFrame);
  for (size_t at = 0; at < size; at += piece) {
    in->data.append(netbuf::from_buffer(reinterpret_cast<const char*>(data + at),
                                        static_cast<int>(size - at < piece ? size - at : piece)));
  }
  Pelnor::VideoFrameRef frame(new Pelnor::VideoFrame);
  try {
    decoder.decode(in, frame);
  } catch (const vexa::exception&) {
    return false;
  }
  out = frame->data;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  Pelnor::JPEG::VideoDecoder decoder(Pelnor::makeFormat(0, 0, Pelnor::fourcc("BGR4")), false);
  netbuf whole, pieces, valid;
  const bool a = decode(decoder, data + 1, size - 1, size, whole);
  const bool b = decode(decoder, data + 1, size - 1, piece, pieces);
  if (a != b || (a && whole.to_string() != pieces.to_string())) std::abort();
  if (!decode(decoder, k_valid, sizeof k_valid, sizeof k_valid, valid) || valid.empty()) std::abort();
  return 0;
}
