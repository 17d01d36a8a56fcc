#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"

// The packets the two peers' port forwarding plug-ins exchange: fields are
// appended in order and the command last, and read back from the end.

namespace quor_port_forward {

struct peer_message {
  std::string command;
  uint64_t id = 0;        // "r", "a", "close", "connect"
  uint64_t count = 0;     // "a"
  netbuf data;            // "r": the relayed bytes
  std::string reason;     // "close": empty when the sender gave none
  std::string address;    // "connect"
  int port = 0;           // "connect"
  bool listen = false;    // "ready"
  bool connect = false;   // "ready"
  bool allow_remote_address = false;  // "ready"
  std::string kind;       // "start": "rule" or "dbg"
  quorjson::element rule;  // "start" of kind "rule"
};

// Reads one packet (which it consumes). The fields of commands this
// program only reads ("my_ports", "my_dbgs", "started", a "start" of kind
// "dbg") are read and dropped; an unknown command is answered with its
// name alone. Throws vexa::exception for a packet that ends early or holds
// a field it cannot read.
peer_message read_peer_message(netbuf& packet);

}  // namespace quor_port_forward
