#pragma once

// The rights the sharing side needs, packed into the stream proxy's exit
// code for its -check-permissions mode. On X11, "accessibility" is whether
// input can be injected into the display and "screen recording" whether
// the display can be captured. Nothing on Linux limits file access beyond
// file modes, so full disk access is always reported granted. Checks log
// under "security".

namespace vskr::x11 {

// Bit 3 (8) always, plus 16 for accessibility, 32 for screen recording and
// 64 for full disk access.
constexpr int k_permission_marker = 8;
constexpr int k_permission_accessibility = 16;
constexpr int k_permission_screen = 32;
constexpr int k_permission_disk = 64;

void check_permissions(bool& accessibility, bool& screen_recording, bool& full_disk_access);
bool screen_capture_allowed();
// check_permissions, packed.
int permissions_to_code();
// False, leaving the outputs alone, unless code is 8 with any of bits 4 to
// 6 (code | 0x70 == 0x78).
bool permissions_from_code(int code, bool& accessibility, bool& screen_recording, bool& full_disk_access);
// The -request-permissions mode. An X server has no prompt that grants
// these rights (they follow from how the client connects), so there is
// nothing to show; the request is logged.
void request_permissions(bool accessibility, bool screen_recording, bool full_disk_access);

}  // namespace vskr::x11
