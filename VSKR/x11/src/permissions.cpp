#include "vskr_x11/permissions.h"

#include "base/errlog.h"
#include "base/fmt.h"
#include "platform_x11/permissions_probe.h"

namespace vskr::x11 {
namespace {

const vexa::errlog& log() {
  static const vexa::errlog channel("security");
  return channel;
}

const char* text_of(bool value) { return value ? "true" : "false"; }

}  // namespace

void check_permissions(bool& accessibility, bool& screen_recording, bool& full_disk_access) {
  const platform_x11::x_access access = platform_x11::probe_x_access();
  accessibility = access.inject;
  log().log_fmt_s("mouse: %1%", text_of(accessibility));
  screen_recording = access.capture;
  log().log_fmt_s("screen: %1%", text_of(screen_recording));
  full_disk_access = true;
}

bool screen_capture_allowed() {
  const bool allowed = platform_x11::probe_x_access().capture;
  log().log_fmt_s("screen: %1%", text_of(allowed));
  return allowed;
}

int permissions_to_code() {
  bool accessibility = false;
  bool screen = false;
  bool disk = false;
  check_permissions(accessibility, screen, disk);
  return k_permission_marker + (accessibility ? k_permission_accessibility : 0) +
         (screen ? k_permission_screen : 0) + (disk ? k_permission_disk : 0);
}

bool permissions_from_code(int code, bool& accessibility, bool& screen_recording, bool& full_disk_access) {
  const int rights = k_permission_accessibility | k_permission_screen | k_permission_disk;
  if ((code | rights) != (k_permission_marker | rights)) return false;
  accessibility = (code & k_permission_accessibility) != 0;
  screen_recording = (code & k_permission_screen) != 0;
  full_disk_access = (code & k_permission_disk) != 0;
  return true;
}

void request_permissions(bool accessibility, bool screen_recording, bool) {
  vexa::fmt line("no permission prompts on X11 (mouse: %1%, screen: %2%)");
  line.add(text_of(accessibility)).add(text_of(screen_recording));
  log().log(line.str());
}

}  // namespace vskr::x11
