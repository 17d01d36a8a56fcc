#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/log/errlog.h"
#include "vexa-rpt/http-tunnels/http_head.h"

namespace vexa {

// The log channel that the rewriting helpers write to: the caller's own.
using fmt_dbg = errlog;

// A relay target: its host and its load-balancer number.
using target_pair = std::pair<std::string, int32_t>;
// The load-balancer number of a target that has none.
constexpr int32_t no_lb_server = 2147483647;

struct set_target_opts {
  // The caller's present address; when it is an IP address it is kept.
  const std::string* current = nullptr;
};

struct set_target_serverfield_opts : set_target_opts {
  // Take the fourth word of the "Server" field when it has four.
  bool fourth_field = false;
};

// The key under which a target's last public IP is saved: everything up to
// the first '*' and the label after it removed, so that all patterns
// "<label>*.<domain>" share the key ".<domain>".
std::string boost_transport_tgt(std::string target);
// The public IP saved for target's key, empty when there is none.
std::string my_saved_ip(std::string target);
void save_my_ip(std::string target, std::string ip);

// pattern with every '*' replaced by a label carrying the public IP saved
// for target ("myip"/"myiz", the address's bytes as letter pairs, 4 random
// letters), or by 7 random letters when there is none or target is empty.
std::string expand_star(std::string pattern, std::string target);

// The host, with the prefix "-<lb>-." when an lb is set.
std::string lb_string(target_pair target);

// Points target at address (which may carry an lb prefix), expanding its
// stars; a pattern "geo*.<domain>" with an IPv4 address builds the DNS
// load-balancer name instead. Logs and returns true when target changed
// (always in load-balancer mode).
bool set_target(const fmt_dbg& log, target_pair& target, const std::string& pattern, std::string address,
                const set_target_opts* opts);
// As set_target_serverfield on the response's "Server" field.
bool set_target(const fmt_dbg& log, target_pair& target, const std::string& pattern, const xstd::http& response,
                const set_target_serverfield_opts* opts);
// Points target at the server that the "Server" field names; false without
// a change when it names none.
bool set_target_serverfield(const fmt_dbg& log, target_pair& target, const std::string& pattern,
                            const std::string& field, const set_target_serverfield_opts* opts);

// get_server_from_serverfield on the response's "Server" field.
std::string get_server_from_serverfield(const xstd::http& response, bool fourth_word);

// Whether the Content-Type is exactly "application/octet-stream" (any
// case); logs the value otherwise.
bool is_http_tunnel(const std::string& content_type);
bool is_http_tunnel(const xstd::http& response);

// The redirect target of a refused tunnel answer is not followed.
void error_conn_link(std::string target);

}  // namespace vexa
