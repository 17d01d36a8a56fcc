#include "vexa-rpt/auto-transport/connect_target.h"

#include <cerrno>
#include <cstdlib>

#include "base/net/ip_address.h"
#include "base/text/text.h"
#include "flags/item.h"

namespace {

flag::item flag_2021_09_23_LIB_1204_do_not_parse_hostport_as_ip_address(
    "2021-09-23 LIB-1204 do not parse hostport as ip address", false);

constexpr int32_t highest_port = 65535;

bool is_bracketed_without_port(const std::string& host) {
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

// The leading decimal number of text, as "%lld" reads it: blanks, a sign,
// digits. False when there are no digits or the number does not fit.
bool read_leading_int64(const std::string& text, int64_t& number) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  if (end == start || errno == ERANGE) return false;
  number = value;
  return true;
}

}  // namespace

namespace vexa {

void at_connect_add_port(std::string& host, const std::string& ports) {
  if (ports.empty()) return;
  const bool brackets = host.find_first_of("[]") != std::string::npos;
  const bool test_ipv6 = !(brackets && flag_2021_09_23_LIB_1204_do_not_parse_hostport_as_ip_address.enabled());
  if (test_ipv6 && ip_address::is_ipv6(host)) {
    host = "[" + host + "]";
  } else if (host.find(':') != std::string::npos && !is_bracketed_without_port(host)) {
    return;
  }
  host += ":" + ports;
}

void at_connect_add_ports(std::string& host, const std::vector<int>& ports) {
  at_connect_add_port(host, join_ints(ports, ","));
}

std::string join_ints(const std::vector<int>& numbers, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) text += separator;
    text += std::to_string(numbers[i]);
  }
  return text;
}

bool at_connect_parse(std::string target, std::string& address, std::vector<int>& ports, bool require_port) {
  const size_t comma = target.find(',');
  if (comma == std::string::npos) {
    const hostport parsed = hostport::parse(target, 0);
    if (parsed.port < 0 || parsed.port > highest_port) return false;
    if (parsed.port == 0 && require_port) return false;
    address = parsed.host;
    if (parsed.port != 0) ports.push_back(parsed.port);
    return true;
  }

  const size_t colon = target.rfind(':', comma);
  if (colon == std::string::npos) return false;
  std::vector<std::string> tokens;
  get_tokens(&tokens, target.substr(colon + 1), ',');
  if (tokens.empty()) return false;
  target.erase(colon + 1);

  bool first = true;
  for (const std::string& token : tokens) {
    const hostport parsed = hostport::parse(target + token, 0);
    if (parsed.port <= 0 || parsed.port > highest_port) return false;
    if (first) address = parsed.host;
    first = false;
    ports.push_back(parsed.port);
  }
  return true;
}

bool parse_additional(int64_t& number, std::string& server, std::string& text) {
  const size_t slash = text.find('/');
  const size_t colon = text.find(':');
  if (slash == std::string::npos || colon == std::string::npos || colon > slash) return false;
  int64_t value = 0;
  if (!read_leading_int64(text.substr(0, colon), value)) return false;
  number = value;
  server = text.substr(colon + 1, slash - colon - 1);
  text.erase(0, slash + 1);
  return true;
}

void save_additional(const fmt_dbg&, std::string, std::string& text) {
  int64_t number = 0;
  std::string server;
  parse_additional(number, server, text);
}

std::vector<std::string> get_additional(const std::string& text) {
  std::vector<std::string> names;
  get_tokens(&names, text, std::string("\n\r;, "));
  return names;
}

}  // namespace vexa
