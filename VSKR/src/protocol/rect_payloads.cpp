#include "vskr/protocol/rect_payloads.h"

#include <algorithm>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"

namespace vskr {
namespace {

const vexa::errlog g_log("vskr_protocol");

template <class T>
T pop_value(netbuf& packet) {
  T value{};
  vexa_packet<T>::pop(packet, value);
  return value;
}

// The viewer reports these capture driver kinds; 0 (automatic) and
// unknown ones it ignores.
constexpr uint32_t k_last_driver_kind = 8;

}  // namespace

monitor_streams read_monitor_streams(stream_in& in, bool with_names) {
  const uint32_t length = read_u32(in);
  if (length > wire_length_limit) throw vexa::exception("monitor streams too long");
  in.need(length);
  netbuf packet;
  packet.append(reinterpret_cast<const char*>(in.pos), static_cast<int>(length));
  in.pos += length;

  monitor_streams streams;
  // No reservation by a count: each entry must be in the packet to be
  // added, and a pop past its start throws.
  const unsigned int count = pop_value<unsigned int>(packet);
  for (unsigned int i = 0; i < count; ++i) monitor_entry_pop(packet, streams.entries.emplace_back());
  if (with_names && !packet.empty()) {
    const unsigned int names = pop_value<unsigned int>(packet);
    for (unsigned int i = 0; i < names; ++i) streams.names.push_back(pop_value<std::string>(packet));
  }
  return streams;
}

void write_monitor_streams(stream_out& out, const monitor_streams& streams, bool with_names) {
  netbuf packet;
  if (with_names) {
    for (auto name = streams.names.rbegin(); name != streams.names.rend(); ++name)
      vexa_packet<std::string>::push(packet, *name);
    vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(streams.names.size()));
  }
  for (auto entry = streams.entries.rbegin(); entry != streams.entries.rend(); ++entry)
    monitor_entry_push(packet, *entry);
  vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(streams.entries.size()));
  write_u32(out, static_cast<uint32_t>(packet.size()));
  write_netbuf(out, packet);
}

bool cursor_shape::visible() const {
  return std::any_of(mask.begin(), mask.end(), [](char byte) { return byte != 0; });
}

cursor_shape read_cursor(stream_in& in, const rect_header& header, int bytes_per_pixel) {
  // Header fields are at most 65535, so the sizes hold in 64 bits.
  const uint64_t pixel_bytes = uint64_t{header.width} * header.height * static_cast<uint64_t>(bytes_per_pixel);
  const uint64_t mask_bytes = (uint64_t{header.width} + 7) / 8 * header.height;
  if (pixel_bytes + mask_bytes > wire_length_limit) throw vexa::exception("cursor too large");
  in.need(static_cast<size_t>(pixel_bytes + mask_bytes));
  cursor_shape shape;
  shape.pixels.assign(reinterpret_cast<const char*>(in.pos), static_cast<size_t>(pixel_bytes));
  in.pos += pixel_bytes;
  shape.mask.assign(reinterpret_cast<const char*>(in.pos), static_cast<size_t>(mask_bytes));
  in.pos += mask_bytes;
  return shape;
}

void write_cursor(stream_out& out, const cursor_shape& shape) {
  out.put(shape.pixels.data(), shape.pixels.size());
  out.put(shape.mask.data(), shape.mask.size());
}

back_buffer read_back_buffer(stream_in& in, const rect_header& header) {
  for (const uint32_t index : {header.x, header.y}) {
    if (index > 1) {
      g_log.log_fmt_i("unsupported backbuffer idx: %1%", static_cast<int>(index));
      throw vexa::exception("unsupported backbuffer idx");
    }
  }
  back_buffer buffer;
  buffer.target = header.x;
  buffer.source = header.y;
  buffer.ends_update = header.height == 0;
  for (uint32_t i = 0; i < header.width; ++i) buffer.items.push_back(read_u16_rect(in));
  return buffer;
}

void write_back_buffer(stream_out& out, const back_buffer& buffer) {
  write_rect_header(out, {buffer.target, buffer.source, static_cast<uint32_t>(buffer.items.size()),
                          buffer.ends_update ? 0u : 1u, encoding::back_buffer});
  for (const vexa_abi::Rect& item : buffer.items) write_rect(out, item);
}

std::vector<int32_t> read_accept_encodings(stream_in& in) {
  const uint32_t count = read_u16(in);
  std::vector<int32_t> encodings;
  for (uint32_t i = 0; i < count; ++i) encodings.push_back(static_cast<int32_t>(read_u32(in)));
  return encodings;
}

void write_accept_encodings(stream_out& out, const std::vector<int32_t>& encodings) {
  write_u16(out, static_cast<uint16_t>(encodings.size()));
  for (const int32_t encoding : encodings) write_u32(out, static_cast<uint32_t>(encoding));
}

update_options decode_update_options(const rect_header& header) {
  update_options options;
  options.reset_zrle = (header.x & update_option::reset_zrle) != 0;
  switch ((header.x & update_option::black_screen) >> 2) {
    case 0:
      options.black_screen = black_screen_change::none;
      break;
    case 2:
      options.black_screen = black_screen_change::off;
      break;
    default:
      options.black_screen = black_screen_change::on;
      break;
  }
  if ((header.x & update_option::driver_changed) != 0 && header.height >= 1 && header.height <= k_last_driver_kind)
    options.driver_kind = header.height;
  options.zip_clipboard = (header.x & update_option::zip_clipboard) != 0;
  return options;
}

unicode_keys decode_unicode_keys(const rect_header& header) {
  return {(header.x & 1) != 0, (header.y & 1) != 0, header.width};
}

}  // namespace vskr
