#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/messages.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/vocabulary.h"

// The rectangles of a FramebufferUpdate that are no pixels: what follows
// their header, and what their header fields mean. Readers take the stream
// with the update's compact switch and throw vskr::incomplete until the
// whole payload is there.

namespace vskr {

// --- Monitor streams ---------------------------------------------------------

struct monitor_streams {
  std::vector<monitor_entry> entries;
  // Empty unless the names were asked for and the payload holds them.
  std::vector<std::string> names;

  friend bool operator==(const monitor_streams&, const monitor_streams&) = default;
};

// A U32 length, then that many bytes of a packet. with_names: the viewer
// takes the names that may follow the entries. Throws "monitor streams too
// long" for a length above wire_length_limit before waiting for the bytes,
// and the packet's own errors for a payload that does not parse.
monitor_streams read_monitor_streams(stream_in& in, bool with_names);
// with_names: the names go into the payload, the entries' first.
void write_monitor_streams(stream_out& out, const monitor_streams& streams, bool with_names);

// --- Cursor ------------------------------------------------------------------

struct cursor_shape {
  // bytes per pixel x width per row, height rows, in the pixel format in
  // force.
  std::string pixels;
  // (width + 7) / 8 bytes per row, height rows; the most significant bit is
  // the leftmost pixel, 1 shows it.
  std::string mask;

  // A cursor without one shown pixel leaves the previous shape in place.
  bool visible() const;

  friend bool operator==(const cursor_shape&, const cursor_shape&) = default;
};

// The cursor pixels and mask of a Cursor rectangle of header's size. Throws
// "cursor too large" when they would exceed wire_length_limit, before
// waiting for them.
cursor_shape read_cursor(stream_in& in, const rect_header& header, int bytes_per_pixel);
void write_cursor(stream_out& out, const cursor_shape& shape);

// --- BackBuffer --------------------------------------------------------------

struct back_buffer {
  uint32_t target = 0;
  uint32_t source = 0;
  // Areas to copy from the source buffer into the target.
  std::vector<vexa_abi::Rect> items;
  // Height 0: the update ends after this rectangle.
  bool ends_update = false;

  friend bool operator==(const back_buffer&, const back_buffer&) = default;
};

// Checks the buffer numbers first (log "unsupported backbuffer idx: %1%",
// error "unsupported backbuffer idx" for one other than 0 or 1), then reads
// header.width copy items, each x, y, width, height as U16; a field above
// 65535 is refused with "rectangle field out of range".
back_buffer read_back_buffer(stream_in& in, const rect_header& header);
// The header (target, source, item count, height 0 when it ends the
// update, else 1) and the items.
void write_back_buffer(stream_out& out, const back_buffer& buffer);

// --- AcceptEncodings ---------------------------------------------------------

// A U16 count, then that many U32 encoding numbers.
std::vector<int32_t> read_accept_encodings(stream_in& in);
void write_accept_encodings(stream_out& out, const std::vector<int32_t>& encodings);

// --- Header-only rectangles --------------------------------------------------

namespace update_option {
inline constexpr uint32_t reset_zrle = 0x02;
inline constexpr uint32_t black_screen = 0x0C;
inline constexpr uint32_t driver_changed = 0x10;
inline constexpr uint32_t zip_clipboard = 0x20;
}  // namespace update_option

enum class black_screen_change { none, off, on };

// UpdateOptions as the viewer acts on it.
struct update_options {
  bool reset_zrle = false;
  black_screen_change black_screen = black_screen_change::none;
  // The new capture driver kind, when the option says it changed and the
  // kind is one the viewer reports (1 to 8).
  std::optional<uint32_t> driver_kind;
  bool zip_clipboard = false;

  friend bool operator==(const update_options&, const update_options&) = default;
};
update_options decode_update_options(const rect_header& header);

// UnicodeKeys: what the sharing side accepts.
struct unicode_keys {
  bool keys = false;
  bool clipboard = false;
  // Bit 0 the AltGr fix, bit 1 Asian keyboards.
  uint32_t keyboard_flags = 0;

  friend bool operator==(const unicode_keys&, const unicode_keys&) = default;
};
unicode_keys decode_unicode_keys(const rect_header& header);

}  // namespace vskr
