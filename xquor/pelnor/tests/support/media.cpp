#include "support/media.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace pelnor_testing {

bytes command_output(const std::string& command) {
  bytes out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot start: " << command;
    return out;
  }
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.insert(out.end(), chunk, chunk + got);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

bytes lavfi_picture(const std::string& source, int w, int h, const std::string& pix_fmt) {
  (void)w;
  (void)h;
  return command_output("ffmpeg -nostdin -v error -f lavfi -i '" + source + "' -frames:v 1 -pix_fmt " + pix_fmt +
                        " -f rawvideo -");
}

const named_source k_sources[2] = {
    {"testsrc2", "testsrc2=size=%s:rate=10"},
    {"photo-like", "gradients=size=%s:c0=0x203060:c1=0xd0a080:c2=0x40a040:nb_colors=3:seed=7,noise=alls=12:allf=t"},
};

std::string lavfi_of(const named_source& source, int w, int h) {
  // gradients makes even sizes only: odd pictures are cut from the next
  // even one.
  const std::string size = std::to_string(w + w % 2) + "x" + std::to_string(h + h % 2);
  std::string text = source.lavfi;
  const size_t at = text.find("%s");
  text.replace(at, 2, size);
  return text + ",format=rgba,crop=" + std::to_string(w) + ":" + std::to_string(h) + ":0:0";
}

Pelnor::VideoFrameRef frame_of(int w, int h, const char* code, const bytes& data) {
  const uint32_t value = static_cast<uint32_t>(static_cast<unsigned char>(code[0])) |
                         static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 8 |
                         static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(code[3])) << 24;
  return Pelnor::makeFrame(Pelnor::makeFormat(w, h, value), data.data(), data.size());
}

bytes data_of(const Pelnor::VideoFrameRef& frame) {
  const Pelnor::FrameBytes view = Pelnor::frameBytes(*frame);
  return bytes(view.data, view.data + view.length);
}

int max_difference(const uint8_t* a, const uint8_t* b, size_t length) {
  int most = 0;
  for (size_t i = 0; i < length; ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
  return most;
}

}  // namespace pelnor_testing
