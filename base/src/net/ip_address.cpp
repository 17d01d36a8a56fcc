#include "base/net/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/exception.h"
#include "base/crash/crash.h"
#include "base/text/text.h"

namespace vexa {

namespace {

// Asks the system's numeric host parser for an address of one family. A
// text with a NUL byte is refused: the parser would only see the part
// before it and take "10.0.0.1<NUL>junk" for 10.0.0.1. The IPv4 parser of
// some C libraries also reads IPv4-mapped IPv6 texts; those are IPv6.
bool numeric_host(int family, const std::string& text, void* out, size_t size) noexcept {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  if (family == AF_INET && text.find(':') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = family;
  addrinfo* found = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  if (found->ai_family == AF_INET && family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in)) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, size);
    ok = true;
  } else if (found->ai_family == AF_INET6 && family == AF_INET6 && found->ai_addrlen >= sizeof(sockaddr_in6)) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr, size);
    ok = true;
  }
  freeaddrinfo(found);
  return ok;
}

const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An address read from text, IPv6 first, then IPv4.
struct parsed_address {
  bool v6 = false;
  unsigned char bytes[16] = {};

  size_t width_bytes() const { return v6 ? 16 : 4; }

  bool read(const std::string& text) noexcept {
    if (ip_address::ipv6_to_raw_noexcept(bytes, text)) {
      v6 = true;
      return true;
    }
    v6 = false;
    return ip_address::ipv4_to_raw_noexcept(bytes, text);
  }

  void map_to_v6() noexcept {
    if (v6) return;
    unsigned char v4[4];
    std::memcpy(v4, bytes, 4);
    std::memcpy(bytes, mapped_prefix, 12);
    std::memcpy(bytes + 12, v4, 4);
    v6 = true;
  }
};

bool prefix_equal(const unsigned char* a, const unsigned char* b, size_t width_bytes, int bits) noexcept {
  if (bits >= static_cast<int>(width_bytes * 8)) return std::memcmp(a, b, width_bytes) == 0;
  const size_t whole = static_cast<size_t>(bits) / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

void apply_bits(unsigned char* address, size_t width_bytes, int bits) noexcept {
  if (bits >= static_cast<int>(width_bytes * 8)) return;
  if (bits < 0) bits = 0;
  size_t index = static_cast<size_t>(bits) / 8;
  const int rest = bits % 8;
  if (rest != 0) {
    address[index] &= static_cast<unsigned char>(0xff << (8 - rest));
    ++index;
  }
  for (; index < width_bytes; ++index) address[index] = 0;
}

bool in_ipv4_net(const unsigned char* address, unsigned char a, unsigned char b, unsigned char c, int bits) {
  const unsigned char network[4] = {a, b, c, 0};
  return prefix_equal(address, network, 4, bits);
}

bool ipv4_in_class(const unsigned char* address, bool loopback, bool link_local, bool private_net) {
  if (loopback && in_ipv4_net(address, 127, 0, 0, 8)) return true;
  if (link_local && in_ipv4_net(address, 169, 254, 0, 16) && !in_ipv4_net(address, 169, 254, 0, 24) &&
      !in_ipv4_net(address, 169, 254, 255, 24)) {
    return true;
  }
  return private_net && (in_ipv4_net(address, 10, 0, 0, 8) || in_ipv4_net(address, 172, 16, 0, 12) ||
                         in_ipv4_net(address, 192, 168, 0, 16));
}

bool ipv6_in_class(const unsigned char* address, bool loopback, bool link_local, bool private_net) {
  static const unsigned char loopback_address[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char link_local_net[16] = {0xfe, 0x80};
  static const unsigned char private_v6_net[16] = {0xfc};
  if (loopback && std::memcmp(address, loopback_address, 16) == 0) return true;
  if (link_local && prefix_equal(address, link_local_net, 16, 10)) return true;
  return private_net && prefix_equal(address, private_v6_net, 16, 7);
}

}  // namespace

bool ip_address::ipv4_to_raw_noexcept(unsigned char out[4], const std::string& text) noexcept {
  return numeric_host(AF_INET, text, out, 4);
}

bool ip_address::ipv6_to_raw_noexcept(unsigned char out[16], const std::string& text) noexcept {
  return numeric_host(AF_INET6, text, out, 16);
}

std::string ip_address::ipv4_from_raw_noexcept(const unsigned char address[4]) noexcept {
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, address, text, sizeof text) == nullptr) return {};
  return text;
}

