#include "daemon/agent_version_check.h"

#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/system/process_control.h"
#include "base/log/fmt.h"
#include "daemon/agent_protocol.h"
#include "daemon/installation.h"
#include "daemon/proc_runner.h"

namespace daemon_impl {

namespace {

// Always bounded, whatever the flag "2021-07-19 LIB-1190 limit agent check
// to 5s" says: an installed executable that hangs would otherwise stall the
// service's accept loop or the agent's start with it.
constexpr int k_read_limit_seconds = 5;

const vexa::errlog g_log("check");

// Keeps the whole answer; the pid is of no use here.
class answer : public simple_proc {
public:
  void started(int) override {}
  void output(const std::string& text) override { text_ += text; }
  void exited(int) override {}

  const std::string& text() const { return text_; }

private:
  std::string text_;
};

}  // namespace

bool installed_agent_differs() {
  std::vector<std::string> command;
  try {
    command = daemon_service::installation::get().command_line({"--service-agent", "--proxy-version"}, true);
  } catch (const vexa::exception& e) {
    g_log.log_fmt_s("no installed daemon: %1%", e.what());
    return false;
  }
  answer reply;
  const int exit_code = run_simple_proc(reply, command.front(), {command.begin() + 1, command.end()},
                                        k_read_limit_seconds);
  if (!agent_protocol::installed_version_differs(exit_code, reply.text())) return false;
  g_log.log(vexa::fmt("daemon changed on disk, version: %1% got: %2%")
                .add(std::to_string(agent_protocol::k_version))
                .add(reply.text())
                .str());
  return true;
}

void check_proxy_version() {
  if (!installed_agent_differs()) return;
  vexa::errlog::flush_quietly();
  vexa::silent_terminate(false);
}

}  // namespace daemon_impl
