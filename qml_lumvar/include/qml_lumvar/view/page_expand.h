#pragma once

#include <string>

// The file behind a page name. A page name is a relative path whose first
// folder says where the file lives: "qml/" and "qml_lib/" among the
// program's resources, "qml_runtime/" in the instance folder (the pages the
// program writes while it runs). Backslashes count as "/". The prefixes are
// matched case-sensitively and as whole folder names.
//
// Returns the local path, or empty text for a name with none of the three
// prefixes (or when the instance folder cannot be had). Never throws.
std::string pageExpand(const std::string& name);
