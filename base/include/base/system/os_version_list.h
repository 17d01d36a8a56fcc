#pragma once

#include <string>

// The operating system's version list, read from os-release under a root
// folder ("" is the real root; tests point it at fixture trees).

namespace vexa {

struct os_version_list {
  bool found = false;  // false: no os-release could be read, all texts empty
  std::string name;     // NAME
  std::string version;  // VERSION_ID
  std::string build;    // BUILD_ID, else the kernel release
};
// Never throws: an unreadable file gives found false.
os_version_list read_os_version_list(const std::string& root = "");

}  // namespace vexa
