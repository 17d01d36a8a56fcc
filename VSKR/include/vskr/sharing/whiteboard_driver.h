#pragma once

#include <cstdint>
#include <string>

#include "base/core/geometry.h"
#include "base/core/refc.h"

namespace vskr {

// The whiteboard pointer image: the file the platform loads it from.
class whiteboard_pointer : public vexa::refc_obj_class {
public:
  explicit whiteboard_pointer(std::string file) : file(std::move(file)) {}
  const std::string file;
};

// An overlay over the shared desktop on which lines and pointer marks are
// drawn for a while. The encoder calls it on its executor; the platform's
// timer and window calls are serialised with those by the platform.
class whiteboard_driver : public vexa::refc_obj_class {
public:
  virtual void reset() = 0;
  virtual void set_pointer(const vexa::refc_obj<whiteboard_pointer>& pointer) = 0;
  virtual void set_screen_rect(const vexa_abi::Rect& screen) = 0;
  virtual void set_mode(uint8_t bits) = 0;
  // Buttons in bits 0-3; bit 6 clears everything, bit 7 marks a pointer
  // gesture instead of drawing.
  virtual void pointer_event(uint8_t mask, const vexa_abi::Point& position) = 0;
  virtual void set_timeout(int32_t seconds) = 0;
  virtual void clear_at_end() = 0;
  virtual bool supported() = 0;
  virtual void request_redraw() = 0;
  // The time in seconds since the epoch.
  virtual int64_t now() = 0;
};

}  // namespace vskr
