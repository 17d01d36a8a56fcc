#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "platform_x11/x_types.h"
#include "vskr/sharing/desktop_driver.h"

// The monitors of the shared X screen, named "monitor:" and their index,
// which is how the peer chooses one. Index 0 is the primary monitor. The
// names are given anew on every refill, so a name stands for a place in the
// list, not for a particular monitor. Rectangles are in root-window
// coordinates (origin at the root's top-left corner, y down), the X
// server's one global space.

namespace vskr {

class x11_monitor_list {
public:
  struct entry {
    // The monitor's name atom.
    uint32_t id = 0;
    vexa_abi::Rect rect;
    std::string name;

    friend bool operator==(const entry&, const entry&) = default;
  };

  // Rebuilds the list from the server's monitors. Throws vexa::exception
  // (system error, function "fill", call "XRRGetMonitors") when the server
  // gives no list; the list is then empty.
  void fill(Display* display);

  // The bounding box of all entries; (0, 0, 0, 0) without any.
  vexa_abi::Rect bounds{0, 0, 0, 0};
  std::vector<entry> entries;
};

}  // namespace vskr

namespace vskr::x11 {

// The monitors of $DISPLAY, each with its rectangle relative to the
// bounding box of all of them, in index order. Throws vexa::exception when
// no display opens or the server gives no list. The hook list_monitors is
// meant to point here.
std::vector<monitor_info> list_x11_monitors();

}  // namespace vskr::x11
