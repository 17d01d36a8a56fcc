#include "vskr/protocol/handshake.h"

#include <algorithm>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "vskr/protocol/messages.h"

namespace vskr {
namespace {

const vexa::errlog g_log("vskr_handshake");

constexpr uint8_t k_security_none = 1;
constexpr char k_auth_failure_reason[] = "invalid authentication type!";

bool is_3_9(const version& v) { return v.major == 3 && v.minor == 9; }

}  // namespace

bool viewer_read_version(stream_in& in, stream_out& out) {
  version offered = read_version(in);
  if (offered.major < 0) throw vexa::exception("invalid init string");
  if (offered.major < 3 || (offered.major == 3 && offered.minor < 7)) throw vexa::exception("unsupported protocol");
  if (offered.major > 3 || offered.minor > 9) offered = {3, 9};
  g_log.log_fmt_ii("Server Protocol %1%.%2%", offered.major, offered.minor);
  write_version(out, offered.major, offered.minor);
  return is_3_9(offered);
}

void viewer_read_security_types(stream_in& in, stream_out& out) {
  const uint8_t count = read_u8(in);
  std::vector<uint8_t> types(count);
  if (count == 0) {
    g_log.log_fmt_i("authCount=%1%", count);
    throw vexa::exception("no auth scheme");
  }
  read_bytes(in, types.data(), count);
  g_log.log_fmt_i("authCount=%1%", count);
  const bool valid = std::find(types.begin(), types.end(), k_security_none) != types.end();
  g_log.log_fmt_i("valid auth=%1%", valid ? 1 : 0);
  if (!valid) throw vexa::exception("unsupported auth scheme");
  write_u8(out, k_security_none);
}

void viewer_read_security_result(stream_in& in, stream_out& out) {
  const uint32_t result = read_plain_u32(in);
  g_log.log_fmt_i("authResult=%1%", static_cast<int>(result));
  if (result != 0) throw vexa::exception("invalid authResult");
  write_u8(out, 1);
}

server_init viewer_read_server_init(stream_in& in) {
  server_init init;
  init.width = read_plain_u16(in);
  init.height = read_plain_u16(in);
  init.format = read_pixel_format(in);
  init.name = read_wire_string(in);
  return init;
}

void server_write_version(stream_out& out) {
  write_version(out, 3, 9);
  g_log.log_fmt("protocol version string sent");
}

bool server_read_version(stream_in& in, stream_out& out) {
  const version wanted = read_version(in);
  g_log.log_fmt_ii("client wants %1%,%2%", wanted.major, wanted.minor);
  if (wanted.major < 0) {
    g_log.log_fmt("protocol init string not valid");
    throw vexa::exception("invalid protocol string");
  }
  write_u8(out, 1);
  write_u8(out, k_security_none);
  g_log.log_fmt("security type OK");
  return is_3_9(wanted);
}

void server_read_security_type(stream_in& in, stream_out& out) {
  if (read_u8(in) == k_security_none) {
    write_plain_u32(out, 0);
    g_log.log_fmt("handshake successful");
    return;
  }
  write_plain_u32(out, 1);
  write_string(out, k_auth_failure_reason);
  g_log.log_fmt("invalid authentication type failed");
  throw vexa::exception("invalid authentication string");
}

bool server_read_client_init(stream_in& in) {
  const bool shared = read_u8(in) != 0;
  g_log.log_fmt_i("multiple clients allowed %1%", shared ? 1 : 0);
  return shared;
}

void server_write_init(stream_out& out, const server_init& init) {
  write_plain_u16(out, static_cast<uint16_t>(init.width));
  write_plain_u16(out, static_cast<uint16_t>(init.height));
  write_pixel_format(out, init.format);
  write_string(out, init.name);
}

std::string desktop_name_of(const std::string& host_name) {
  const size_t dot = host_name.find('.');
  if (dot == std::string::npos) return "\\" + host_name;
  return host_name.substr(dot + 1) + "\\" + host_name.substr(0, dot);
}

}  // namespace vskr
