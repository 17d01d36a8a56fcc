#include "vexa-rpt/http-tunnels/tunnel_target.h"

#include "base/config/config_store.h"
#include "base/core/random.h"
#include "base/core/xstd.h"
#include "base/net/ip_address.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace vexa {

namespace {

const char k_saved_ip_key[] = "AutoTransport/Last public IP/";
const char k_load_balancer_prefix[] = "geo*.";
const char k_tunnel_content_type[] = "application/octet-stream";

void append_random_letters(std::string& out, int count) {
  for (int i = 0; i < count; ++i) out += static_cast<char>('a' + vexa::rand() % 26);
}

void append_letter_pairs(std::string& out, const unsigned char* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    out += static_cast<char>('a' + (bytes[i] >> 4));
    out += static_cast<char>('a' + (bytes[i] & 15));
  }
}

std::string saved_ip_or_empty(const std::string& target) {
  try {
    return my_saved_ip(target);
  } catch (...) {
    // A store that cannot be read only costs the label its address.
    return {};
  }
}

void append_star_label(std::string& out, const std::string& target) {
  if (!target.empty()) {
    const std::string ip = saved_ip_or_empty(target);
    unsigned char v4[4];
    unsigned char v6[16];
    if (ip_address::ipv4_to_raw_noexcept(v4, ip)) {
      out += "myip";
      append_letter_pairs(out, v4, 4);
      append_random_letters(out, 4);
      return;
    }
    if (ip_address::ipv6_to_raw_noexcept(v6, ip)) {
      out += "myiz";
      append_letter_pairs(out, v6, 16);
      append_random_letters(out, 4);
      return;
    }
  }
  append_random_letters(out, 7);
}

}  // namespace

std::string boost_transport_tgt(std::string target) {
  const size_t star = target.find('*');
  if (star == std::string::npos) return target;
  target.erase(0, star + 1);
  const size_t dot = target.find('.');
  if (dot != std::string::npos) target.erase(0, dot);
  return target;
}

std::string my_saved_ip(std::string target) {
  return xstd::get_config_string_ex(xstd::storage_user, k_saved_ip_key + boost_transport_tgt(std::move(target)),
                                    nullptr);
}

void save_my_ip(std::string target, std::string ip) {
  xstd::set_config_string_ex(xstd::storage_user, k_saved_ip_key + boost_transport_tgt(std::move(target)), ip,
                             xstd::storage_file);
}

std::string expand_star(std::string pattern, std::string target) {
  std::string out;
  for (const char c : pattern) {
    if (c == '*')
      append_star_label(out, target);
    else
      out += c;
  }
  return out;
}

std::string lb_string(target_pair target) {
  if (target.second != no_lb_server) set_lb_server(target.second, target.first);
  return target.first;
}

bool set_target(const fmt_dbg& log, target_pair& target, const std::string& pattern, std::string address,
                const set_target_opts* opts) {
  int lb = no_lb_server;
  extract_lb_server(lb, address);

  unsigned char v4[4];
  if (pattern.starts_with(k_load_balancer_prefix) && ip_address::ipv4_to_raw_noexcept(v4, address)) {
    std::string dashed = ip_address::ipv4_from_raw_noexcept(v4);
    for (char& c : dashed)
      if (c == '.') c = '-';
    target = {"quorlumvar-" + dashed + ".randip" + pattern.substr(4), lb};
    log.log_fmt_s("destination address was set to [%1%] (DNS load balancer mode)", lb_string(target));
    return true;
  }

  if (opts && opts->current && ip_address::is_ip(*opts->current))
    address = *opts->current;
  else
    address = expand_star(address, pattern);
  if (address == target.first && lb == target.second) return false;
  target = {address, lb};
  log.log_fmt_s("destination address was set to [%1%]", lb_string(target));
  return true;
}

bool set_target(const fmt_dbg& log, target_pair& target, const std::string& pattern, const xstd::http& response,
                const set_target_serverfield_opts* opts) {
  return set_target_serverfield(log, target, pattern, response.get_field("Server"), opts);
}

bool set_target_serverfield(const fmt_dbg& log, target_pair& target, const std::string& pattern,
                            const std::string& field, const set_target_serverfield_opts* opts) {
  const std::string server = get_server_from_serverfield(field, opts ? opts->fourth_field : false);
  if (server.empty()) return false;
  return set_target(log, target, pattern, server, opts);
}

std::string get_server_from_serverfield(const xstd::http& response, bool fourth_word) {
  return get_server_from_serverfield(response.get_field("Server"), fourth_word);
}

bool is_http_tunnel(const std::string& content_type) {
  if (xstd::lc(content_type) == k_tunnel_content_type) return true;
  static const errlog log("AutoTransport");
  log.log_fmt_s("not HTTP tunnel Content-Type: [%1%]", content_type);
  return false;
}

bool is_http_tunnel(const xstd::http& response) { return is_http_tunnel(response.get_field("Content-Type")); }

void error_conn_link(std::string) {}

}  // namespace vexa
