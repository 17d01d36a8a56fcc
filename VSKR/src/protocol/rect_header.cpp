#include "vskr/protocol/rect_header.h"

#include "base/core/exception.h"
#include "vskr/protocol/vocabulary.h"

namespace vskr {
namespace {

uint32_t checked_u16(uint32_t value) {
  // A sender writes the low 16 bits of its values; more comes only from a
  // broken or hostile peer, and would reach the bounds arithmetic.
  if (value > 0xFFFF) throw vexa::exception("rectangle field out of range");
  return value;
}

}  // namespace

bool has_s16_position(int32_t encoding) {
  return encoding == encoding::cursor || encoding == encoding::cursor_pos || encoding == encoding::focus_rect;
}

rect_header read_rect_header(stream_in& in) {
  const vexa_abi::Rect rect = read_rect(in);
  rect_header header;
  header.x = static_cast<uint32_t>(rect.x);
  header.y = static_cast<uint32_t>(rect.y);
  header.width = checked_u16(static_cast<uint32_t>(rect.width));
  header.height = checked_u16(static_cast<uint32_t>(rect.height));
  header.encoding = static_cast<int32_t>(read_u32(in));
  if (!has_s16_position(header.encoding)) {
    checked_u16(header.x);
    checked_u16(header.y);
  }
  return header;
}

vexa_abi::Rect read_u16_rect(stream_in& in) {
  const vexa_abi::Rect rect = read_rect(in);
  for (const int32_t field : {rect.x, rect.y, rect.width, rect.height}) checked_u16(static_cast<uint32_t>(field));
  return rect;
}

int32_t s16_position(uint32_t field, bool compact) {
  if (!compact) return static_cast<int16_t>(static_cast<uint16_t>(field));
  const auto magnitude = static_cast<int32_t>(field >> 1);
  return (field & 1) != 0 ? -magnitude : magnitude;
}

uint32_t s16_field(int32_t position, bool compact) {
  if (!compact) return static_cast<uint16_t>(position);
  return position < 0 ? static_cast<uint32_t>(-position) * 2 + 1 : static_cast<uint32_t>(position) * 2;
}

void write_rect_header(stream_out& out, const rect_header& header) {
  write_rect(out, {static_cast<int32_t>(header.x), static_cast<int32_t>(header.y), static_cast<int32_t>(header.width),
                   static_cast<int32_t>(header.height)});
  write_u32(out, static_cast<uint32_t>(header.encoding));
}

void write_s16_rect_header(stream_out& out, int32_t x, int32_t y, uint32_t width, uint32_t height, int32_t encoding) {
  // The compact form of a negative position can need 17 bits, which the
  // U16 writer would cut, so the two fields go out as compact U32.
  if (out.compact) {
    write_u32(out, s16_field(x, true));
    write_u32(out, s16_field(y, true));
  } else {
    write_u16(out, static_cast<uint16_t>(s16_field(x, false)));
    write_u16(out, static_cast<uint16_t>(s16_field(y, false)));
  }
  write_u16(out, static_cast<uint16_t>(width));
  write_u16(out, static_cast<uint16_t>(height));
  write_u32(out, static_cast<uint32_t>(encoding));
}

bool rect_inside(const rect_header& header, int64_t desktop_width, int64_t desktop_height) {
  return int64_t{header.x} + header.width <= desktop_width && int64_t{header.y} + header.height <= desktop_height;
}

}  // namespace vskr
