#include <unistd.h>

#include "launcher.h"
#include "qt_alert.h"

int main(int argc, char** argv) {
  elevate_run::qt_alert presenter(argc, argv, &elevate_run::log_to_syslog);
  const elevate_run::launcher with{
      [](const std::vector<std::string>& command) { return platform::run_command(command, STDOUT_FILENO); },
      ::geteuid() == 0, presenter, &elevate_run::log_to_syslog, STDOUT_FILENO};
  return elevate_run::run_launcher({argv + 1, argv + argc}, with);
}
