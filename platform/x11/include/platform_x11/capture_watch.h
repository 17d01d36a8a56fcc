#pragma once

#include <vector>

#include "base/core/geometry.h"
#include "platform_x11/display.h"
#include "platform_x11/x_types.h"

// What the X server tells one capture connection about its screen: the
// areas drawn (DAMAGE), a new screen configuration (RandR) and a new cursor
// (XFixes). Events are read without waiting, at the capture's own pace;
// the server keeps collecting damage in between.

namespace platform_x11 {

class screen_watch {
public:
  // Throws vexa::exception (system error, function "screen_watch", call
  // "XFixesQueryExtension") on a server without XFixes, which the cursor
  // needs. Collects no damage until set_damage.
  explicit screen_watch(display& connection);
  ~screen_watch();
  screen_watch(const screen_watch&) = delete;
  screen_watch& operator=(const screen_watch&) = delete;

  // Starts or stops collecting damage; on a server without DAMAGE none is
  // collected and the owner finds changes itself. Whether it now collects.
  bool set_damage(bool on);
  bool damage() const { return damage_ != 0; }

  struct events {
    bool screen_changed = false;
    bool cursor_changed = false;
  };
  // Reads every event queued on the connection; what they said since the
  // last call.
  events drain();

  // Appends the areas drawn since the last call (root coordinates) and
  // empties the server's record; appends nothing when no DAMAGE report came
  // in since.
  void take_damage(std::vector<vexa_abi::Rect>& out);

private:
  display& connection_;
  int damage_event_ = 0;
  int randr_event_ = 0;
  int fixes_event_ = 0;
  bool randr_ = false;
  bool has_damage_ = false;
  // The DAMAGE object and the XFixes region its areas are fetched into.
  x_window damage_ = 0;
  x_window parts_ = 0;
  bool damaged_ = false;
};

}  // namespace platform_x11
