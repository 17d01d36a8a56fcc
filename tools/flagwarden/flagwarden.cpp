#include "flagwarden.h"

#include "base/core/xstd.h"
#include "base/host/init.h"
#include "flags/elevated_storage.h"

int flagwarden_main(int argc, char** argv) {
  if (argc < 2) return 1;
  try {
    // The tool writes a few files: the network layer and the other modules
    // that only the program uses stay down, and with them their threads.
    vexa::init::install_tool_api();
    static const xstd::init* companion = new xstd::init;  // never released, as in any program
    (void)companion;
    flag::store_elevated(argv[1]);
    return 0;
  } catch (...) {
    return 1;
  }
}
