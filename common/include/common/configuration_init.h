#pragma once

#include <string>
#include <vector>

namespace quor_lumvar {

// Fills a configuration with what the program knows before any session.
class configuration_init {
public:
  // The hardware addresses of the network interfaces ("AA:BB:CC:DD:EE:FF",
  // ascending). Read once per process unless the fix flag says to read
  // them on every call.
  static std::vector<std::string> nics();
};

}  // namespace quor_lumvar
