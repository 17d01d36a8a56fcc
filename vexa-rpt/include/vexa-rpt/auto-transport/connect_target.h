#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa-rpt/http-tunnels/tunnel_target.h"

// Connect targets name a relay server with the ports it may be reached on:
// "host", "host:port" or "host:port,port,...", the host being a name, an
// IPv4 address, a bare IPv6 address or one in square brackets. The
// companion option "additional" lists further servers, separated by line
// ends, ';', ',' or blanks, optionally after a leading "<number>:<server>/"
// entry that names the service the connection is for.

namespace vexa {

// Appends ":" + ports to host unless ports is empty or host already holds
// a port; a bare IPv6 host is put in brackets first. A bracketed IPv6 host
// without a port gets the ports too.
void at_connect_add_port(std::string& host, const std::string& ports);
// The same with the ports joined by ",".
void at_connect_add_ports(std::string& host, const std::vector<int>& ports);
// The numbers as decimal text, separator between each two: "443,80".
std::string join_ints(const std::vector<int>& numbers, const std::string& separator);

// Splits target into its host (written to address) and its ports (appended
// to ports, in the order written, duplicates kept). A target without a
// port is false with require_port, else true with no port appended. Every
// port must lie in 1..65535; a bad one makes the result false and leaves
// the ports taken before it in the vector. A bare IPv6 host followed by
// ports does not parse: put it in brackets.
bool at_connect_parse(std::string target, std::string& address, std::vector<int>& ports, bool require_port);

// Takes a leading "<number>:<server>/" entry off text: true with number and
// server set, else false and nothing changes.
bool parse_additional(int64_t& number, std::string& server, std::string& text);
// Drops such a leading entry from text, so that only server names remain.
// The log channel and the second argument are not used.
void save_additional(const fmt_dbg& log, std::string unused, std::string& text);
// The server names of an additional-servers text, empty names dropped.
std::vector<std::string> get_additional(const std::string& text);

}  // namespace vexa
