#pragma once

#include <cstdint>

#include "base/core/geometry.h"
#include "base/core/refc.h"

// The frame that a plug-in draws into and the host's GUI shows by name. The
// host allocates it (the named interface "frame_alloc_api"), the plug-in
// fills it on its own threads and presents it. Every pixel is 4 bytes in
// memory order blue, green, red, fourth byte (the 32-bit little-endian word
// 0xAARRGGBB). The interfaces cross module boundaries, so the order of the
// virtual operations is the binary contract.

namespace vexa_abi {

// Told once a view has taken a present. The implementing side also
// completes when its last reference goes without a call of presented, so a
// present that no view signals still completes.
class image_frame_presented : public refc_obj_class {
public:
  virtual void presented() = 0;

protected:
  virtual ~image_frame_presented() = default;
};

class image_frame_ifc {
public:
  static constexpr int32_t k_version = 6;

  // Both answer the count after the change; at zero release calls destroy.
  virtual int32_t add_ref() = 0;
  virtual int32_t release() = 0;
  virtual int32_t version() = 0;
  // Takes the frame's name off the host's list; the views watching the name
  // drop their image. The plug-in's own reference stays valid.
  virtual void unregister() = 0;
  // Every pixel of area, clipped to the frame, becomes colour unchanged.
  virtual void fill(const Rect& area, uint32_t colour) = 0;
  // Copies area's rows (width x 4 bytes each) from source, whose first byte
  // is area's top-left pixel; the part outside the frame is skipped and the
  // source offset by the same clipping.
  virtual void write(const Rect& area, const uint8_t* source, int32_t source_stride) = 0;
  // Moves the block of area's size whose top-left corner is from onto area,
  // as a CopyRect does; overlapping blocks stay intact.
  virtual void copy_rect(const Rect& area, const Point& from) = 0;
  // Copies area from other at the same position; nothing happens unless
  // other is a frame of the same host with the same size.
  virtual void copy_from_frame(const Rect& area, image_frame_ifc* other) = 0;
  // present_with(nullptr).
  virtual void present() = 0;
  // Width in the low 32 bits, height in the high 32 bits.
  virtual uint64_t size() = 0;
  // Copies area, clipped to the frame, into destination, whose first byte
  // receives area's top-left pixel; each clipped part lands at its offset
  // from area's corner.
  virtual void read(const Rect& area, uint8_t* destination, int32_t destination_stride) = 0;
  // Stored with the image (zero is false); the views do not act on it.
  virtual void set_flag(int32_t on) = 0;
  // A cursor image of size {width, height}, packed rows of width x 4 bytes;
  // ignored above 128 x 128.
  virtual void set_cursor(const int32_t* size, const Point* hot_spot, const uint8_t* pixels) = 0;
  // Hands the strips changed since the last present to the views; each view
  // signals presented (or its reference ends) once it has taken them.
  virtual void present_with(image_frame_presented* completion) = 0;
  // Tells the views that the input method's state changed.
  virtual void image_changed() = 0;
  // Runs the destructor and frees the object; release calls it at zero.
  virtual void destroy() = 0;

protected:
  virtual ~image_frame_ifc() = default;
};

// The width and height packed by image_frame_ifc::size.
inline int32_t frame_width(uint64_t packed) { return static_cast<int32_t>(static_cast<uint32_t>(packed)); }
inline int32_t frame_height(uint64_t packed) { return static_cast<int32_t>(static_cast<uint32_t>(packed >> 32)); }

}  // namespace vexa_abi
