#pragma once

#include <string>

// What the main view's links, files and new instances need beside the view:
// the program's path as the view reads it, and the rule for the links it
// hands to the system opener.

namespace lumvar_qml {

// The running program as the view sees it: the folder that getFileContents
// reads from and the program that runClientInstance starts. The program's
// own path (vexa::get_exe_path) unless a test has set another.
std::string view_exe_path();
// Tests point the view at a fixture folder and a recording script; the
// empty path gives the program's own back. GUI thread.
void set_view_exe_path_for_tests(const std::string& path);

// Whether the system opener may be given link: only well-formed "http:",
// "https:" and "mailto:" links (the scheme in any case). Links reach pages from servers,
// and the opener would also open local files and start any program that is
// registered for a scheme.
bool opener_link_allowed(const std::string& link);

}  // namespace lumvar_qml
