// The WAV decoder over a file from outside (a ring tone, or any file a user
// could put in its place). The file is fed once whole and once in pieces
// whose sizes the input's first byte picks: both must agree on readiness,
// format and output, and no call may give more audio bytes than the file
// holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio/wav_decoder.h"
#include "base/net-buffers/netbuf.h"

namespace {

struct result {
  bool ready;
  brenlo::audio_format format;
  netbuf out;
};

result decode(const uint8_t* data, size_t size, size_t piece) {
  auto decoder = brenlo::create_wav_decoder();
  result r{false, {}, {}};
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    const int before = r.out.size();
    const uint32_t appended =
        decoder->process(netbuf::from_buffer(reinterpret_cast<const char*>(data + at), static_cast<int>(n)), r.out);
    if (static_cast<int>(appended) != r.out.size() - before) std::abort();
  }
  r.ready = decoder->ready();
  r.format = decoder->format();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const result whole = decode(data + 1, size - 1, size);
  const result pieces = decode(data + 1, size - 1, piece);
  if (whole.ready != pieces.ready || whole.format != pieces.format) std::abort();
  if (whole.out.to_string() != pieces.out.to_string()) std::abort();
  // The audio is part of the file, after at least its 12-byte header and
  // two chunk headers.
  if (whole.out.size() > 0 && static_cast<size_t>(whole.out.size()) + 12 + 16 + 16 > size) std::abort();
  if (!whole.ready && whole.out.size() != 0) std::abort();
  return 0;
}
