#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSizeF>

#include <optional>
#include <string>
#include <vector>

// Where a window whose page keeps its geometry reappears: the stored
// geometry when it is still on a screen, else the screen under the mouse
// cursor, so that a window never comes back off screen or larger than the
// screen it lands on. Pure: the caller reads the screens and applies the
// answer.
namespace lumvar_qml {

struct placement_screen {
  QRect available;  // the screen's available geometry
  double device_pixel_ratio = 1;
};

struct placement_request {
  // The virtual siblings of the window's screen (all screens of its
  // desktop); empty when the window has no screen.
  std::vector<placement_screen> siblings;
  QPoint cursor;
  QSizeF item_size;
  QRect stored;  // windowGeometry
  bool maximized = false;
  // The style's title bar height in device-independent pixels, 0 without
  // a style.
  int title_bar_height = 0;
  bool fix_visible = false;  // "2020-11-09 QUORLUMVAR-5581 fix window not being visible on resolution change"
  bool fix_screen = false;   // "2021-09-24 QUORLUMVAR-5864 set screen that window will be restored to"
};

struct placement {
  std::optional<size_t> screen;  // the sibling to put the window on
  std::optional<QPoint> position;
  std::optional<QSize> item_size;  // the item's new size
  bool maximize = false;
  std::vector<std::string> log;  // lines for the "QuorWindow" channel
};

placement place_window(const placement_request& request);

}  // namespace lumvar_qml
