#include <cstdio>
#include <string>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/files/xfile.h"
#include "base/host/init.h"
#include "tr_pack.h"

// tr_pack <description.json> <package>: writes the translations package of
// a JSON description; exit 1 with the fault on standard error.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tr_pack <description.json> <package>\n");
    return 2;
  }
  try {
    // A build step: the runtime without its network layer.
    vexa::init::install_tool_api();
    static const xstd::init* companion = new xstd::init;  // never released, as in any program
    (void)companion;
    std::string description;
    vexa::get_file(description, argv[1]);
    const netbuf package = tr_pack::package_of(tr_pack::engine_from_json(description));
    // A package that the build finds half written would reach the program.
    const std::string partial = std::string(argv[2]) + ".partial";
    vexa::put_file(partial, package);
    if (std::rename(partial.c_str(), argv[2]) != 0) throw vexa::exception::system_error("main", "rename");
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "tr_pack: %s\n", e.description().c_str());
    return 1;
  }
  return 0;
}
