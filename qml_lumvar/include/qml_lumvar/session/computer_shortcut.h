#pragma once

#include <string>

#include "base/json/json.h"
#include "base/tasks/fut.h"

namespace lumvar_qml {

// The GUI action "create_computer_shortcut": puts a launcher
// "<computer_description>.desktop" on the user's desktop (made when
// missing) that opens a link of the program's own scheme, which connects to
// the unattended computer "co_id" of the grid "grid_conf" (URL-encoded, as
// the page sends it). Only the argument's text members count.
//
// Returns at once; the job runs on the scheduler pool and its result is
// null, or it fails with a vexa::exception: a missing member, a name that
// is no safe file name or no UTF-8 ("Invalid character in computer name"),
// an unknown grid (vexa::exception::function("create_shortcut_ex")), a
// missing program icon, a launcher of that name already there ("Could not
// create file. Renaming failed"), or what the file system refused. A failed
// job leaves nothing behind; an existing launcher is never replaced.
vexa::fut<quorjson::element> create_computer_shortcut(const quorjson::element& argument);

// The launcher's text for a computer's name, the link it opens and the path
// of its icon: a desktop entry whose Exec line hands the link, unchanged, to
// xdg-open as one argument.
std::string computer_shortcut_launcher(const std::string& name, const std::string& link, const std::string& icon);

}  // namespace lumvar_qml
