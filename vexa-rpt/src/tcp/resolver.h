#pragma once

#include <netdb.h>

#include <memory>
#include <string>

#include "base/core/refc.h"
#include "vexa-rpt/tcp/netmt.h"

// Name resolution of the TCP layer: getaddrinfo with its "NetMT UNIX" log
// lines and one retry without AI_ADDRCONFIG, which fails lookups on hosts
// whose only configured addresses are loopback ones.

namespace vexa {

struct addrinfo_deleter {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};
// A getaddrinfo result; may be empty (null) when the resolver answered
// with no entry.
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

// Resolves node (null: the local host, or every local address with
// AI_PASSIVE) and service (null: none) with hints (null: the system's
// defaults). While the resolver log is on, writes the request and each
// resulting entry. When the lookup fails and the hints ask for
// AI_ADDRCONFIG it is made once more without that flag. Throws "getaddrinfo
// error: <code> '<text>'" when it fails for good.
addrinfo_list getaddrinfo_with_retry(const char* node, const char* service, const addrinfo* hints);

// One entry for log lines: "{ai_flags=AI_PASSIVE|...,ai_family=AF_INET,
// ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,ai_addr={...},
// ai_canonname=[...]}". Only this entry; its successors are not shown.
std::string addrinfo_debug_text(const addrinfo& entry);

// The decimal text of port for the resolver's service argument. Throws
// "invalid port <port>" outside 0..65535: the system resolver would take
// such a number modulo 65536 and reach another port.
std::string port_service_text(int port);

// The TCP stream addresses of either family for host (empty: null, as for
// getaddrinfo_with_retry) and port, looked up with ai_flags flags through
// getaddrinfo_with_retry. Throws as it and port_service_text do.
addrinfo_list resolve_tcp(const std::string& host, int port, int flags);

// The second half of tcp_connect, once the name is resolved: tries the
// entries in list order, staggered, and reports to sink. An empty list
// fails with "failed to start connection to any of the addresses provided
// by getaddrinfo". Any thread; returns at once.
void connect_to_addresses(addrinfo_list addresses, const refc_obj<i_netmt_connect_sink>& sink);

}  // namespace vexa
