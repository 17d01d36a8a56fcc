// A URL of the program's scheme, which any web page can start the program
// with: the input follows the scheme's "://", each line one of the
// shell-split pieces the program gets. What comes back must be the server
// address and only the allowed options, each value after its option.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support/fuzz_support.h"
#include "qml_lumvar/startup/qml_layer_startup.h"

namespace {

bool takes_value(const std::string& option) {
  static const std::set<std::string> options = {"--connect", "--connect-uid", "--connect-search", "--grid-conf",
                                                "--join-invite"};
  return options.count(option) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = {"/p/quorlumvar", "fuzzscheme://"};
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      arguments.emplace_back();
    } else {
      arguments.back() += static_cast<char>(data[i]);
    }
  }
  const std::vector<std::string> result = lumvar_qml::arguments_of_url(arguments);
  if (result.size() < 3 || result[0] != arguments[0] || result[1] != "--proxy-address") std::abort();
  size_t i = 3;
  if (i < result.size() && result[i] == "--httpt-port") i += 2;
  while (i < result.size()) {
    if (result[i] == "--skip-login") {
      i += 1;
    } else if (takes_value(result[i]) && i + 1 < result.size() && result[i + 1].rfind("--", 0) != 0) {
      i += 2;
    } else {
      std::abort();
    }
  }
  return 0;
}
