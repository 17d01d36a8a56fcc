#include "qml_lumvar/startup/locations.h"

#include "base/files/fs.h"

namespace quor_lumvar {

std::string get_loc_executable() { return vexa::get_exe_path(); }

std::string get_loc_installed() { return vexa::dirname(get_loc_executable()); }

}  // namespace quor_lumvar
