#include "vskr/protocol/messages.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"

namespace vskr {
namespace {

const vexa::errlog g_log("vskr_protocol");

// Bit 0 of the flags byte of FramebufferUpdate and SetColourMapEntries.
constexpr uint8_t k_compact_bit = 0x01;

// A clear bit 0 switches compact integers off for the message; a set bit
// keeps what the caller allowed.
void apply_compact_flags(stream_in& in, bool compact_allowed) {
  const uint8_t flags = read_u8(in);
  in.compact = compact_allowed && (flags & k_compact_bit) != 0;
}

colour_map_message read_colour_map(stream_in& in, bool compact_allowed) {
  colour_map_message message;
  apply_compact_flags(in, compact_allowed);
  message.compact = in.compact;
  message.first = read_u16(in);
  const uint32_t count = read_u16(in);
  // No reserve from the count: the colours grow only as their bytes are
  // really there.
  for (uint32_t i = 0; i < count; ++i) {
    colour_map_colour colour;
    colour.red = read_u16(in);
    colour.green = read_u16(in);
    colour.blue = read_u16(in);
    message.colours.push_back(colour);
  }
  return message;
}

// The length is looked at first and read again with the text, so that a
// refused one never makes the caller wait for its bytes.
std::string read_capped_string(stream_in& in, uint32_t limit, const char* error) {
  const uint8_t* start = in.pos;
  if (read_plain_u32(in) > limit) throw vexa::exception(error);
  in.pos = start;
  return read_string(in);
}

// No sender puts more than 1,047,552 bytes of text into a cut text, which
// UTF-8 at most doubles, so a longer one is refused before it is buffered.
clipboard_record read_cut_text(stream_in& in, cut_text_kind kind) {
  clipboard_record record;
  record.kind = kind;
  record.flags = read_u8(in);
  skip(in, 2);
  record.text = read_capped_string(in, clipboard_inflate_limit, "clipboard text too large");
  return record;
}

void write_flags_byte(stream_out& out) { write_u8(out, out.compact ? k_compact_bit : 0); }

}  // namespace

std::string read_wire_string(stream_in& in) { return read_capped_string(in, wire_length_limit, "string too long"); }

server_message read_server_message(stream_in& in, bool compact_allowed) {
  const uint8_t type = read_u8(in);
  switch (static_cast<server_message_type>(type)) {
    case server_message_type::framebuffer_update: {
      update_header header;
      apply_compact_flags(in, compact_allowed);
      header.compact = in.compact;
      header.rect_count = read_u16(in);
      return header;
    }
    case server_message_type::set_colour_map_entries:
      return read_colour_map(in, compact_allowed);
    case server_message_type::bell:
      return bell_message{};
    case server_message_type::server_cut_text:
      return read_cut_text(in, cut_text_kind::server);
    case server_message_type::drag_and_drop: {
      skip(in, 2);
      // The one little-endian field of the protocol; the length counts
      // itself.
      const uint8_t low = read_u8(in);
      const uint16_t length = static_cast<uint16_t>(low | (read_u8(in) << 8));
      if (length > 2) skip(in, length - 2u);
      return skipped_message{server_message_type::drag_and_drop};
    }
    case server_message_type::console_buffer:
    case server_message_type::console_buffer_2:
      skip(in, 1 + 2 + 3 * 4);
      return skipped_message{static_cast<server_message_type>(type)};
  }
  g_log.log_fmt_i("unknown message %1%", type);
  throw vexa::exception("unknown message");
}

void write_update_header(stream_out& out, uint32_t rect_count) {
  write_u8(out, static_cast<uint8_t>(server_message_type::framebuffer_update));
  write_flags_byte(out);
  write_u16(out, rect_count);
}

void write_colour_map(stream_out& out, uint32_t first, const std::vector<colour_map_colour>& colours) {
  write_u8(out, static_cast<uint8_t>(server_message_type::set_colour_map_entries));
  write_flags_byte(out);
  write_u16(out, first);
  write_u16(out, static_cast<uint32_t>(colours.size()));
  for (const colour_map_colour& colour : colours) {
    write_u16(out, colour.red);
    write_u16(out, colour.green);
    write_u16(out, colour.blue);
  }
}

void write_cut_text(stream_out& out, const clipboard_record& record) {
  write_u8(out, record.kind == cut_text_kind::server ? static_cast<uint8_t>(server_message_type::server_cut_text)
                                              : static_cast<uint8_t>(client_message_type::client_cut_text));
  write_u8(out, record.flags);
  write_plain_u16(out, 0);
  write_string(out, record.text);
}

uint8_t request_flags::to_byte() const {
  return static_cast<uint8_t>((clipboard_inactive ? 0x80 : 0) | (not_focused ? 0x40 : 0) | (dual ? 0x20 : 0) |
                              ((quality & 7) << 2) | (full ? 0x02 : 0) | (incremental ? 0x01 : 0));
}

request_flags request_flags::from_byte(uint8_t byte) {
  request_flags flags;
  flags.incremental = (byte & 0x01) != 0;
  flags.full = (byte & 0x02) != 0;
  flags.quality = static_cast<uint8_t>((byte >> 2) & 7);
  flags.dual = (byte & 0x20) != 0;
  flags.not_focused = (byte & 0x40) != 0;
  flags.clipboard_inactive = (byte & 0x80) != 0;
  return flags;
}

client_message read_client_message(stream_in& in) {
  in.compact = false;
  const uint8_t type = read_u8(in);
  switch (static_cast<client_message_type>(type)) {
    case client_message_type::set_pixel_format: {
      skip(in, 3);
      return set_pixel_format_message{read_pixel_format(in)};
    }
    case client_message_type::set_encodings: {
      skip(in, 1);
      set_encodings_message message;
      const uint16_t count = read_plain_u16(in);
      in.need(count, 4);
      message.encodings.reserve(count);
      for (uint16_t i = 0; i < count; ++i) message.encodings.push_back(static_cast<int32_t>(read_plain_u32(in)));
      return message;
    }
    case client_message_type::framebuffer_update_request: {
      update_request request;
      request.flags = request_flags::from_byte(read_u8(in));
      request.x = read_plain_u16(in);
      request.y = read_plain_u16(in);
      request.width = read_plain_u16(in);
      request.height = read_plain_u16(in);
      return request;
    }
    case client_message_type::key_event: {
      key_event_message event;
      event.down = read_u8(in) != 0;
      event.method = read_plain_u16(in);
      event.key = read_plain_u32(in);
      return event;
    }
    case client_message_type::pointer_event: {
      pointer_event_message event;
      event.buttons = read_u8(in);
      event.x = read_plain_u16(in);
      event.y = read_plain_u16(in);
      return event;
    }
    case client_message_type::client_cut_text:
      return read_cut_text(in, cut_text_kind::client);
  }
  g_log.log_fmt_i("unsupported message type: %1%", type);
  throw vexa::exception("unsupported message type");
}

void write_set_pixel_format(stream_out& out, const pixel_format& format) {
  write_u8(out, static_cast<uint8_t>(client_message_type::set_pixel_format));
  write_u8(out, 0);
  write_plain_u16(out, 0);
  write_pixel_format(out, format);
}

void write_set_encodings(stream_out& out, const std::vector<int32_t>& encodings) {
  write_u8(out, static_cast<uint8_t>(client_message_type::set_encodings));
  write_u8(out, 0);
  write_plain_u16(out, static_cast<uint16_t>(encodings.size()));
  for (const int32_t encoding : encodings) write_plain_u32(out, static_cast<uint32_t>(encoding));
}

void write_update_request(stream_out& out, const update_request& request) {
  write_u8(out, static_cast<uint8_t>(client_message_type::framebuffer_update_request));
  write_u8(out, request.flags.to_byte());
  write_plain_u16(out, request.x);
  write_plain_u16(out, request.y);
  write_plain_u16(out, request.width);
  write_plain_u16(out, request.height);
}

void write_key_event(stream_out& out, const key_event_message& event) {
  write_u8(out, static_cast<uint8_t>(client_message_type::key_event));
  write_u8(out, event.down ? 1 : 0);
  write_plain_u16(out, event.method);
  write_plain_u32(out, event.key);
}

void write_pointer_event(stream_out& out, const pointer_event_message& event) {
  write_u8(out, static_cast<uint8_t>(client_message_type::pointer_event));
  write_u8(out, event.buttons);
  write_plain_u16(out, event.x);
  write_plain_u16(out, event.y);
}

}  // namespace vskr
