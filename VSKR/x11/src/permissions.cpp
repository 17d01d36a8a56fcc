#include "vskr_x11/permissions.h"

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "platform_x11/permissions_probe.h"

namespace vskr::x11 {
namespace {

const vexa::errlog& log() {
  static const vexa::errlog channel("security");
  return channel;
}

// Bools in log lines as the runtime's formatter writes them: 1 or 0.
void log_flag(const char* text, bool value) {
  vexa::fmt line(text);
  log().log(vexa::fmt_add_bool(line, value).str());
}

}  // namespace

void check_permissions(bool& accessibility, bool& screen_recording, bool& full_disk_access) {
  const platform_x11::x_access access = platform_x11::probe_x_access();
  accessibility = access.inject;
  log_flag("mouse: %1%", accessibility);
  screen_recording = access.capture;
  log_flag("screen: %1%", screen_recording);
  full_disk_access = true;
}

bool screen_capture_allowed() {
  const bool allowed = platform_x11::probe_x_access().capture;
  log_flag("screen: %1%", allowed);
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
  vexa::fmt_add_bool(vexa::fmt_add_bool(line, accessibility), screen_recording);
  log().log(line.str());
}

}  // namespace vskr::x11
