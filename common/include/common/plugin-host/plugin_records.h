#pragma once

#include <cstdint>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"

// The records the two peers' hosts exchange when they agree on plug-ins:
// the plug-ins one side asks for and the other side's answer. Each is
// written name, version (then ok) and, like every packet field, read back
// from the end.

namespace quor_lumvar {

struct plugin_req_struct {
  std::string name;
  int32_t version = 0;
};

struct plugin_accept_struct {
  std::string name;
  int32_t version = 0;
  bool ok = false;
};

}  // namespace quor_lumvar

template <>
struct vexa_packet<quor_lumvar::plugin_req_struct> {
  static void push(netbuf& buffer, const quor_lumvar::plugin_req_struct& record) {
    vexa_packet<std::string>::push(buffer, record.name);
    vexa_packet<int>::push(buffer, record.version);
  }
  // Throws vexa::exception ("error parsing packet") on a broken record.
  static void pop(netbuf& buffer, quor_lumvar::plugin_req_struct& record) {
    vexa_packet<int>::pop(buffer, record.version);
    vexa_packet<std::string>::pop(buffer, record.name);
  }
};

template <>
struct vexa_packet<quor_lumvar::plugin_accept_struct> {
  static void push(netbuf& buffer, const quor_lumvar::plugin_accept_struct& record) {
    vexa_packet<std::string>::push(buffer, record.name);
    vexa_packet<int>::push(buffer, record.version);
    vexa_packet<bool>::push(buffer, record.ok);
  }
  static void pop(netbuf& buffer, quor_lumvar::plugin_accept_struct& record) {
    vexa_packet<bool>::pop(buffer, record.ok);
    vexa_packet<int>::pop(buffer, record.version);
    vexa_packet<std::string>::pop(buffer, record.name);
  }
};
