// Rectangle payloads from outside drawn into a frame: Raw, CopyRect, ZRLE
// and JPG, either through the readers over the received bytes or, to reach
// the drawing without a valid zlib stream, as inflated ZRLE tiles and as the
// three parts of a JPG image. Whatever the bytes, every drawing call stays
// inside the rectangle (CopyRect's source inside the frame), a reader never
// reads past the bytes it was given, and every failure is a vexa::exception
// or vskr::incomplete.
//
// Input: a selector byte (encoding in bits 0-1, pixel format in bits 2-3,
// bit 4: through the stream readers, bit 5: compact integers), the
// rectangle's width and height (one byte each, 1 to 256), then the payload.
// Without bit 4 the ZRLE payload is the inflated tiles, and the JPG payload
// starts with the header and table part lengths (two bytes each,
// big-endian); with it, both are payloads as they travel.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "base/core/exception.h"
#include "common/plugin-host/image_frame_abi.h"
#include "vskr/codec/jpeg_codec.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/zlib_stream.h"
#include "vskr/protocol/incomplete.h"

namespace {

constexpr int k_frame = 300;

// A frame that aborts on any drawing outside the area it allows.
class checking_frame final : public vexa_abi::image_frame_ifc {
public:
  explicit checking_frame(const vexa_abi::Rect& allowed) : allowed_(allowed), pixels_(size_t(k_frame) * k_frame) {}

  int32_t add_ref() override { return 1; }
  int32_t release() override { return 1; }
  int32_t version() override { return k_version; }
  void unregister() override {}
  void fill(const vexa_abi::Rect& area, uint32_t colour) override {
    check(area);
    for (int y = 0; y < area.height; ++y) std::fill_n(&pixels_[size_t(area.y + y) * k_frame + area.x], area.width, colour);
  }
  void write(const vexa_abi::Rect& area, const uint8_t* source, int32_t stride) override {
    check(area);
    for (int y = 0; y < area.height; ++y) {
      std::memcpy(&pixels_[size_t(area.y + y) * k_frame + area.x], source + ptrdiff_t(y) * stride, size_t(area.width) * 4);
    }
  }
  void copy_rect(const vexa_abi::Rect& area, const vexa_abi::Point& from) override {
    check(area);
    if (from.x < 0 || from.y < 0 || from.x + area.width > k_frame || from.y + area.height > k_frame) std::abort();
  }
  void copy_from_frame(const vexa_abi::Rect&, image_frame_ifc*) override { std::abort(); }
  void present() override {}
  uint64_t size() override { return uint64_t(k_frame) | uint64_t(k_frame) << 32; }
  void read(const vexa_abi::Rect&, uint8_t*, int32_t) override { std::abort(); }
  void set_flag(int32_t) override {}
  void set_cursor(const int32_t*, const vexa_abi::Point*, const uint8_t*) override {}
  void present_with(vexa_abi::image_frame_presented*) override {}
  void image_changed() override {}
  void destroy() override {}

private:
  void check(const vexa_abi::Rect& area) const {
    if (area.width <= 0 || area.height <= 0 || area.x < allowed_.x || area.y < allowed_.y ||
        area.x + area.width > allowed_.x + allowed_.width || area.y + area.height > allowed_.y + allowed_.height) {
      std::abort();
    }
  }

  vexa_abi::Rect allowed_;
  std::vector<uint32_t> pixels_;
};

const vskr::pixel_format k_formats[] = {
    vskr::k_bgr32,
    vskr::k_rgb565,
    vskr::pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0),
    vskr::pixel_format::make(32, 24, false, true, 255, 255, 255, 24, 16, 8),
};

// Through the readers: what a viewer does with the bytes after rectangle
// headers, one rectangle after another while the bytes last, so that
// stored JPG parts and the zlib stream carry over between rectangles.
void read_from_stream(int encoding, bool compact, std::span<const uint8_t> payload, const vexa_abi::Rect& rect,
                      const vskr::pixel_format& format, const vskr::frame_pixels& pixels, checking_frame& frame) {
  vskr::stream_in_mem in(payload.data(), payload.size());
  in.compact = compact;
  vexa::refc_obj<vskr::stream_decompress> decompressor;
  vskr::jpeg_decoder jpeg;
  try {
    while (in.remaining() > 0) {
      const uint8_t* before = in.pos;
      switch (encoding) {
        case 0: vskr::read_raw(in, rect, pixels, frame); break;
        case 1: vskr::read_copy_rect(in, rect, frame); break;
        case 2: vskr::read_zrle(in, rect, decompressor, pixels, frame); break;
        default: jpeg.read(in, rect, format.bpp, frame);
      }
      if (in.pos > in.end) std::abort();
      if (in.pos == before) break;
    }
  } catch (const vskr::incomplete&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static uint32_t colours[256] = {};
  static vskr::jpeg_decoder jpeg;
  const int encoding = data[0] & 3;
  const vskr::pixel_format& format = k_formats[(data[0] >> 2) & 3];
  const vskr::frame_pixels pixels(format, colours);
  const vexa_abi::Rect rect{7, 5, data[1] + 1, data[2] + 1};
  std::span<const uint8_t> payload(data + 3, size - 3);
  checking_frame frame(rect);
  try {
    if (data[0] & 0x10) {
      read_from_stream(encoding, (data[0] & 0x20) != 0, payload, rect, format, pixels, frame);
      return 0;
    }
    switch (encoding) {
      case 0: vskr::draw_raw(payload, rect, pixels, frame); break;
      case 1: {
        if (payload.size() < 4) return 0;
        const vexa_abi::Point from{payload[0] << 8 | payload[1], payload[2] << 8 | payload[3]};
        vskr::draw_copy_rect(rect, from, frame);
        break;
      }
      case 2:
        if (vskr::draw_zrle_tiles(payload, rect, pixels, frame) > payload.size()) std::abort();
        break;
      default: {
        if (payload.size() < 4) return 0;
        const auto rest = payload.subspan(4);
        const size_t header = std::min<size_t>(size_t(payload[0] << 8 | payload[1]), rest.size());
        const size_t tables = std::min<size_t>(size_t(payload[2] << 8 | payload[3]), rest.size() - header);
        jpeg.decode(rest.first(header), rest.subspan(header, tables), rest.subspan(header + tables), rect,
                    [&](const vexa_abi::Rect& band, const uint8_t* p, int stride) { frame.write(band, p, stride); });
      }
    }
  } catch (const vexa::exception&) {
  }
  return 0;
}
