#pragma once

#include <cstdint>

#include "vskr/codec/stream.h"

namespace vskr {

// The header of one rectangle of a FramebufferUpdate, as read: U16 fields
// and a U32 encoding, compact when the update is. x and y of FocusRect,
// Cursor and CursorPos carry signed positions (see s16_position).
struct rect_header {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t encoding = 0;

  friend bool operator==(const rect_header&, const rect_header&) = default;
};

// Whether x and y of this encoding's header are signed positions.
bool has_s16_position(int32_t encoding);

// Reads a header with the stream's compact switch. A field above 65535
// (possible only in compact form) is refused with vexa::exception
// "rectangle field out of range", except x and y where has_s16_position.
// Throws vskr::incomplete while bytes are missing.
rect_header read_rect_header(stream_in& in);

// x, y, width and height as U16 each, refused like the header's fields
// above 65535: the copy items of a BackBuffer rectangle.
vexa_abi::Rect read_u16_rect(stream_in& in);

// The signed position that a sharing side wrote into an S16 field: the
// 16-bit two's complement in plain form; in compact form the magnitude
// shifted left by one with the sign in bit 0.
int32_t s16_position(uint32_t field, bool compact);
// The field value that carries `position` (-32768 to 32767).
uint32_t s16_field(int32_t position, bool compact);

void write_rect_header(stream_out& out, const rect_header& header);
// A FocusRect, Cursor or CursorPos header with signed x and y.
void write_s16_rect_header(stream_out& out, int32_t x, int32_t y, uint32_t width, uint32_t height, int32_t encoding);

// Whether the rectangle lies inside a desktop of the given size; sums in
// 64 bits, so no field value can wrap past the check.
bool rect_inside(const rect_header& header, int64_t desktop_width, int64_t desktop_height);

}  // namespace vskr
