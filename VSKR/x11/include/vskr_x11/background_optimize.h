#pragma once

#include <string>

// Plain desktop backgrounds while sharing. On X11 all screens share one
// root window, so there is one background to replace: it becomes a plain
// dark grey, and what it was is saved in the user's configuration store
// ("/quorlumvar/desktop/optimize/backgrounds", a string list, and
// "/quorlumvar/desktop/optimize/active") so that a later session can put it
// back after a process ended without restoring. Several sharing processes
// of one user may run at once: a count file in the user's private runtime
// folder lets only the first replace the background and only the last put
// it back.
//
// A saved entry is "pixmap:" and the hexadecimal id of the root's pixmap
// as _XROOTPMAP_ID names it, or empty for the server's default background.

namespace vskr::x11 {

// Removes the background (restore false) or puts it back (true); the
// function that install_drivers sets as the engine's optimize_backgrounds
// hook. X failures are logged under "mac_optimize" and skipped; a count
// file that cannot be written throws vexa::exception.
void optimize_desktop_backgrounds(bool restore);

// The count of this user's sharing sessions that hold the backgrounds; 0
// when the count file is missing or cannot be read.
int current_active_bg_count();

// The count file: "quorlumvar_desktop_optimize_bg_active_" and the
// effective user id, in the private runtime folder. Throws vexa::exception
// when that folder cannot be made or is unsafe.
std::string active_bg_count_path();

}  // namespace vskr::x11
