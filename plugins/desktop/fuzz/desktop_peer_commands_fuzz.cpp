// One command of the peer's desktop plug-in, as a desktop socket's command
// handler takes it from either road, on a socket of a current peer that
// shares (stream 1) and views (stream 2), with stream 0 for notices.

#include <cstddef>
#include <cstdint>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "desktop/desktop_socket.h"
#include "desktop/socket_session.h"
#include "../tests/peer_fakes.h"
#include "../tests/support/socket_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using peer_fakes::stream;
  socket_pair::start_host();
  static peer_fakes::notes calls;
  static socket_pair::wire sent;
  const vexa_abi::refc_obj<socket_pair::fake_program> host(new socket_pair::fake_program(sent, "fuzz", true));
  const vexa_abi::refc_obj<socket_pair::fake_transport> to_peer(new socket_pair::fake_transport(sent));
  const vexa::refc_obj<desktop::socket_session> session(
      new desktop::socket_session(to_peer.raw(), host.raw(), 10));
  const vexa::refc_obj<desktop_socket> socket(new desktop_socket(session));
  for (const int32_t id : {0, 1, 2}) {
    socket->add_stream(id, vexa::refc_obj<desktop::sink>(new stream(calls, std::to_string(id))));
  }
  socket->sharing_stream_id = 1;
  socket->viewing_stream_id = 2;
  try {
    socket->handle_cmds(netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size)));
  } catch (const vexa::exception&) {
    // Both roads end here: one drops, the other logs the text.
  }
  socket->stop();
  calls.take();
  sent.clear();
  const std::string all;
  host->root().ifc()->clear(xapi_in<std::string>::local(), &all);
  return 0;
}
