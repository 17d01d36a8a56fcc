// The files beside the program that the start-up reads: the configuration
// file (its "QuorLumvar" section, which may name a grid and store its
// address) and the release-branch file, both with the input's content.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/files/xfile.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "fuzz_support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_support::private_folder() + "/tmp/quorlumvar.conf";
  vexa::put_file(path, std::string(reinterpret_cast<const char*>(data), size));
  const vexa::refc_obj<quor_lumvar::configuration_i> view = quor_lumvar::configuration_simple("fuzz_configuration");
  // The machine's facts are not the input's: filled in already, so that
  // the start-up does not read them.
  view->set("platform_info.platform", "linux");
  {
    quor_lumvar::configuration_init init(view);
    init.read_conf(path);
    init.read_branch(path);
    std::vector<std::string> args;
    init.check_cmdline(&args);
  }
  view->erase_value("");
  fuzz_support::clear_store();
  return 0;
}
