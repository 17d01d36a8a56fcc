#pragma once

// The fix flags of the video handler, read by every file of its
// implementation; all default off.

namespace talk::video_flags {

// "2019-12-12 QUORLUMVAR-5424 fix deadlock in talk video": the setters are
// posted, and the video system is taken at start instead of construction.
bool deadlock_fix();
// "2020-08-05 LIB-1125 fix memory retain counts on active and preferred
// devices": the guarded removal of a camera.
bool retain_fix();
// "2020-08-12 LIB-1127 handle device enumeration after initialization":
// the cameras present at start are listed.
bool enumerate_after_init();
// "2021-02-18 QUORLUMVAR-5685 talk plugin flip local video when other side
// is v3": old peers' pictures are mirrored too.
bool flip_for_v3();
// "2021-12-08 QUORLUMVAR-5906 talk plugin v4 android": no camera check.
bool android_v4();

}  // namespace talk::video_flags
