#include "vexa-rpt/auto-transport/proxy_detect.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "base/core/xstd.h"
#include "base/log/errlog.h"

namespace vexa {

namespace {

const errlog& proxy_log() {
  static const errlog log("AutoTransport");
  return log;
}

std::string with_default_port(const std::string& address) {
  if (address.empty() || address.find(':') != std::string::npos)
    return address;
  return address + ":8080";
}

void parse_proxy_setting(const std::string& setting, std::string& http, std::string& https) {
  size_t start = 0;
  while (start <= setting.size()) {
    size_t end = setting.find(';', start);
    if (end == std::string::npos)
      end = setting.size();
    std::string item = setting.substr(start, end - start);
    start = end + 1;

    size_t equals = item.find('=');
    if (equals == std::string::npos) {
      if (!item.empty())
        http = item;
      continue;
    }
    if (item.find('=', equals + 1) != std::string::npos)
      continue;
    std::string key = item.substr(0, equals);
    std::string value = item.substr(equals + 1);
    if (value.empty())
      continue;
    if (key == "http")
      http = value;
    else if (key == "https")
      https = value;
  }
  http = with_default_port(http);
  https = with_default_port(https);
}

bool is_decimal_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long port = std::strtol(text.c_str(), nullptr, 10);
  return port > 0 && port <= 65535;
}

// host:port of a proxy variable, from either "host:port" or the URL form;
// empty when the value names no usable HTTP proxy. A port that is not a
// number is dropped, so the default port applies later.
std::string proxy_address_of(std::string value) {
  size_t scheme_end = value.find("://");
  if (scheme_end != std::string::npos) {
    std::string scheme = value.substr(0, scheme_end);
    if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0)
      return {};
    value.erase(0, scheme_end + 3);
  }
  value = value.substr(0, value.find_first_of("/?#"));
  size_t at = value.rfind('@');
  if (at != std::string::npos)
    value.erase(0, at + 1);

  std::string host;
  std::string rest;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string::npos)
      return {};
    host = value.substr(0, close + 1);
    rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':')
      return {};
  } else {
    size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string::npos ? std::string() : value.substr(colon);
  }
  // Separators of the setting text would let one value name the other proxy.
  if (host.empty() || host == "[]" || host.find_first_of(";=") != std::string::npos)
    return {};
  std::string port = rest.empty() ? std::string() : rest.substr(1);
  return is_decimal_port(port) ? host + ":" + port : host;
}

// The lower-case variable, else, when it is unset or empty, the upper-case
// one; null when neither is set.
const char* environment_value(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (!value || !*value)
    value = std::getenv(upper);
  return value;
}

std::string environment_proxy(const char* lower, const char* upper) {
  const char* value = environment_value(lower, upper);
  return value ? proxy_address_of(value) : std::string();
}

// A host as no_proxy compares it: an address in its binary form, or a
// name in lower case without a trailing dot.
struct bypass_host {
  int family = AF_UNSPEC;
  unsigned char address[16] = {};
  std::string name;

  explicit bypass_host(std::string text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
      text = text.substr(1, text.size() - 2);
    for (const int candidate : {AF_INET, AF_INET6}) {
      if (::inet_pton(candidate, text.c_str(), address) == 1) {
        family = candidate;
        return;
      }
    }
    if (!text.empty() && text.back() == '.')
      text.pop_back();
    name = xstd::lc(text);
  }

  bool same_address(const bypass_host& other) const {
    return family != AF_UNSPEC && family == other.family &&
           std::memcmp(address, other.address, family == AF_INET ? 4 : 16) == 0;
  }
};

// Whether one no_proxy entry (blanks already trimmed) covers host on port:
// an address only itself, a name itself and every name in its domain; an
// entry with a port only that port. Entries that are neither name nor
// address, or whose port is not one, cover nothing.
bool entry_covers(std::string text, const bypass_host& host, int port) {
  std::string entry_port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos)
      return false;
    const std::string rest = text.substr(close + 1);
    text = text.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.size() < 2 || rest[0] != ':')
        return false;
      entry_port = rest.substr(1);
    }
  } else if (const size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    entry_port = text.substr(colon + 1);
    text = text.substr(0, colon);
    if (entry_port.empty())
      return false;
  }
  if (!entry_port.empty() && (!is_decimal_port(entry_port) || std::atoi(entry_port.c_str()) != port))
    return false;

  if (!text.empty() && text[0] == '.')
    text.erase(0, 1);
  const bypass_host pattern(text);
  if (pattern.family != AF_UNSPEC)
    return pattern.same_address(host);
  if (pattern.name.empty() || host.family != AF_UNSPEC || host.name.size() < pattern.name.size())
    return false;
  const size_t start = host.name.size() - pattern.name.size();
  return host.name.compare(start, std::string::npos, pattern.name) == 0 &&
         (start == 0 || host.name[start - 1] == '.');
}

// The system's setting text, built as the platform's proxy settings would
// give it: "http=..." and/or "https=...".
std::string system_proxy_setting() {
  std::string setting;
  std::string http = environment_proxy("http_proxy", "HTTP_PROXY");
  if (!http.empty())
    setting = "http=" + http;
  std::string https = environment_proxy("https_proxy", "HTTPS_PROXY");
  if (!https.empty()) {
    if (!setting.empty())
      setting += ";";
    setting += "https=" + https;
  }
  return setting;
}

}  // namespace

bool system_proxy_bypassed(const std::string& host, int port) {
  const char* value = environment_value("no_proxy", "NO_PROXY");
  if (!value)
    return false;
  const std::string list = value;
  if (xstd::trim(" \t", list) == "*")
    return true;
  const bypass_host target(host);
  for (const std::string& entry : xstd::split(",", list)) {
    if (entry_covers(xstd::trim(" \t", entry), target, port))
      return true;
  }
  return false;
}

std::string http_proxy_setting(const std::string& http, const std::string& https) {
  if (http == https)
    return http;
  return "http=" + http + ";https=" + https;
}

void http_proxy_detect(bool& system_found, std::string& http_proxy, std::string& https_proxy, std::string& pac,
                       const std::string& /*target*/, const std::string& custom_setting,
                       const std::string& custom_pac) {
  system_found = false;
  if (!custom_setting.empty())
    proxy_log().log_fmt_s("custom HTTP proxy [%1%]", custom_setting);
  if (!custom_pac.empty()) {
    proxy_log().log_fmt_s("custom PAC [%1%]", custom_pac);
    pac = custom_pac;
  }

  std::string setting = custom_setting;
  if (custom_setting.empty() && custom_pac.empty()) {
    setting = system_proxy_setting();
    system_found = !setting.empty();
  }

  if (!setting.empty()) {
    proxy_log().log_fmt_s("Resolving HTTP proxy setting: [%1%]", setting);
    std::string http;
    std::string https;
    parse_proxy_setting(setting, http, https);
    http_proxy = http;
    https_proxy = https;
  }

  if (http_proxy.empty())
    http_proxy = https_proxy;
  if (https_proxy.empty())
    https_proxy = http_proxy;

  if (!http_proxy.empty())
    proxy_log().log_fmt_s("HTTP proxy: %1%", http_proxy);
  if (!https_proxy.empty())
    proxy_log().log_fmt_s("HTTPS proxy: %1%", https_proxy);
}

}  // namespace vexa
