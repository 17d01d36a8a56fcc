#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "vskr/codec/pixel_format.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/clipboard.h"

namespace vskr {

// The most bytes a length field of the protocol may announce (a cut text,
// the desktop name, a monitor-streams payload). The sending side never
// needs more, and the receiving side would otherwise hold whatever a peer
// claims until it has arrived.
inline constexpr uint32_t wire_length_limit = 16 << 20;

// Message types, the first byte of every message after the handshake.
enum class server_message_type : uint8_t {
  framebuffer_update = 0,
  set_colour_map_entries = 1,
  bell = 2,
  server_cut_text = 3,
  drag_and_drop = 12,
  console_buffer = 15,
  console_buffer_2 = 16,
};

enum class client_message_type : uint8_t {
  set_pixel_format = 0,
  set_encodings = 2,
  framebuffer_update_request = 3,
  key_event = 4,
  pointer_event = 5,
  client_cut_text = 6,
};

// --- Sharing side to viewer -------------------------------------------------

// The head of a FramebufferUpdate; its rectangles follow one by one.
struct update_header {
  // Its U16, U32 and S16 fields are compact integers.
  bool compact = false;
  uint32_t rect_count = 0;

  friend bool operator==(const update_header&, const update_header&) = default;
};

struct colour_map_colour {
  uint32_t red = 0;
  uint32_t green = 0;
  uint32_t blue = 0;

  friend bool operator==(const colour_map_colour&, const colour_map_colour&) = default;
};

struct colour_map_message {
  bool compact = false;
  uint32_t first = 0;
  std::vector<colour_map_colour> colours;

  friend bool operator==(const colour_map_message&, const colour_map_message&) = default;
};

struct bell_message {
  friend bool operator==(const bell_message&, const bell_message&) = default;
};

// A message that the viewer reads whole and drops: drag and drop, console
// buffer.
struct skipped_message {
  server_message_type type = server_message_type::drag_and_drop;

  friend bool operator==(const skipped_message&, const skipped_message&) = default;
};

using server_message = std::variant<update_header, colour_map_message, bell_message, clipboard_record, skipped_message>;

// Reads one whole message of the sharing side, its type byte included.
// compact_allowed: version 3.9 was agreed, so a FramebufferUpdate or
// SetColourMapEntries whose flags byte has bit 0 set uses compact integers.
// Throws vskr::incomplete while bytes are missing, vexa::exception
// "unknown message" for a type the viewer does not know and "clipboard
// text too large" for a cut text above clipboard_inflate_limit, before
// waiting for its bytes. The stream's compact switch
// is left as the message's flags chose it.
server_message read_server_message(stream_in& in, bool compact_allowed);

// Writers of the sharing side. The update header and colour map use the
// stream's compact switch and put it into bit 0 of their flags byte.
void write_update_header(stream_out& out, uint32_t rect_count);
void write_colour_map(stream_out& out, uint32_t first, const std::vector<colour_map_colour>& colours);
// ServerCutText or ClientCutText, by the record's kind.
void write_cut_text(stream_out& out, const clipboard_record& record);

// --- Viewer to sharing side -------------------------------------------------

struct set_pixel_format_message {
  pixel_format format;

  friend bool operator==(const set_pixel_format_message& a, const set_pixel_format_message& b) {
    return pixel_format_equal(a.format, b.format);
  }
};

struct set_encodings_message {
  std::vector<int32_t> encodings;

  friend bool operator==(const set_encodings_message&, const set_encodings_message&) = default;
};

// The flags byte of a FramebufferUpdateRequest.
struct request_flags {
  bool incremental = false;         // bit 0: only changes since the last update
  bool full = false;                // bit 1: the whole rectangle even when incremental
  uint8_t quality = 0;              // bits 2-4: JPEG quality level 0-7
  bool dual = false;                // bit 5: JPEG dual (lossy) mode
  bool not_focused = false;         // bit 6: the viewer does not have the focus
  bool clipboard_inactive = false;  // bit 7: the viewer's clipboard exchange is off

  uint8_t to_byte() const;
  static request_flags from_byte(uint8_t byte);

  friend bool operator==(const request_flags&, const request_flags&) = default;
};

struct update_request {
  request_flags flags;
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;

  friend bool operator==(const update_request&, const update_request&) = default;
};

// Key methods of a KeyEvent.
inline constexpr uint16_t key_method_keysym = 0;
inline constexpr uint16_t key_method_unicode = 1;

struct key_event_message {
  bool down = false;
  uint16_t method = key_method_keysym;
  uint32_t key = 0;

  friend bool operator==(const key_event_message&, const key_event_message&) = default;
};

struct pointer_event_message {
  // Bits 0-4 buttons and wheel; 0x20 and 0x40 mark whiteboard events.
  uint8_t buttons = 0;
  uint16_t x = 0;
  uint16_t y = 0;

  friend bool operator==(const pointer_event_message&, const pointer_event_message&) = default;
};

using client_message = std::variant<set_pixel_format_message, set_encodings_message, update_request, key_event_message,
                                    pointer_event_message, clipboard_record>;

// Reads one whole message of the viewer, its type byte included; every
// field is plain. Throws vskr::incomplete while bytes are missing,
// vexa::exception "unsupported message type" for types 1 and 7 and above
// and "clipboard text too large" for a cut text above
// clipboard_inflate_limit, before waiting for its bytes.
client_message read_client_message(stream_in& in);

void write_set_pixel_format(stream_out& out, const pixel_format& format);
void write_set_encodings(stream_out& out, const std::vector<int32_t>& encodings);
void write_update_request(stream_out& out, const update_request& request);
void write_key_event(stream_out& out, const key_event_message& event);
void write_pointer_event(stream_out& out, const pointer_event_message& event);

// A string field (see read_string) whose length is refused with "string
// too long" above wire_length_limit, before waiting for the bytes.
std::string read_wire_string(stream_in& in);

}  // namespace vskr
