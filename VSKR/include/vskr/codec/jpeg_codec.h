#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/core/geometry.h"
#include "vskr/codec/pixel_format.h"

class netbuf;

namespace vexa_abi {
class image_frame_ifc;
}

namespace vskr {

class stream_in;

// Quality and luma sampling of a JPEG level (0-7; higher levels take the
// value of level modulo 8). A 16-bit viewer gets about half the quality.
struct jpeg_level {
  int quality = 0;
  int h_sampling = 1;
  int v_sampling = 1;
  friend bool operator==(const jpeg_level&, const jpeg_level&) = default;
};
jpeg_level jpeg_level_for(unsigned level, int viewer_bpp);

// Where, in one JPEG datastream, the frame header's height field, the
// first Huffman table marker and the start-of-scan marker sit; 0 when not
// found.
struct jpeg_offsets {
  uint32_t size = 0;
  uint32_t table = 0;
  uint32_t scan = 0;
};
// Throws vexa::exception ("Not a JPEG file", "Expected SOI marker first",
// "Bogus SOF marker length", "Erroneous JPEG marker length", "Premature EOF
// in JPEG file") when the datastream does not hold the markers in order.
jpeg_offsets scan_jpeg_markers(std::span<const uint8_t> data);

// The sharing side's compressor, kept for the life of its encoder.
class jpeg_encoder {
public:
  jpeg_encoder();
  ~jpeg_encoder();
  jpeg_encoder(const jpeg_encoder&) = delete;
  jpeg_encoder& operator=(const jpeg_encoder&) = delete;

  // Appends a baseline JPEG image of `rect` of pixels (stride bytes per
  // row) to out. Only 32-bit pixels are taken: other formats throw
  // "JPEG input not 32 bits per pixel"; a libjpeg failure throws "JPEG encode
  // failure" and leaves out as it was.
  void encode(const uint8_t* pixels, int stride, const vexa_abi::Rect& rect, int quality, int h_sampling,
              int v_sampling, bool optimise, const pixel_format& format, netbuf& out);

private:
  struct state;
  std::unique_ptr<state> state_;
};

// The viewer's decompressor of JPG rectangles, kept per connection.
class jpeg_decoder {
public:
  // Receives each decoded band of at most 16 rows: its place in the frame
  // and its 0xAARRGGBB pixels (alpha 0xFF), stride bytes per row.
  using band_fn = std::function<void(const vexa_abi::Rect& band, const uint8_t* pixels, int stride)>;

  jpeg_decoder();
  ~jpeg_decoder();
  jpeg_decoder(const jpeg_decoder&) = delete;
  jpeg_decoder& operator=(const jpeg_decoder&) = delete;

  // Reads one JPG rectangle's payload: the flags byte whose bits 0-1 and 2-3
  // are the codes of the header and the table part (0 and 3: the first
  // stored part as it is; 2: a new first part; 1: a new second part, each a
  // U32 length and the bytes), after a header code other than 0 the header
  // offset, then the image data (U32 length and bytes). The offset must be
  // at least 2 and leave the rectangle's height and width room in the header
  // in use, else "JPEG decode failed - invalid header offset"; without any
  // offset kept the rectangle fails with "decode failed - missing header".
  // Every length above rect_payload_bound (bpp: the format in force) is
  // refused with "rectangle data too large" before it is buffered;
  // vskr::incomplete until the part or data it needs is there. Then the
  // size is written into the header, the image decoded as decode does and
  // drawn into frame band by band.
  void read(stream_in& in, const vexa_abi::Rect& rect, int bpp, vexa_abi::image_frame_ifc& frame);

  // Decodes header, tables and data read as one datastream into rect's
  // bands. Throws vexa::exception "JPEG decode failed" for a datastream that
  // libjpeg refuses or that ends early, and "JPEG decode failed - invalid
  // rectangle dimensions" when the image is not of rect's size.
  void decode(std::span<const uint8_t> header, std::span<const uint8_t> tables, std::span<const uint8_t> data,
              const vexa_abi::Rect& rect, const band_fn& write);

private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace vskr
