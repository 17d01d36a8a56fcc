#pragma once

#include <map>
#include <string>

namespace vexa {

// The web-proxy settings of a connection's option map: the proxies to use,
// a proxy auto-configuration script and the account to offer first.
struct http_proxy_options {
  std::string user;
  std::string password;
  // Address of a proxy auto-configuration script.
  std::string pac;
  std::string bypass;
  // Host and port of the proxy for plain HTTP.
  std::string http_proxy;
  // Host and port of the proxy for HTTPS.
  std::string http_proxy_ssl;
  bool force_auth = false;

  // Absent keys read as empty, and options is left as it is. When only one
  // of the two proxies is given it serves both. bypass and force_auth stay
  // empty and false unless bypass_and_force_auth_enabled().
  explicit http_proxy_options(const std::map<std::string, std::string>& options);

  // Whether "http_proxy_bypass" and "http_proxy_force_auth" are read here
  // and handed back in the options of a connection that worked through a
  // proxy. Asked on every call, as the fix flag behind it may change.
  static bool bypass_and_force_auth_enabled();
};

}  // namespace vexa
