// A daemon package description as the installer and the service read it:
// its form, its id and each of its commands.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "daemon/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const quorjson::element document =
        daemon_impl::parse_package(std::string(reinterpret_cast<const char*>(data), size));
    try {
      daemon_impl::package_id(document);
    } catch (const vexa::exception&) {
    }
    for (const auto& [name, command] : *document.c_get("commands")->c_object()) {
      daemon_impl::command_spec parsed;
      daemon_impl::parse_command_spec(command, parsed);
    }
  } catch (const vexa::exception&) {
  }
  return 0;
}
