#pragma once

#include <cstdint>

#include "base/core/geometry.h"
#include "common/plugin-host/image_frame_abi.h"
#include "vskr/codec/mem_buf.h"

// The remote pointer shape as the viewer keeps it. It is an image frame of
// its own so that the Raw reader, with its pixel translation, decodes a
// received shape straight into it.

namespace vskr {

class frame_pixels;
struct cursor_shape;

// The largest pointer shape a viewer takes, a side; a shape's buffers are
// allocated at its size.
inline constexpr int32_t k_max_cursor_side = 1024;

struct mouse_cursor_data {
  vexa_abi::Point hot_spot;
  // (-1, -1) until a shape arrives.
  int32_t width = -1;
  int32_t height = -1;
  // width x height 32-bit pixels 0xAARRGGBB.
  mem_buf pixels;
  // (width + 7) / 8 bytes a row, most significant bit first.
  mem_buf mask;
};

// Answers only version (1), write and size; every other frame operation
// does nothing. It lives inside its owner and is never counted.
class mouse_cursor final : public vexa_abi::image_frame_ifc, public mouse_cursor_data {
public:
  mouse_cursor() = default;
  mouse_cursor(const mouse_cursor&) = delete;
  mouse_cursor& operator=(const mouse_cursor&) = delete;
  ~mouse_cursor() override = default;

  // Refuses a shape wider or taller than k_max_cursor_side with
  // vexa::exception "cursor shape too large"; called before its payload is
  // buffered.
  static void check_size(uint32_t width, uint32_t height);

  // Takes a received shape: its hot spot and size, its pixels decoded from
  // the format in force, pixels whose mask bit is 0 made transparent. The
  // shape must hold the payload of a width x height cursor in that format
  // (as read_cursor reads it).
  void load(const vexa_abi::Point& hot_spot, int32_t width, int32_t height, const cursor_shape& shape,
            const frame_pixels& format);
  // Same size, hot spot, pixels and mask.
  bool same_shape(const mouse_cursor& other) const;
  void swap(mouse_cursor& other) noexcept;

  // Blends the whole shape over a width x height block of frame pixels:
  // each colour channel becomes (shape x alpha + block x (255 - alpha)) >> 8,
  // the block's alpha stays.
  void blend_over(uint8_t* block) const;

  int32_t add_ref() override { return 1; }
  int32_t release() override { return 1; }
  int32_t version() override { return 1; }
  void unregister() override {}
  void fill(const vexa_abi::Rect&, uint32_t) override {}
  void write(const vexa_abi::Rect& area, const uint8_t* source, int32_t source_stride) override;
  void copy_rect(const vexa_abi::Rect&, const vexa_abi::Point&) override {}
  void copy_from_frame(const vexa_abi::Rect&, image_frame_ifc*) override {}
  void present() override {}
  uint64_t size() override;
  void read(const vexa_abi::Rect&, uint8_t*, int32_t) override {}
  void set_flag(int32_t) override {}
  void set_cursor(const int32_t*, const vexa_abi::Point*, const uint8_t*) override {}
  void present_with(vexa_abi::image_frame_presented*) override {}
  void image_changed() override {}
  void destroy() override {}
};

}  // namespace vskr
