#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/core/geometry.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "vskr/codec/jpeg_codec.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/translator.h"
#include "vskr/codec/zlib_stream.h"
#include "vskr/codec/zrle_encoder.h"
#include "vskr/frames/change_tracker.h"
#include "vskr/sharing/stats_total.h"

// The sharing side's rectangle writers: ZRLE rectangles through the
// encoder's one deflate stream, and JPG rectangles when the viewer prefers
// them, unless the rectangle's tile data is small beside the JPEG. They run
// on the encoder's executor and write into the encoder's output stream.

namespace vskr {

// What one update hands to every rectangle it writes.
struct rect_context {
  // The frame (or a caller's buffer) and its translator to the client
  // format.
  zrle_source source;
  // 0: every rectangle may take 4 MiB of tile data; above 0: the update
  // may take this many bytes in all, then each rectangle one row of tiles.
  int32_t byte_limit = 0;
  // Bits 5 and 2-4 of the viewer's last update request.
  bool lossless = false;
  uint32_t jpeg_level = 0;
  // Where the rectangles went, for the change tracker.
  update_record update;
};

class rect_encoder {
public:
  // The rectangles are written to out, which outlives the encoder.
  explicit rect_encoder(stream_out& out);
  ~rect_encoder();
  rect_encoder(const rect_encoder&) = delete;
  rect_encoder& operator=(const rect_encoder&) = delete;

  // The formats in force: the viewer's, and that of the grabbed frame.
  pixel_format client_format;
  pixel_format desktop_format;
  // out.written() when the current update began.
  uint64_t update_start = 0;
  // Rectangles written since the caller last set it to 0, so that the
  // update's announced count can be held to what was written.
  uint32_t rects_written = 0;

  struct statistics {
    stats_total zrle_pixels;
    stats_total tile_ms;
    stats_total tile_bytes;
    stats_total deflate_ms;
    stats_total deflated_bytes;
    stats_total jpeg_ms;
    stats_total jpeg_pixels;
  };
  const statistics& stats() const { return stats_; }

  // The ZRLE tile data of rect; see zrle_encode_tiles (rect may be cut).
  bool zrle_encode(const rect_context& context, vexa_abi::Rect& rect, netbuf& tiles,
                   size_t give_up_above = SIZE_MAX);
  // Deflates the tile data and writes the rectangle (an empty Raw header
  // when the deflated data is empty); start is when coding began.
  void write_zrle_rect(rect_context& context, const vexa_abi::Rect& rect, int64_t start, const netbuf& tiles);

  // Encoding 19 goes to write_jpeg_rect, anything else to
  // encode_zrle_rect. False when the update must not go on with further
  // rectangles.
  bool encode_rect(rect_context& context, const vexa_abi::Rect& rect, int32_t preferred);
  // ZRLE of rect, the header at position when given.
  bool encode_zrle_rect(rect_context& context, vexa_abi::Rect rect, std::optional<vexa_abi::Point> position = {});
  // ZRLE of a caller's 32-bit buffer of rect's size (the rendered cursor)
  // at rect's position; the context is as it was afterwards.
  bool encode_buffer_rect(rect_context& context, const translator& translate, const uint8_t* buffer,
                          const vexa_abi::Rect& rect);
  // JPG of rect at the context's level, or ZRLE when the level, a format
  // or the rectangle's tile data say so.
  bool write_jpeg_rect(rect_context& context, const vexa_abi::Rect& rect);
  // Writes rect as ZRLE when its tile data is at most twice limit.
  bool try_zrle(rect_context& context, const vexa_abi::Rect& rect, int64_t limit);

  // The next ZRLE rectangle starts a new zlib stream.
  void clear_encoders();

private:
  stream_out& out_;
  vexa::refc_obj<stream_compress> deflate_;
  std::unique_ptr<jpeg_encoder> jpeg_;
  // vertical << 16 | horizontal << 8 | quality of the last JPEG tables.
  int64_t jpeg_key_ = -1;
  bool standard_tables_sent_ = false;
  statistics stats_;
};

}  // namespace vskr
