#pragma once

#include <cstddef>
#include <cstdint>

#include "base/core/geometry.h"
#include "platform_x11/display.h"
#include "platform_x11/x_types.h"

// Reads pixels of the root window: through a shared-memory segment when the
// server has MIT-SHM and accepts it (no copy through the socket), else with
// XGetImage. Pixels come as 4 bytes each, blue, green, red and an unused
// byte, the layout of a 24-bit TrueColor visual at 32 bits per pixel on a
// little-endian client; other visuals are refused.

namespace platform_x11 {

class screen_reader {
public:
  // Throws vexa::exception (system error, function "screen_reader", call
  // "XGetVisualInfo") when the root's visual has another layout. use_shm
  // false reads with XGetImage even where MIT-SHM exists.
  screen_reader(display& connection, bool use_shm);
  ~screen_reader();
  screen_reader(const screen_reader&) = delete;
  screen_reader& operator=(const screen_reader&) = delete;

  // The root window's rectangle at the last screen configuration seen on
  // the connection (RandR's screen changes update it).
  vexa_abi::Rect screen() const;

  // Whether reads go through shared memory.
  bool shared() const { return address_ != nullptr; }

  // Copies area (root coordinates) into dst, whose row stride is
  // dst_stride, at dst's first byte. False, with dst partly written or not
  // at all, when the server refused (the area is no longer on the screen,
  // or the connection is lost).
  bool read(const vexa_abi::Rect& area, uint8_t* dst, int dst_stride);

private:
  bool attach(size_t bytes);
  void detach();
  bool read_shared(const vexa_abi::Rect& area, uint8_t* dst, int dst_stride);
  bool read_plain(const vexa_abi::Rect& area, uint8_t* dst, int dst_stride);

  display& connection_;
  // The root's Visual.
  void* visual_ = nullptr;
  int depth_ = 0;
  // The shared segment: the server's id for it, the system's, and where it
  // is mapped here.
  x_window segment_ = 0;
  int shm_id_ = -1;
  char* address_ = nullptr;
  size_t segment_bytes_ = 0;
};

}  // namespace platform_x11
