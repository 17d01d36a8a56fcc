#include "launchd/launchctl.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/core/exception.h"
#include "launchd/control.h"
#include "launchd/locations.h"

namespace launchd {

namespace {

// The supervisor runs elsewhere, so a relative job file is taken from here.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> folder(4096);
  if (!::getcwd(folder.data(), folder.size())) return path;
  return std::string(folder.data()) + "/" + path;
}

}  // namespace

int launchctl_main(const std::string& root, int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  request asked;
  try {
    asked = parse_request(arguments);
    if (asked.action == request::verb::job_pids) throw vexa::exception("unknown verb \"job-pids\"");
  } catch (const vexa::exception& error) {
    std::fprintf(stderr, "launchctl: %s\n%s", error.description().c_str(), launchctl_usage());
    return exit_usage;
  }
  asked.path = absolute(asked.path);
  const reply answer = call_supervisor(locations(root).control_socket(), request_arguments(asked));
  std::fputs(answer.text.c_str(), answer.code == exit_ok ? stdout : stderr);
  return answer.code;
}

}  // namespace launchd