std::string ip_address::ipv6_from_raw_noexcept(const unsigned char address[16]) noexcept {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, address, text, sizeof text) == nullptr) return {};
  return text;
}

void ip_address::ipv4_to_raw(unsigned char out[4], const std::string& text) {
  if (!ipv4_to_raw_noexcept(out, text)) throw exception("not ipv4");
}

void ip_address::ipv6_to_raw(unsigned char out[16], const std::string& text) {
  if (!ipv6_to_raw_noexcept(out, text)) throw exception("not ipv6");
}

std::string ip_address::ipv4_from_raw(const unsigned char address[4]) {
  std::string text = ipv4_from_raw_noexcept(address);
  if (text.empty()) throw exception("cannot convert from ipv4");
  return text;
}

std::string ip_address::ipv6_from_raw(const unsigned char address[16]) {
  std::string text = ipv6_from_raw_noexcept(address);
  if (text.empty()) throw exception("cannot convert from ipv6");
  return text;
}

bool ip_address::ipv4_from_ipv6_raw_noexcept(unsigned char out[4], const unsigned char address[16]) noexcept {
  if (std::memcmp(address, mapped_prefix, 12) != 0) return false;
  std::memcpy(out, address + 12, 4);
  return true;
}

void ip_address::ipv4_apply_mask_raw(unsigned char address[4], const unsigned char mask[4]) noexcept {
  for (int i = 0; i < 4; ++i) address[i] &= mask[i];
}

void ip_address::ipv4_apply_bits_raw(unsigned char address[4], int bits) noexcept { apply_bits(address, 4, bits); }

void ip_address::ipv6_apply_bits_raw(unsigned char address[16], int bits) noexcept {
  apply_bits(address, 16, bits);
}

bool ip_address::match_ipv4_net_raw(const unsigned char address[4], const unsigned char network[4],
                                    const unsigned char mask[4]) noexcept {
  for (int i = 0; i < 4; ++i) {
    if (((address[i] ^ network[i]) & mask[i]) != 0) return false;
  }
  return true;
}

bool ip_address::is_ipv4(const std::string& text) noexcept {
  unsigned char raw[4];
  return ipv4_to_raw_noexcept(raw, text);
}

bool ip_address::is_ipv6(const std::string& text) noexcept {
  unsigned char raw[16];
  return ipv6_to_raw_noexcept(raw, text);
}

bool ip_address::is_ip(const std::string& text) noexcept { return is_ipv4(text) || is_ipv6(text); }

std::string ip_address::cleanup_noexcept(const std::string& text, bool map_ipv4) noexcept {
  unsigned char raw[16];
  if (ipv6_to_raw_noexcept(raw, text)) {
    unsigned char v4[4];
    if (map_ipv4 && ipv4_from_ipv6_raw_noexcept(v4, raw)) return ipv4_from_raw_noexcept(v4);
    return ipv6_from_raw_noexcept(raw);
  }
  if (ipv4_to_raw_noexcept(raw, text)) return ipv4_from_raw_noexcept(raw);
  return {};
}

std::string ip_address::cleanup(const std::string& text, bool map_ipv4) {
  std::string clean = cleanup_noexcept(text, map_ipv4);
  if (clean.empty()) throw exception("not ip");
  return clean;
}

bool ip_address::is_equal_noexcept(const std::string& a, const std::string& b, bool map_ipv4) noexcept {
  parsed_address first;
  parsed_address second;
  if (!first.read(a) || !second.read(b)) return false;
  if (first.v6 != second.v6 && map_ipv4) {
    first.map_to_v6();
    second.map_to_v6();
  }
  return first.v6 == second.v6 && std::memcmp(first.bytes, second.bytes, first.width_bytes()) == 0;
}

bool ip_address::in_range_noexcept(const std::string& address, const std::string& low, const std::string& high,
                                   bool map_ipv4) noexcept {
  parsed_address value;
  parsed_address from;
  parsed_address to;
  if (!value.read(address) || !from.read(low) || !to.read(high)) return false;
  if (map_ipv4) {
    value.map_to_v6();
    from.map_to_v6();
    to.map_to_v6();
  }
  if (value.v6 != from.v6 || value.v6 != to.v6) return false;
  const size_t width = value.width_bytes();
  return std::memcmp(from.bytes, value.bytes, width) <= 0 && std::memcmp(value.bytes, to.bytes, width) <= 0;
}

