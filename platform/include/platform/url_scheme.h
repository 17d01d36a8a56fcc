#pragma once

#include <string>

namespace platform {

// Makes exe the current user's default handler of URLs of scheme: a
// desktop entry "<scheme>.desktop" in $XDG_DATA_HOME/applications
// (~/.local/share/applications when unset) whose Exec line starts exe with
// the URL, made the default with "xdg-mime default". Answers why it failed
// (the entry cannot be written, xdg-mime failed, or exe cannot stand in a
// desktop entry), empty on success.
std::string register_url_scheme(const std::string& exe, const std::string& scheme);

// The name of the desktop entry for scheme.
std::string url_scheme_entry(const std::string& scheme);

// A desktop entry's Exec value that runs path with the URL (%u): the path
// quoted and escaped as desktop entries require. Empty for a path with a
// line break or a NUL, which no entry can carry.
std::string desktop_exec_line(const std::string& path);

}  // namespace platform
