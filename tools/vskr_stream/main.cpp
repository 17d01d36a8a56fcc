// vskr_stream: the executable of the stream proxy process. The process's code
// lives in the desktop bundle; this program only finds the bundle, three
// folders above its own (it sits in vskr_stream.app/Contents/MacOS beside the
// bundle), and becomes what the bundle's entry makes of it. It reads no
// arguments: the entry takes the process's command line for itself.
//
// Exit status: the entry's result, or the failing step's (bundle_launch.h),
// and 4 when the bundle's path cannot be resolved to a real path (no bundle
// there).

#include <limits.h>
#include <stdlib.h>

#include <string>

#include "bundle_launch/bundle_launch.h"

int main() {
  std::string folder;
  if (const int failed = bundle_launch::own_folder(folder)) return failed;
  const std::string bundle = folder + "/../../../vskr_desktop.so";
  char bundle_real[PATH_MAX];
  if (!::realpath(bundle.c_str(), bundle_real)) return 4;
  return bundle_launch::run_entry(bundle_real, "VSKRStream");
}