bool ip_address::match_net_noexcept(const std::string& address, const std::string& network, int bits,
                                    bool map_ipv4) noexcept {
  // A negative prefix would match everything; for an access rule that is
  // the wrong way to fail.
  if (bits < 0) return false;
  parsed_address value;
  parsed_address net;
  if (!value.read(address) || !net.read(network)) return false;
  if (value.v6 != net.v6 && map_ipv4) {
    if (!net.v6) bits = std::min(bits, 32) + 96;
    value.map_to_v6();
    net.map_to_v6();
  }
  if (value.v6 != net.v6) return false;
  return prefix_equal(value.bytes, net.bytes, value.width_bytes(), bits);
}

bool ip_address::is_network_noexcept(const std::string& text, network_type type) noexcept {
  const int kind = static_cast<int>(type);
  // Only a programming error gets here with another value.
  if (kind < localhost || kind > intranet) drop_dead();
  parsed_address value;
  if (!value.read(text)) return false;
  value.map_to_v6();
  const bool loopback = kind == localhost || kind == intranet;
  const bool link_local_wanted = kind == link_local || kind == intranet;
  const bool private_wanted = kind == private_net || kind == intranet;
  unsigned char v4[4];
  if (ipv4_from_ipv6_raw_noexcept(v4, value.bytes)) {
    return ipv4_in_class(v4, loopback, link_local_wanted, private_wanted);
  }
  return ipv6_in_class(value.bytes, loopback, link_local_wanted, private_wanted);
}

void ip_address::init() noexcept {}

namespace {

// The "%u" reading of a port: blanks skipped, digits up to the first other
// byte; when nothing can be read the port keeps its value.
void scan_port(const std::string& text, int32_t* port) {
  unsigned int value = 0;
  if (std::sscanf(text.c_str(), "%u", &value) == 1) *port = static_cast<int32_t>(value);
}

}  // namespace

hostport hostport::parse(const std::string& text, int32_t default_port) {
  hostport result;
  result.port = default_port;
  std::string host = text;
  const size_t open = text.find('[');
  const size_t close = text.find(']');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    if (close + 1 < text.size() && text[close + 1] == ':') scan_port(text.substr(close + 2), &result.port);
    host = text.substr(open + 1, close - open - 1);
  }
  if (ip_address::is_ipv6(host)) {
    result.host = ip_address::cleanup(host, true);
    return result;
  }
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    scan_port(host.substr(colon + 1), &result.port);
    host.erase(colon);
  }
  result.host = ip_address::is_ipv4(host) ? ip_address::cleanup(host, true) : host;
  return result;
}

std::string hostport::make(const std::string& host, int32_t port) {
  std::string shown = host;
  if (ip_address::is_ipv6(shown)) {
    shown = ip_address::cleanup(shown, true);
    if (ip_address::is_ipv6(shown) && port != 0) return "[" + shown + "]:" + std::to_string(port);
  } else if (ip_address::is_ipv4(shown)) {
    shown = ip_address::cleanup(shown, true);
  }
  if (port != 0) return shown + ":" + std::to_string(port);
  return shown;
}

uint32_t get_iaddr(const std::string& host_name) {
  uint32_t address = 0;
  if (host_name.empty() || host_name.find('\0') != std::string::npos ||
      getAddrFromName(host_name.c_str(), &address) != 0) {
    throw exception("Unknown host " + host_name);
  }
  return address;
}

tIProcessId get_hostport(std::string text, uint16_t default_port) {
  tIProcessId result(0, default_port);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    result.address = get_iaddr(text);
  } else {
    result.address = get_iaddr(text.substr(0, colon));
    result.port = static_cast<uint16_t>(vexa::atoi(text.substr(colon + 1)));
  }
  return result;
}

}  // namespace vexa

int getAddrFromName(const char* host_name, uint32_t* address) {
  if (host_name == nullptr || address == nullptr) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_name, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
  int result = -1;
  if (found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in)) {
    *address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    result = 0;
  }
  freeaddrinfo(found);
  return result;
}
