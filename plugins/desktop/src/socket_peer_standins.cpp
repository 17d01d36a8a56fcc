#include <string>

#include "base/errlog.h"
#include "base/fmt.h"
#include "base/packet.h"
#include "desktop/desktop_socket.h"

// The peer's commands and its stream data, as far as the socket's receive
// paths need them until the command handler and the engine transports
// come: every command is one the handler has no rule for, and data goes to
// the stream of its id. This file gives way to theirs.

void desktop_socket::handle_cmds(netbuf packet) {
  static const vexa::errlog log("handle_cmds");
  std::string name;
  vexa_packet<std::string>::pop(packet, name);
  log.log(vexa::fmt("cmd %1%").add(name).str());
}

void desktop_socket::stream_received(uint32_t id, const netbuf& data) {
  static const vexa::errlog log("desktop");
  const vexa::refc_obj<desktop::sink> stream = get_stream(static_cast<int32_t>(id), false);
  if (stream) {
    stream->received(data);
  } else {
    log.log(vexa::fmt("unknown stream:%1%, size:%2%").add(std::to_string(id)).add(std::to_string(data.size())).str());
  }
}

void desktop_socket::send_connection_closed(int32_t id) {
  if (stream_channel()) {
    netbuf closed;
    vexa_packet<int>::push(closed, id);
    vexa_packet<std::string>::push(closed, "desk_connection_closed_0");
    send_packet(closed);
  } else {
    send_command(id != 0 ? "desk_connection_closed_1" : "desk_connection_closed_0");
  }
}
