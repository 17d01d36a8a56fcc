#include "vskr_x11/monitors_list.h"

#include "platform_x11/display.h"
#include "platform_x11/monitors_list.h"
#include "vskr/frames/region.h"

namespace vskr {

void x11_monitor_list::fill(Display* display) {
  entries.clear();
  bounds = vexa_abi::Rect{0, 0, 0, 0};
  const std::vector<platform_x11::monitor_area> areas = platform_x11::read_monitors(display);
  Region all;
  for (const platform_x11::monitor_area& area : areas) {
    entries.push_back({area.id, area.rect, "monitor:" + std::to_string(entries.size())});
    all.add_rect(area.rect);
  }
  bounds = all.extents();
}

}  // namespace vskr

namespace vskr::x11 {

std::vector<monitor_info> list_x11_monitors() {
  platform_x11::display connection;
  x11_monitor_list list;
  list.fill(connection.get());
  std::vector<monitor_info> out;
  for (const x11_monitor_list::entry& e : list.entries) {
    out.push_back({e.name, vexa_abi::Rect{e.rect.x - list.bounds.x, e.rect.y - list.bounds.y, e.rect.width,
                                          e.rect.height}});
  }
  return out;
}

}  // namespace vskr::x11
