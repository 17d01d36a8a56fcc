#pragma once

#include <string>
#include <vector>

namespace osx {

// The arguments the process was started with, program path first, as the
// loader handed them to this library's start-up; empty when that start-up
// was given none.
std::vector<std::string> process_arguments();

}  // namespace osx

namespace daemon_service {

// The process's arguments without the program path.
std::vector<std::string> process_arguments();

}  // namespace daemon_service
