#include <string>

#include "base/errlog.h"
#include "base/fmt.h"
#include "base/packet.h"
#include "desktop/desktop_socket.h"

// The peer's commands, as far as the socket's receive paths need them
// until the command handler comes: every command is one the handler has no
// rule for. This file gives way to the handler's.

void desktop_socket::handle_cmds(netbuf packet) {
  static const vexa::errlog log("handle_cmds");
  std::string name;
  vexa_packet<std::string>::pop(packet, name);
  log.log(vexa::fmt("cmd %1%").add(name).str());
}
