#pragma once

#include <cstdint>
#include <map>

#include "base/core/geometry.h"

namespace vskr {

// Tells whether the local user of the shared computer is moving the
// pointer, so that remote control can give way to them. The platform driver
// feeds it the local pointer positions it sees; the encoder asks it, on the
// encoder's executor only, so it takes no lock.
class mouse_tracker {
public:
  mouse_tracker() = default;

  // Records a local pointer position seen at `now` (the millisecond tick,
  // cut to 32 bits). A sweep of more than 50 pixels (the diagonal of the
  // bounding box) within the last 250 ms counts as the user moving.
  void add_mouse(const vexa_abi::Point& position, uint32_t now);

  // True for 3000 ms after the last such sweep, on the relative clock; false
  // before the first one. The relative clock starts with the process, so a
  // tick of 0 would make the local user active for the first 3000 ms of the
  // stream process and turn away the viewer's first input.
  bool recently_moved() const;

private:
  struct sample {
    uint32_t time;
    vexa_abi::Point position;
  };

  // Keyed by arrival, so the oldest sample comes first even when the
  // 32-bit tick wraps.
  std::map<uint64_t, sample> samples_;
  uint64_t next_sequence_ = 0;
  uint32_t last_tick_ = 0;
  bool swept_ = false;
};

}  // namespace vskr
