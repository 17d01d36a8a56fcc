#pragma once

#include <string>

#include "common/config/locations.h"

// The program's own locations beside those of common/locations.h (the
// instance folder and the plug-in folders). Neither fails.
namespace quor_lumvar {

// The full path of the running executable.
std::string get_loc_executable();
// The folder that holds the executable.
std::string get_loc_installed();

}  // namespace quor_lumvar
