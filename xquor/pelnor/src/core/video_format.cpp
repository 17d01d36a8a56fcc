/*
 * Fills in, compares and prints video formats. The depth is derived from the code: makeFormat sets
 * the size and code, then updateBitsPerPixel looks the depth up in the table. Code that changes
 * fourcc later has to call updateBitsPerPixel again, because comparison and formatSize use the
 * stored depth.
 */
#include "pelnor/video_format.h"

namespace Pelnor {

namespace {

struct depth_row {
  uint32_t code;
  int32_t bits;
};

// The Video4Linux2 depths, plus "YUY2" (the layout of "YUYV") and the two
// 32-bit alpha-first codes. The match is exact: case and trailing blanks
// count.
constexpr depth_row k_depths[] = {
    {fourcc("Y04 "), 4},  {fourcc("Y06 "), 6},  {fourcc("RGB1"), 8},  {fourcc("HI24"), 8},  {fourcc("HM12"), 8},
    {fourcc("PAL8"), 8},  {fourcc("GREY"), 8},  {fourcc("BA81"), 8},  {fourcc("GBRG"), 8},  {fourcc("GRBG"), 8},
    {fourcc("RGGB"), 8},  {fourcc("YVU9"), 9},  {fourcc("YUV9"), 9},  {fourcc("Y10 "), 10}, {fourcc("BG10"), 10},
    {fourcc("GB10"), 10}, {fourcc("BA10"), 10}, {fourcc("RG10"), 10}, {fourcc("YU12"), 12}, {fourcc("YV12"), 12},
    {fourcc("NV12"), 12}, {fourcc("NV21"), 12}, {fourcc("Y41P"), 12}, {fourcc("Y16 "), 16}, {fourcc("RGBO"), 16},
    {fourcc("RGBP"), 16}, {fourcc("RGBQ"), 16}, {fourcc("RGBR"), 16}, {fourcc("R444"), 16}, {fourcc("YUYV"), 16},
    {fourcc("YUY2"), 16}, {fourcc("YVYU"), 16}, {fourcc("UYVY"), 16}, {fourcc("VYUY"), 16}, {fourcc("YYUV"), 16},
    {fourcc("422P"), 16}, {fourcc("411P"), 16}, {fourcc("NV16"), 16}, {fourcc("NV61"), 16}, {fourcc("Y444"), 16},
    {fourcc("YUVO"), 16}, {fourcc("YUVP"), 16}, {fourcc("BGRH"), 18}, {fourcc("RGB3"), 24}, {fourcc("BGR3"), 24},
    {fourcc("RGB4"), 32}, {fourcc("BGR4"), 32}, {fourcc("YUV4"), 32}, {fourcc("ARGB"), 32}, {fourcc("ABGR"), 32},
};

// Two names of one planar layout become one code for comparison; other codes pass unchanged.
uint32_t same_code(uint32_t code) { return code == fourcc("I420") ? fourcc("YU12") : code; }

}  // namespace

std::string fourccText(uint32_t code) {
  std::string text(4, ' ');
  // The lowest byte is the first character: 842093913 is 0x32315559, whose bytes from the low end
  // are 59 55 31 32, "YU12".
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (8 * i)) & 0xff);
  return text;
}

void VideoFormat::updateBitsPerPixel() {
  // Cleared first, so a code missing from the table ends with 0 and not with the depth of an
  // earlier code.
  bitsPerPixel = 0;
  for (const depth_row& row : k_depths) {
    if (row.code == fourcc) {
      bitsPerPixel = row.bits;
      return;
    }
  }
}

bool VideoFormat::operator==(const VideoFormat& other) const {
  return width == other.width && height == other.height && bitsPerPixel == other.bitsPerPixel &&
         same_code(fourcc) == same_code(other.fourcc);
}

VideoFormat makeFormat(int32_t width, int32_t height, uint32_t code) {
  VideoFormat format;
  format.width = width;
  format.height = height;
  format.fourcc = code;
  format.updateBitsPerPixel();
  return format;
}

std::string formatSize(const VideoFormat& format) {
  // Both numbers are decimal, and width and height are left out: "YU12" gives "12,842093913".
  return std::to_string(static_cast<uint32_t>(format.bitsPerPixel)) + "," + std::to_string(format.fourcc);
}

}  // namespace Pelnor
