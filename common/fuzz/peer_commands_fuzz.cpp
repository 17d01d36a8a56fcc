// A control packet of the peer's session on the reliable channel, as the
// channel hands it to the session: pings and pongs, plug-in negotiation,
// desktop and system-information commands and the session commands
// (version, connection_time, remote_state, remote_call, credentials maps,
// close_connection, ...) that the session's pool then carries out.

#include <cstddef>
#include <cstdint>

#include "base/net-buffers/netbuf.h"
#include "session_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The function number of the session's control packets.
  constexpr int32_t k_control = -1;
  session_fixture::fixture f;
  try {
    f.session->received_channel(
        k_control, netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size)));
  } catch (const vexa::exception&) {
    // The channel stops the carrier for what its receiver throws.
  }
  session_fixture::pools().execute_tasks();
  return 0;
}
