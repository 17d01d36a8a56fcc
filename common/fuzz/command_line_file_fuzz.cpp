// A command-line file (one named with "--cmd", or the program's own
// custom_cmdline.txt) with the input's content, read as the start-up reads
// it: its arguments, the start-up actions they set and the options that
// check_cmdline maps. A file read this way names no further files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/files/xfile.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "fuzz_support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_support::private_folder() + "/tmp/custom_cmdline.txt";
  vexa::put_file(path, std::string(reinterpret_cast<const char*>(data), size));
  const vexa::refc_obj<quor_lumvar::configuration_i> view = quor_lumvar::configuration_simple("fuzz_command_line");
  view->set("platform_info.platform", "linux");
  {
    quor_lumvar::configuration_init init(view);
    init.set_languages({"en", "de", "fr"});
    std::vector<std::string> args;
    init.read_cmdline_file(path, true, &args);
    (void)quor_lumvar::masked_arguments(args);
    init.check_cmdline(&args);
  }
  view->erase_value("");
  return 0;
}
