/*
 * Supplies the tests with pictures from ffmpeg or a fixed noise generator, builds frames from
 * plain bytes and reads them back, measures how far two pictures differ, and writes and parses IVF
 * files. lavfi_of makes the source text that lavfi_picture passes to ffmpeg through
 * command_output. ivf_file and ivf_frames share one little-endian layout, so a change to one needs
 * the same change in the other. A failed command or a too short IVF file marks the running test as
 * failed but still returns, so callers may go on with empty data.
 */
#include "support/media.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "camera/camera_host.h"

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
  // pclose gives a wait status and not the bare exit code: a command that exits with 1 shows up as
  // 256 on Linux.
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

bytes lavfi_picture(const std::string& source, int w, int h, const std::string& pix_fmt) {
  (void)w;
  (void)h;
  // The single quotes keep the shell from splitting or expanding the source text, which must
  // therefore hold no single quote. That text also has to carry the picture's size already. With
  // -nostdin ffmpeg leaves the test's own input alone.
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
  // A 65 x 49 picture is made as 66 x 50 and cropped to 65:49 from the top left corner. The change
  // to rgba comes first, so that the crop works on whole pixels and not on shared chroma samples.
  return text + ",format=rgba,crop=" + std::to_string(w) + ":" + std::to_string(h) + ":0:0";
}

Pelnor::VideoFrameRef frame_of(int w, int h, const char* code, const bytes& data) {
  // code needs four characters, trailing blank included, as in "Y04 ". The data's length is passed
  // on without a check against the format, which lets tests build frames that are too short or too
  // long.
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

bytes noise(size_t n, uint32_t seed) {
  bytes out(n);
  uint32_t state = seed;
  for (uint8_t& b : out) {
    // The state wraps modulo 2^32. The top byte is taken because the low bits of such a generator
    // repeat after short periods. Small seeds begin alike, as 1 and 2 both give 60 first, and then
    // part.
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return out;
}

int max_difference(const uint8_t* a, const uint8_t* b, size_t length) {
  int most = 0;
  for (size_t i = 0; i < length; ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
  return most;
}

}  // namespace pelnor_testing

#include <cmath>
#include <fstream>

namespace pelnor_testing {

// The virtual camera's own pattern, so that what a test decodes is what a
// camera sends.
bytes numbered_bars(uint32_t number, int w, int h) { return quor::camera::numbered_bars(number, w, h); }

// Averages 4 x 4 samples in each block, so the plane must be at least 15 x 20 + 12 = 312 samples
// wide and 10 rows high, with rows w bytes apart. The first block is the highest bit: 5 is white
// in blocks 13 and 15. Results stay within 0 to 65535.
uint32_t read_number(const uint8_t* y_plane, int w) {
  uint32_t number = 0;
  for (int block = 0; block < 16; ++block) {
    // The block's centre, away from the edges the coding blurs.
    int sum = 0;
    for (int y = 6; y < 10; ++y)
      for (int x = 8; x < 12; ++x) sum += y_plane[size_t(y) * w + block * 20 + x];
    number = number << 1 | (sum / 16 > 128 ? 1 : 0);
  }
  return number;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t length) {
  double squares = 0;
  for (size_t i = 0; i < length; ++i) {
    const double d = double(a[i]) - double(b[i]);
    squares += d * d;
  }
  // Equal runs would divide by zero below. For comparison, runs that differ by 1 in every byte
  // give 10 x log10(65025), about 48.1 dB.
  if (squares == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(length) / squares);
}

namespace {
void put16(bytes& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put32(bytes& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
// Only the top byte needs the cast: shifted by 24 as an int, a value of 128 or more would not fit.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
}  // namespace

bytes ivf_file(int w, int h, uint32_t rate, uint32_t scale, const std::vector<ivf_frame>& frames) {
  bytes out = {'D', 'K', 'I', 'F'};
  put16(out, 0);
  // The header's own length, which ivf_frames reads back to find the first frame.
  put16(out, 32);
  out.insert(out.end(), {'V', 'P', '8', '0'});
  put16(out, uint32_t(w));
  put16(out, uint32_t(h));
  put32(out, rate);
  put32(out, scale);
  put32(out, uint32_t(frames.size()));
  put32(out, 0);
  for (const ivf_frame& f : frames) {
    put32(out, uint32_t(f.data.size()));
    put32(out, uint32_t(f.pts));
    put32(out, uint32_t(f.pts >> 32));
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return out;
}

std::vector<ivf_frame> ivf_frames(const bytes& file) {
  std::vector<ivf_frame> frames;
  if (file.size() < 32) {
    ADD_FAILURE() << "not an IVF file";
    return frames;
  }
  // The header length is the 16-bit value at byte 6, the upper half of the 32 bits read from byte
  // 4.
  size_t at = get32(&file[4]) >> 16;
  while (at + 12 <= file.size()) {
    const uint32_t size = get32(&file[at]);
    const uint64_t pts = get32(&file[at + 4]) | uint64_t(get32(&file[at + 8])) << 32;
    at += 12;
    // A frame cut off by the end of the file is dropped, and the whole frames before it are
    // returned.
    if (at + size > file.size()) break;
    frames.push_back({bytes(file.begin() + at, file.begin() + at + size), pts});
    at += size;
  }
  return frames;
}

void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

bytes read_file(const std::string& path) {
  // A file that cannot be opened gives empty bytes and no failure. The streambuf iterators take
  // the bytes as they are, without skipping white space.
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pelnor_testing
