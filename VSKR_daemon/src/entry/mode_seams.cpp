// The agent's own code comes with the agents; until then this is what a
// daemon without them does.

#include "daemon/daemon_main.h"

namespace daemon_service {

// No session has an agent yet: it ends at once, and launchd starts none.
int agent_main() { return 0; }

}  // namespace daemon_service
