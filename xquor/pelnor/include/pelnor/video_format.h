#pragma once

#include <cstdint>
#include <string>

namespace Pelnor {

// The FourCC value of a four-character code: the first character is the
// lowest byte, so the value's bytes in memory read as the code.
constexpr uint32_t fourcc(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(code[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3])) << 24;
}

// The four characters of a FourCC value.
std::string fourccText(uint32_t code);

// Size and pixel layout of a picture: a plain 16-byte value.
struct VideoFormat {
  int32_t width = 320;
  int32_t height = 240;
  int32_t bitsPerPixel = 32;
  uint32_t fourcc = Pelnor::fourcc("BGR4");

  // Sets bitsPerPixel from fourcc by the depth table (0 for a code it does
  // not know, "I420" included); every producer of a format calls it after
  // setting fourcc.
  void updateBitsPerPixel();

  // Equal sizes and depths, and equal codes where "I420" and "YU12" count
  // as one.
  bool operator==(const VideoFormat& other) const;
  bool operator!=(const VideoFormat& other) const { return !(*this == other); }
};
static_assert(sizeof(VideoFormat) == 16);

// A format of the given size and code with its depth from the table.
VideoFormat makeFormat(int32_t width, int32_t height, uint32_t code);

// The pixel layout as text: bitsPerPixel, a comma and fourcc, both as
// unsigned decimal numbers ("32,877807426" for the default format).
std::string formatSize(const VideoFormat& format);

}  // namespace Pelnor
