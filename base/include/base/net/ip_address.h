#pragma once

#include <cstdint>
#include <string>

// Text and raw forms of IPv4 and IPv6 addresses, host-and-port texts and a
// small IPv4 resolver. Raw addresses are in network byte order (first octet
// first). What counts as a numeric address is what the system's numeric
// host parser accepts; no function of vexa::ip_address ever looks up a name.
// Everything here is stateless and may run on any thread.

namespace vexa {

class ip_address {
public:
  ip_address() = delete;

  // Address classes of is_network_noexcept.
  enum network_type {
    localhost = 0,   // 127.0.0.0/8 and ::1
    link_local = 1,  // 169.254.0.0/16 without its first and last /24, fe80::/10
    private_net = 2, // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
    intranet = 3,    // any of the three above
  };

  // Text to raw; false (out untouched) when the text is no numeric address of
  // the family. A scope suffix that the parser accepts is not kept.
  static bool ipv4_to_raw_noexcept(unsigned char out[4], const std::string& text) noexcept;
  static bool ipv6_to_raw_noexcept(unsigned char out[16], const std::string& text) noexcept;

  // Raw to text (dotted decimal; compressed IPv6, an IPv4-mapped address as
  // ::ffff:a.b.c.d); empty when it cannot be formatted.
  static std::string ipv4_from_raw_noexcept(const unsigned char address[4]) noexcept;
  static std::string ipv6_from_raw_noexcept(const unsigned char address[16]) noexcept;

  // The throwing forms: "not ipv4", "not ipv6", "cannot convert from ipv4",
  // "cannot convert from ipv6".
  static void ipv4_to_raw(unsigned char out[4], const std::string& text);
  static void ipv6_to_raw(unsigned char out[16], const std::string& text);
  static std::string ipv4_from_raw(const unsigned char address[4]);
  static std::string ipv6_from_raw(const unsigned char address[16]);

  // True when address is IPv4-mapped (::ffff:0:0/96); out then holds its
  // last 4 bytes, else it is left untouched.
  static bool ipv4_from_ipv6_raw_noexcept(unsigned char out[4], const unsigned char address[16]) noexcept;

  // address = address AND mask, byte by byte.
  static void ipv4_apply_mask_raw(unsigned char address[4], const unsigned char mask[4]) noexcept;
  // Keep the first bits bits and clear the rest; nothing changes when bits
  // reaches the width, everything is cleared when it is 0 or less.
  static void ipv4_apply_bits_raw(unsigned char address[4], int bits) noexcept;
  static void ipv6_apply_bits_raw(unsigned char address[16], int bits) noexcept;
  // True when address and network agree on every bit set in mask.
  static bool match_ipv4_net_raw(const unsigned char address[4], const unsigned char network[4],
                                 const unsigned char mask[4]) noexcept;

  // Whether the text is a numeric address of the family (no brackets, no
  // names); is_ip tries IPv4, then IPv6.
  static bool is_ipv4(const std::string& text) noexcept;
  static bool is_ipv6(const std::string& text) noexcept;
  static bool is_ip(const std::string& text) noexcept;

  // The canonical text of an address: the system's printing of its bytes;
  // with map_ipv4 an IPv4-mapped IPv6 address gives its dotted IPv4 text.
  // Empty (cleanup: throws "not ip") when the text is no address.
  static std::string cleanup_noexcept(const std::string& text, bool map_ipv4) noexcept;
  static std::string cleanup(const std::string& text, bool map_ipv4);

  // The comparisons read each text as IPv6, else as IPv4, and are false when
  // a text is neither. With map_ipv4, IPv4 operands are taken in their
  // IPv4-mapped IPv6 form where the families would otherwise differ; the
  // families must then agree.
  //
  // Same family and same bytes.
  static bool is_equal_noexcept(const std::string& a, const std::string& b, bool map_ipv4) noexcept;
  // low <= address <= high as unsigned big-endian numbers.
  static bool in_range_noexcept(const std::string& address, const std::string& low, const std::string& high,
                                bool map_ipv4) noexcept;
  // The first bits bits agree (all bytes when bits reaches the width). A
  // mapped IPv4 network gets 96 added to bits. A negative bits matches
  // nothing.
  static bool match_net_noexcept(const std::string& address, const std::string& network, int bits,
                                 bool map_ipv4) noexcept;
  // Whether the address lies in the class; an IPv4 address, plain or
  // IPv4-mapped, is tested against the IPv4 networks, any other IPv6 address
  // against the IPv6 ones. A type outside the enumeration ends the process.
  static bool is_network_noexcept(const std::string& text, network_type type) noexcept;

  // Start-up hook of the module; it has nothing to do.
  static void init() noexcept;
};

// A host and a port, with IPv6 hosts in brackets in the text form.
struct hostport {
  std::string host;
  int32_t port = 0;

  // "[v6]:port", "[v6]", "host:port" or "host". The port is read as decimal
  // digits after optional blanks; when none can be read it stays
  // default_port. A numeric host comes back in its canonical form (an
  // IPv4-mapped one as IPv4); an IPv6 address without brackets is all host.
  static hostport parse(const std::string& text, int32_t default_port);
  // host and ":port" (brackets around an IPv6 host); the host alone for port 0.
  static std::string make(const std::string& host, int32_t port);
};

// Resolves host_name through the system resolver, IPv4 only. The address
// is in host byte order. Throws "Unknown host " + the name when the name is
// empty or does not resolve.
uint32_t get_iaddr(const std::string& host_name);

}  // namespace vexa

// An IPv4 address (host byte order) and a port.
struct tIProcessId {
  tIProcessId() = default;
  tIProcessId(uint32_t address_, uint16_t port_) : address(address_), port(port_) {}

  uint32_t address = 0;
  uint16_t port = 0;
};

// 0 with the first IPv4 address of host_name (host byte order) in *address,
// -1 when it does not resolve.
int getAddrFromName(const char* host_name, uint32_t* address);

namespace vexa {

// "name" or "name:port", resolved with get_iaddr (which throws for unknown
// names). The port is the decimal number after the first colon (0 when none
// can be read), truncated to 16 bits; default_port without a colon.
tIProcessId get_hostport(std::string text, uint16_t default_port);

}  // namespace vexa
