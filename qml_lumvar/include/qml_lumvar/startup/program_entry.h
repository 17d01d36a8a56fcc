#pragma once

#include <string>
#include <vector>

// The decisions of the program's entry that depend only on its arguments
// and files, and the system calls it makes on the way.

namespace lumvar_qml::entry {

// Restore mode: an element "--connect-restore" with another after it; the
// folder is that of the file named after it. Empty when off.
struct restore_mode {
  bool on = false;
  std::string folder;
};
restore_mode find_restore(const std::vector<std::string>& args);

// Removes the first element that begins with "-psn"; that element, or empty
// when there was none.
std::string remove_first_psn(std::vector<std::string>& args);

// The folder where the launching program's start log lies, from the path
// it wrote into "src_exe_path": its grandparent, or with the older rule its
// folder followed by "/..".
std::string start_log_folder(const std::string& path, bool grandparent);

// The page archives and the folders that each unpacks into, in the order
// the entry checks them.
struct qml_archive {
  const char* folder;
  const char* archive;
};
extern const qml_archive qml_archives[3];

}  // namespace lumvar_qml::entry

// Unpacks one page archive shipped among the program's resources into the
// folder that holds it. Failures are logged on "extract_mini"; never throws.
void extract_qml_archive(const std::string& name);

namespace osx {
// Makes this executable the default handler of URLs of scheme (a desktop
// entry, made the default with xdg-mime); false, logged, when that fails.
bool register_url_scheme(const std::string& scheme);
// Nothing to do on this system: every window is shown as it is.
void show_in_dock();
}  // namespace osx
