#pragma once

#include <string>
#include <vector>

// What the desk allows of a "connect" its peer asks for: the permissions
// the desk announced, and the connect filter of its settings.

namespace quor_port_forward {

struct connect_permissions {
  bool connect = false;
  bool allow_remote_address = false;
};

// "localhost" for localhost and every loopback address; others unchanged.
std::string connect_address(const std::string& address);

// The terms of a connect filter: the text split at the word "AND" where
// blanks surround it, each term trimmed, empty ones skipped. A term's own
// letters (a MAC address, a user name) never split it.
std::vector<std::string> connect_filter_terms(const std::string& filter);

// The address to connect to (connect_address of address), or throws
// vexa::exception "connect is disabled", "only localhost address is
// allowed" or "connect filter error", each after its log line.
std::string check_connect(const connect_permissions& permissions, const std::string& filter,
                          const std::string& address, int port);

}  // namespace quor_port_forward
