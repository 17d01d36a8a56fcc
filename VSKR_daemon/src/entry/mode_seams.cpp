// The service's, the tool's and the agent's own code comes with the
// service, the job manager and the agents; until then these are what a daemon without them does.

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

// The service's executor and command server are not part of the daemon
// yet: the mode fails as a service that cannot open what it serves.
int64_t service_main() { throw vexa::exception::function("service_main"); }

// No session has an agent yet: it ends at once, and launchd starts none.
int agent_main() { return 0; }

}  // namespace daemon_service
