#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/geometry.h"

// A connection of a test's own to a test display, that draws on the root
// window and reads it back as any client would: what a capture must see.

typedef struct _XDisplay Display;

namespace x11_testing {

class x_client {
public:
  // Throws std::runtime_error when the display does not open.
  explicit x_client(const std::string& display_name);
  ~x_client();
  x_client(const x_client&) = delete;
  x_client& operator=(const x_client&) = delete;

  Display* get() const { return display_; }
  unsigned long root() const;

  // Fills r of the root window (over any windows) with the pixel value
  // colour, and waits until the server has drawn it.
  void fill(const vexa_abi::Rect& r, unsigned long colour);
  // The root's pixel values in r, rows top down, as XGetImage gives them.
  std::vector<uint32_t> image(const vexa_abi::Rect& r);
  // The pointer's position on the root window.
  vexa_abi::Point pointer();

private:
  Display* display_;
};

}  // namespace x11_testing
