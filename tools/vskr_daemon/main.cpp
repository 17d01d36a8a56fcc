// vskr_daemon: the executable of the daemon. The daemon's code lives in the
// desktop bundle beside this program; it only loads the bundle and becomes
// what the bundle's entry makes of it. It reads no arguments: the entry
// takes the process's command line for itself.
//
// Exit status: the entry's result, or the failing step's (bundle_launch.h);
// a missing bundle is found by the loader (5).

#include <string>

#include "bundle_launch/bundle_launch.h"

int main() {
  std::string folder;
  if (const int failed = bundle_launch::own_folder(folder)) return failed;
  // Not resolved again: the loader follows a link in the bundle's place.
  return bundle_launch::run_entry((folder + "/vskr_desktop.so").c_str(), "VSKRDaemon");
}
