// What the session demo's main (common/tests/demo/session_demo.cpp, built
// with this file) is as a side of the port forwarding benchmark: with
// QUOR_BENCH_TUNNEL_ACKS=0 in its environment, its port forwarding sockets
// announce no acknowledgements (the plug-in's test seam), so that a session
// of two such sides runs its tunnels without them. Set before main, so
// before any socket starts.

#include <cstdlib>
#include <cstring>

#include "port_forward/port_forward_plugin.h"

namespace {

[[maybe_unused]] const bool g_acks_chosen = [] {
  const char* acks = std::getenv("QUOR_BENCH_TUNNEL_ACKS");
  if (acks && std::strcmp(acks, "0") == 0) quor_port_forward::set_announce_acks_for_testing(false);
  return true;
}();

}  // namespace
