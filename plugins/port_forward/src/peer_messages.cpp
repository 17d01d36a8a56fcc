#include "port_forward/peer_messages.h"

#include "base/net-buffers/packet.h"

namespace quor_port_forward {

peer_message read_peer_message(netbuf& packet) {
  peer_message out;
  vexa_packet<std::string>::pop(packet, out.command);
  const std::string& command = out.command;
  unsigned long long number = 0;
  if (command == "ready") {
    vexa_packet<bool>::pop(packet, out.allow_remote_address);
    vexa_packet<bool>::pop(packet, out.connect);
    vexa_packet<bool>::pop(packet, out.listen);
  } else if (command == "r" || command == "a" || command == "close" || command == "connect") {
    vexa_packet<unsigned long long>::pop(packet, number);
    out.id = number;
    if (command == "r") {
      out.data.append_move(packet);
    } else if (command == "a") {
      vexa_packet<unsigned long long>::pop(packet, number);
      out.count = number;
    } else if (command == "close") {
      if (!packet.empty()) vexa_packet<std::string>::pop(packet, out.reason);
    } else {
      vexa_packet<std::string>::pop(packet, out.address);
      vexa_packet<int>::pop(packet, out.port);
    }
  } else if (command == "my_ports" || command == "my_dbgs") {
    vexa_packet<unsigned long long>::pop(packet, number);
    // Each text takes a byte at least, so a count beyond the packet ends it.
    for (unsigned long long i = 0; i < number; ++i) {
      std::string entry;
      vexa_packet<std::string>::pop(packet, entry);
    }
  } else if (command == "started" || command == "start") {
    vexa_packet<std::string>::pop(packet, out.kind);
    if (out.kind == "rule" && command == "start") {
      out.rule.pop(packet, false);
    } else if (out.kind == "dbg") {
      long long value = 0;
      vexa_packet<long long>::pop(packet, value);
      if (command == "started") {
        bool flag = false;
        vexa_packet<bool>::pop(packet, flag);
      } else {
        std::string text;
        vexa_packet<std::string>::pop(packet, text);
      }
    }
  }
  return out;
}

}  // namespace quor_port_forward
