// The tool's and the agent's own code comes with the job manager and the
// agents; until then these are what a daemon without them does.

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "daemon/daemon_main.h"

namespace daemon_service {

int tool_main(const std::vector<std::string>&) {
  // Every call is one the tool cannot serve yet, which it ends as it ends
  // a library exception.
  static const vexa::errlog log("daemon_tool");
  log.log_fmt_s("exception: %1%", vexa::exception::function("main").description());
  return 202;
}

// No session has an agent yet: it ends at once, and launchd starts none.
int agent_main() { return 0; }

}  // namespace daemon_service
