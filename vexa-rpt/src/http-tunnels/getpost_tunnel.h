#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http_connection.h"
#include "vexa-rpt/http-tunnels/tunnel_target.h"

// The GET/POST long-poll tunnel: downstream bytes arrive as the bodies of
// successive GET responses, upstream bytes leave as the bodies of
// successive POSTs of a fixed length, each request on a fresh connection
// through the HTTP handshake, all of one tunnel under one random id.

namespace vexa_httpt_netmt_tun_cpp {

// The description of one GET or POST of a tunnel.
struct c_http_getpost_context : c_http_connection_context {
  // The connection goes to the proxy (host and port) and the request
  // carries the absolute URL.
  bool through_proxy = false;
  // The relay server; a port of 0 stands for 80.
  std::string target_host;
  int32_t target_port = 0;
  int32_t lb = vexa::no_lb_server;
  std::string tunnel_id;
  // The load-balancer host pattern that the first answer may retarget to.
  std::string host_pattern;
  // Only the tunnel's first GET builds the tunnel when it is answered.
  bool first = false;
  // Receives a GET answer's Content-Length; shared with the task that
  // waits for that GET. Empty for POSTs.
  std::shared_ptr<int64_t> length_holder;
};

// Two random 64-bit numbers in decimal, one after the other: 2 to 40
// digits.
std::string new_tunnel_id();

// Writes the request's target, "Host" and "Cookie" for the context's
// target, tunnel id and load-balancer number; without a proxy the
// connection goes to the target (port 80 for 0).
void build_request_target(c_http_getpost_context& context);

}  // namespace vexa_httpt_netmt_tun_cpp
