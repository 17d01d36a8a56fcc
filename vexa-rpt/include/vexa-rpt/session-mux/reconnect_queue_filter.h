#pragma once

#include <string>

#include "base/core/object.h"
#include "vexa-rpt/auto-transport/auto_transport.h"

namespace vexa {

// A filter that keeps one logical connection to a relay server alive across
// breaks of the transport beneath it. Every packet the user sends is kept
// until the server reports it received; after a break the filter waits
// 3000 ms, connects again to the server that answered the first time,
// presents the connection's key with the number of packets it has received,
// and sends again what the server is missing. The user sees one unbroken
// transport and hears broken only when the connection is given up.
//
// Each connection starts with the request
//   "RQ / HTTP/1.0", "Key: <32 lowercase hex digits>", "State: <received>",
//   optionally "Lb: <load-balancer number>", an empty line
// and needs a "200" answer whose "State" field counts the packets that the
// server has received; the first answer's "Server" field names the host of
// every reconnect. The bytes after the heads are the reliable queue's
// stream (vexa::rqueue).
//
// tag is the owner's log prefix; the filter's name (the prefix of its log
// lines and the name of its sinks) is the tag with its last character
// turned into ".", then "RQ.<n> ", n counting the filters of the process
// from 0.
object<AutoTransportFilter> create_reconnect_queue_filter(const std::string& tag);

}  // namespace vexa
