#include "vexa-rpt/auto-transport/http_proxy_options.h"

#include "flags/item.h"

namespace vexa {

namespace {

flag::item flag_2021_08_03_LIB_1196_wininet_http_proxy_bypass_and_force_auth(
    "2021-08-03 LIB-1196 wininet http proxy bypass and force auth", false);

std::string value_of(const std::map<std::string, std::string>& options, const char* key) {
  const auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

}  // namespace

http_proxy_options::http_proxy_options(const std::map<std::string, std::string>& options)
    : user(value_of(options, "http_proxy_user")),
      password(value_of(options, "http_proxy_password")),
      pac(value_of(options, "http_proxy_pac")),
      http_proxy(value_of(options, "http_proxy")),
      http_proxy_ssl(value_of(options, "http_proxy_ssl")) {
  if (bypass_and_force_auth_enabled()) {
    bypass = value_of(options, "http_proxy_bypass");
    force_auth = !value_of(options, "http_proxy_force_auth").empty();
  }
  if (http_proxy_ssl.empty()) http_proxy_ssl = http_proxy;
  if (http_proxy.empty()) http_proxy = http_proxy_ssl;
}

bool http_proxy_options::bypass_and_force_auth_enabled() {
  return flag_2021_08_03_LIB_1196_wininet_http_proxy_bypass_and_force_auth.enabled();
}

}  // namespace vexa
