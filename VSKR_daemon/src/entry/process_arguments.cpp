#include "daemon/process_arguments.h"

namespace {

int g_argc = 0;
char** g_argv = nullptr;

// The C library hands every start-up function of a program and of each
// library it loads, dlopen'ed bundles included, the process's own argument
// vector: a bundle has no main that could pass it on.
void keep_arguments(int argc, char** argv, char**) {
  g_argc = argc;
  g_argv = argv;
}

__attribute__((section(".init_array"), used)) void (*const g_keep_arguments)(int, char**, char**) = keep_arguments;

}  // namespace

namespace osx {

std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments;
  for (int index = 0; index < g_argc && g_argv && g_argv[index]; ++index) arguments.emplace_back(g_argv[index]);
  return arguments;
}

}  // namespace osx

namespace daemon_service {

std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments = osx::process_arguments();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace daemon_service
