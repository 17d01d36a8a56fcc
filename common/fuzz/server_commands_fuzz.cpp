// A call of the server on the session's RPC channel, as the wrapper
// delivers it: the command words (close_connection, dont_reconnect,
// open_at_end, send_audit_events, features, attached_sessions, ...) and
// the string-map messages and invitation requests, carried out by the
// session and handed to the GUI.

#include <cstddef>
#include <cstdint>

#include "base/net-buffers/netbuf.h"
#include "session_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  session_fixture::fixture f;
  netbuf message = netbuf::from_string("17\n");
  message.append(reinterpret_cast<const char*>(data), static_cast<int>(size));
  f.wrapper->received(message);
  session_fixture::pools().execute_tasks();
  return 0;
}
