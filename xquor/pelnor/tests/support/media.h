#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pelnor/video_frame.h"

namespace pelnor_testing {

using bytes = std::vector<uint8_t>;

// What a shell command writes to its standard output; fails the test when
// it does not end with status 0.
bytes command_output(const std::string& command);

// One w x h picture of an ffmpeg lavfi source in one of ffmpeg's raw pixel
// formats ("rgb24", "yuyv422", ...).
bytes lavfi_picture(const std::string& source, int w, int h, const std::string& pix_fmt);

// The two pictures the conversions are checked on: ffmpeg's testsrc2, with
// its sharp edges and saturated colours, and a photo-like one of smooth
// gradients under fine noise.
struct named_source {
  const char* name;
  const char* lavfi;  // with %s for the size, "WxH"
};
extern const named_source k_sources[2];
std::string lavfi_of(const named_source& source, int w, int h);

Pelnor::VideoFrameRef frame_of(int w, int h, const char* code, const bytes& data);
bytes data_of(const Pelnor::VideoFrameRef& frame);

// n bytes of a fixed pseudo-random run, every value equally likely.
bytes noise(size_t n, uint32_t seed);

// The largest difference between two equally long byte runs.
int max_difference(const uint8_t* a, const uint8_t* b, size_t length);

}  // namespace pelnor_testing

namespace pelnor_testing {

// A BGRA picture of moving bars whose top row carries the frame number as
// 16 blocks of 20 x 16 pixels, white for a set bit (most significant first).
bytes numbered_bars(uint32_t number, int w, int h);
// The number read back from the Y plane of a decoded picture of that kind.
uint32_t read_number(const uint8_t* y_plane, int w);

// PSNR in dB of two equally long byte runs (99 when they are equal).
double psnr(const uint8_t* a, const uint8_t* b, size_t length);

// An IVF file of VP8 frames, as vpxdec and ffmpeg read them.
struct ivf_frame {
  bytes data;
  uint64_t pts;
};
bytes ivf_file(int w, int h, uint32_t rate, uint32_t scale, const std::vector<ivf_frame>& frames);
std::vector<ivf_frame> ivf_frames(const bytes& file);

void write_file(const std::string& path, const bytes& data);
bytes read_file(const std::string& path);

}  // namespace pelnor_testing
