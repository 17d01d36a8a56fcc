#include "daemon/daemon_main.h"

#include <unistd.h>

#include <cstdio>

#include "base/config/runtime_folder.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "daemon/helper_service.h"
#include "daemon/installation.h"
#include "daemon/process_arguments.h"

namespace daemon_service {
namespace {

const vexa::errlog g_log("daemon");

// In tool mode every line is also the tool's message on the terminal, as it
// is, without the log's time stamp; the lines still go to the file.
int print_on_stderr(const char* text, int length) {
  std::fwrite(text, 1, static_cast<size_t>(length), stderr);
  std::fputc('\n', stderr);
  return 1;
}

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
  const std::vector<std::string> arguments = process_arguments();
  const std::string mode = arguments.empty() ? std::string() : arguments.front();
  if (mode != "--service" && mode != "--service-agent") {
    vexa::errlog::enable_errlog_stderr(false);
    vexa::errlog::set_log_filter(&print_on_stderr);
  }
  g_log.log_fmt_i("--- starting %1% ---", int(::getpid()));
  // The service keeps its log beside the installed executable.
  if (mode == "--service") {
    // An idle service removes itself through a run of the tool: unloading
    // its own job from here would end it half-way.
    installation::set_removal([] { remove_service(true); });
    return static_cast<int>(service_main());
  }
  switch_to_user_log();
  if (mode == "--service-agent") return agent_main();
  const int result = tool_main(arguments);
  g_log.log_fmt_i("done %1%", result);
  return result;
}

}  // namespace daemon_service
