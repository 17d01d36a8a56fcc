#include "daemon/daemon_main.h"

#include <unistd.h>

#include "base/config/runtime_folder.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "daemon/installation.h"
#include "daemon/process_arguments.h"

namespace daemon_service {
namespace {

const vexa::errlog g_log("daemon");

// Each user's agents and tool runs write a file of their own, in a folder
// of that user's that nobody else can plant a file in.
void switch_to_user_log() {
  std::string display;
  const std::string short_name = installation::get().names(display);
  try {
    // Lines logged so far belong to the file beside the executable; the
    // writer takes the file name at the time it writes.
    vexa::errlog::wait_for_flush();
    vexa::errlog::set_log_file(vexa::private_runtime_folder("run_daemon") + "/" + short_name + "_" +
                               std::to_string(::getuid()) + ".out");
  } catch (const vexa::exception& e) {
    g_log.log_fmt_s("keeping the log file: %1%", e.description());
  }
}

}  // namespace

std::string agent_socket_name() { return installation::get().service_name() + "_hlp"; }

int run_daemon() {
  g_log.log_fmt_i("--- starting %1% ---", int(::getpid()));
  const std::vector<std::string> arguments = process_arguments();
  const std::string mode = arguments.empty() ? std::string() : arguments.front();
  // The service keeps its log beside the installed executable.
  if (mode == "--service") return static_cast<int>(service_main());
  switch_to_user_log();
  if (mode == "--service-agent") return agent_main();
  // The tool's messages are its output on the terminal.
  vexa::errlog::enable_errlog_stderr(true);
  const int result = tool_main(arguments);
  g_log.log_fmt_i("done %1%", result);
  return result;
}

}  // namespace daemon_service
