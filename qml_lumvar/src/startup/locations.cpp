#include "qml_lumvar/locations.h"

#include "base/fs.h"

namespace quor_lumvar {

std::string get_loc_executable() { return vexa::get_exe_path(); }

std::string get_loc_installed() { return vexa::dirname(get_loc_executable()); }

}  // namespace quor_lumvar
