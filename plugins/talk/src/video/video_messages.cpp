/*
 * Packs the peer messages into netbuf packets and reads them back. A packet works as a stack, the
 * field pushed last being popped first, so writers push fields in the reverse of the reading order
 * and the message name at the very end. read_video_message pops the name, picks the type by it and
 * then pops that type's fields. Counts are pushed after what they count, so the reader meets them
 * first and can hold them against a cap.
 */
#include "talk/video_messages.h"

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"

namespace talk {

namespace {

constexpr char k_parse_error[] = "error parsing packet";

std::string pop_text(netbuf& packet) {
  std::string text;
  vexa_packet<std::string>::pop(packet, text);
  return text;
}

size_t pop_count(netbuf& packet, size_t cap, const char* what) {
  unsigned long long count = 0;
  vexa_packet<unsigned long long>::pop(packet, count);
  // Checked before the cast and before anything is reserved: where size_t has 32 bits, a count of
  // 4294967297 would otherwise turn into 1. A count equal to the cap passes.
  if (count > cap) throw vexa::exception(std::string("too many ") + what + " in packet");
  return static_cast<size_t>(count);
}

// The fields come by value, so a message without fields can pass {} and end up as its name alone.
netbuf named(netbuf fields, const char* name) {
  vexa_packet<std::string>::push(fields, name);
  return fields;
}

netbuf with_codec(const std::string& codec_format, const std::string& codec_name, const char* name) {
  netbuf fields;
  vexa_packet<std::string>::push(fields, codec_format);
  vexa_packet<std::string>::push(fields, codec_name);
  return named(fields, name);
}

template <class M>
M read_codec(netbuf& rest) {
  M message;
  message.codec_name = pop_text(rest);
  message.codec_format = pop_text(rest);
  return message;
}

// A message's fields are all of it: bytes before the first one mean
// another layout, not an older peer.
void expect_end(const netbuf& rest) {
  if (!rest.empty()) throw vexa::exception(k_parse_error);
}

}  // namespace

// A row {a: 1, b: 2} is pushed as a, 1, b, 2 and then the count 2; pop_format_row meets 2, 2, b,
// 1, a.
void push_format_row(netbuf& packet, const video_codec_row& row) {
  for (const auto& [key, value] : row) {
    vexa_packet<std::string>::push(packet, key);
    vexa_packet<std::string>::push(packet, value);
  }
  vexa_packet<unsigned long long>::push(packet, row.size());
}

video_codec_row pop_format_row(netbuf& packet) {
  const size_t count = pop_count(packet, k_max_row_keys, "row keys");
  video_codec_row row;
  for (size_t i = 0; i < count; ++i) {
    // Two statements fix the order, value before key; as arguments of one call the pops could run
    // either way round.
    std::string value = pop_text(packet);
    std::string key = pop_text(packet);
    // A key twice is no map: the sender wrote something else.
    if (!row.emplace(std::move(key), std::move(value)).second) throw vexa::exception(k_parse_error);
  }
  return row;
}

void push_format_list(netbuf& packet, const video_format_list& formats) {
  // Pushed from the last row to the first, so that they are popped in their own order; the
  // negotiation falls back on the first usable row, so the order matters.
  for (auto row = formats.rbegin(); row != formats.rend(); ++row) push_format_row(packet, *row);
  vexa_packet<unsigned long long>::push(packet, formats.size());
}

video_format_list pop_format_list(netbuf& packet) {
  const size_t count = pop_count(packet, k_max_format_rows, "format rows");
  video_format_list formats;
  // count has passed the cap, so a peer cannot make this reserve more than k_max_format_rows rows.
  formats.reserve(count);
  for (size_t i = 0; i < count; ++i) formats.push_back(pop_format_row(packet));
  return formats;
}

netbuf write_message(const my_formats_message& message) {
  netbuf fields;
  push_format_list(fields, message.formats);
  return named(fields, message.name);
}

netbuf write_message(const your_formats_message& message) {
  netbuf fields;
  push_format_list(fields, message.formats);
  return named(fields, message.name);
}

netbuf write_message(const set_playback_codec_message& message) {
  return with_codec(message.codec_format, message.codec_name, message.name);
}

netbuf write_message(const set_recording_codec_message& message) {
  return with_codec(message.codec_format, message.codec_name, message.name);
}

netbuf write_message(const player_start_message& message) { return named({}, message.name); }

netbuf write_message(const player_stop_message& message) { return named({}, message.name); }

netbuf write_message(const encoder_start_message& message) {
  netbuf fields;
  push_format_row(fields, message.row);
  return named(fields, message.name);
}

netbuf write_message(const encoder_restart_message& message) {
  netbuf fields;
  // An unset auto_start is left out altogether, and the reader tells that from the packet being
  // empty after the name.
  if (message.auto_start) vexa_packet<std::string>::push(fields, *message.auto_start);
  return named(fields, message.name);
}

netbuf write_message(const encoder_stop_message& message) { return named({}, message.name); }

netbuf write_message(const video_frame_message& message) {
  netbuf fields;
  vexa_packet<netbuf>::push(fields, message.frame);
  return named(fields, message.name);
}

video_message read_video_message(const netbuf& received) {
  // The pops eat into this copy; received stays whole for the caller.
  netbuf rest = received;
  const std::string name = pop_text(rest);
  video_message message;
  if (name == my_formats_message::name) {
    message = my_formats_message{pop_format_list(rest)};
  } else if (name == your_formats_message::name) {
    message = your_formats_message{pop_format_list(rest)};
  } else if (name == set_playback_codec_message::name) {
    message = read_codec<set_playback_codec_message>(rest);
  } else if (name == set_recording_codec_message::name) {
    message = read_codec<set_recording_codec_message>(rest);
  } else if (name == player_start_message::name) {
    message = player_start_message{};
  } else if (name == player_stop_message::name) {
    message = player_stop_message{};
  } else if (name == encoder_start_message::name) {
    message = encoder_start_message{pop_format_row(rest)};
  } else if (name == encoder_restart_message::name) {
    encoder_restart_message restart;
    if (!rest.empty()) restart.auto_start = pop_text(rest);
    message = restart;
  } else if (name == encoder_stop_message::name) {
    message = encoder_stop_message{};
  } else if (name == video_frame_message::name) {
    video_frame_message frame;
    vexa_packet<netbuf>::pop(rest, frame.frame);
    message = frame;
  } else {
    // Returned ahead of expect_end, since the fields of an unknown message have no known layout
    // and stay unread.
    return unknown_video_message{name};
  }
  expect_end(rest);
  return message;
}

netbuf recording_options_message(const video_codec_row& row, Side side) {
  netbuf options;
  push_format_row(options, row);
  // These labels go on top of the row: a reader meets the side name, "video", "opts" and then the
  // row.
  vexa_packet<std::string>::push(options, "opts");
  vexa_packet<std::string>::push(options, "video");
  vexa_packet<std::string>::push(options, side_name(side));
  return options;
}

}  // namespace talk
