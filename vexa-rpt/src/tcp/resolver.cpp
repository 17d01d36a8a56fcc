/*
 * Resolves a host and port to TCP addresses with getaddrinfo and renders requests and results as
 * log text. resolve_tcp checks the port and builds the hints, then hands over to
 * getaddrinfo_with_retry, which does the lookup, the logging, the retry and the error report. The
 * text helpers print known constants by name and fall back to hexadecimal, so an unfamiliar value
 * still shows up in the log.
 */
#include "resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "base/core/exception.h"
#include "tcp_socket.h"
#include "vexa-rpt/tcp/tcp.h"

namespace vexa {
namespace {

std::string hex_text(unsigned value) {
  // Room enough for a 32-bit value: "0x", eight digits and the terminator take 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Joins the names of the set flags with '|' and appends the bits no name covers as one hexadecimal
// number. AI_PASSIVE with an unlisted bit 0x4000 gives "AI_PASSIVE|0x4000".
std::string flags_text(int flags) {
  static const struct {
    int flag;
    const char* name;
  } names[] = {
      {AI_PASSIVE, "AI_PASSIVE"},   {AI_CANONNAME, "AI_CANONNAME"}, {AI_NUMERICHOST, "AI_NUMERICHOST"},
      {AI_NUMERICSERV, "AI_NUMERICSERV"}, {AI_V4MAPPED, "AI_V4MAPPED"}, {AI_ALL, "AI_ALL"},
      {AI_ADDRCONFIG, "AI_ADDRCONFIG"},
  };
  std::string text;
  unsigned rest = static_cast<unsigned>(flags);
  for (const auto& entry : names) {
    if ((rest & static_cast<unsigned>(entry.flag)) == 0) continue;
    rest &= ~static_cast<unsigned>(entry.flag);
    if (!text.empty()) text += '|';
    text += entry.name;
  }
  // The second condition covers flags of 0, which print as "0x0" instead of an empty field.
  if (rest != 0 || text.empty()) {
    if (!text.empty()) text += '|';
    text += hex_text(rest);
  }
  return text;
}

std::string family_text(int family) {
  switch (family) {
    case AF_UNSPEC: return "AF_UNSPEC";
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    default: return hex_text(static_cast<unsigned>(family));
  }
}

std::string socktype_text(int type) {
  switch (type) {
    case SOCK_STREAM: return "SOCK_STREAM";
    case SOCK_DGRAM: return "SOCK_DGRAM";
    default: return hex_text(static_cast<unsigned>(type));
  }
}

std::string protocol_text(int protocol) {
  switch (protocol) {
    case IPPROTO_TCP: return "IPPROTO_TCP";
    case IPPROTO_UDP: return "IPPROTO_UDP";
    default: return hex_text(static_cast<unsigned>(protocol));
  }
}

std::string address_text(const addrinfo& entry) {
  if (entry.ai_addr == nullptr || entry.ai_addrlen == 0) return "{}";
  sockaddr_storage storage{};
  // The copy is bounded on both sides: ai_addr may point to something much shorter than
  // sockaddr_storage, such as an IPv4 address, and a longer length must not overrun storage. The
  // bytes not copied stay zero.
  std::memcpy(&storage, entry.ai_addr, std::min<size_t>(entry.ai_addrlen, sizeof storage));
  return sockaddr_debug_text(storage);
}

const char* or_null(const char* text) { return text ? text : "(null)"; }

void log_request(const char* node, const char* service, const addrinfo* hints) {
  fmt line("getaddrinfo node=[%1%] service=%2% hints=%3%");
  line.add(or_null(node)).add(or_null(service)).add(hints ? addrinfo_debug_text(*hints) : "(null)");
  netmt_unix_log().log(line.str());
}

}  // namespace

addrinfo_list getaddrinfo_with_retry(const char* node, const char* service, const addrinfo* hints) {
  // Declared outside the loop because hints points to it during the second round. The caller's own
  // hints are never modified.
  addrinfo without_addrconfig{};
  for (;;) {
    if (g_netmt_tcpip_resolver_log) log_request(node, service, hints);
    addrinfo* result = nullptr;
    const int code = getaddrinfo(node, service, hints, &result);
    if (code == 0) {
      // The list takes ownership before anything is logged, so the entries are freed even if
      // logging throws.
      addrinfo_list list(result);
      if (g_netmt_tcpip_resolver_log) {
        for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next)
          netmt_unix_log().log_fmt_s("... %1%", addrinfo_debug_text(*entry));
      }
      return list;
    }
    // Any error code leads to the retry, not just particular ones. The loop still ends, since the
    // second round's hints lack the flag and another failure falls through to the throw, which
    // reports the code of that last attempt.
    if (hints && (hints->ai_flags & AI_ADDRCONFIG)) {
      if (g_netmt_tcpip_resolver_log) netmt_unix_log().log_fmt_i("... error %1%, retrying without AI_ADDRCONFIG", code);
      without_addrconfig = *hints;
      without_addrconfig.ai_flags &= ~AI_ADDRCONFIG;
      hints = &without_addrconfig;
      continue;
    }
    std::string message = "getaddrinfo error: " + std::to_string(code);
    const char* text = gai_strerror(code);
    if (text && *text) message += std::string(" '") + text + "'";
    throw exception(message);
  }
}

std::string addrinfo_debug_text(const addrinfo& entry) {
  // A null ai_canonname prints as empty brackets. That is the usual case, as getaddrinfo fills the
  // name in only on request and only in the first entry.
  return "{ai_flags=" + flags_text(entry.ai_flags) + ",ai_family=" + family_text(entry.ai_family) +
         ",ai_socktype=" + socktype_text(entry.ai_socktype) + ",ai_protocol=" + protocol_text(entry.ai_protocol) +
         ",ai_addr=" + address_text(entry) + ",ai_canonname=[" + (entry.ai_canonname ? entry.ai_canonname : "") +
         "]}";
}

std::string port_service_text(int port) {
  if (port < 0 || port > 65535) throw exception("invalid port " + std::to_string(port));
  return std::to_string(port);
}

addrinfo_list resolve_tcp(const std::string& host, int port, int flags) {
  // Value-initialised because getaddrinfo requires the hint fields not set below to be zero or
  // null.
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  // Fixing socket type and protocol keeps the resolver from listing the same address once for each
  // type it knows.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // Kept in a named string because the c_str pointer must stay valid throughout the lookup. A bad
  // port throws here, before the resolver is asked.
  const std::string service = port_service_text(port);
  return getaddrinfo_with_retry(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints);
}

}  // namespace vexa
