#include "vexa-rpt/http-tunnels/httpt_auth_engine.h"

#include <utility>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net/ip_address.h"
#include "vexa-rpt/http-tunnels/http_auth.h"
#include "vexa-rpt/http-tunnels/ntlm.h"
#include "vexa-rpt/http-tunnels/tunnel_target.h"

namespace vexa {

namespace {

const errlog log("HTTP tunnel authenticator");

// Returned by a step that has not reached an answer for the caller yet.
constexpr int32_t k_keep_going = -100;

const char* const k_content_length = "Content-Length";

}  // namespace

httpt_auth_engine::httpt_auth_engine(const xstd::http& request, const std::string& host, int port,
                                     const httpt_auth_engine* previous)
    : queue_(i_netmt_queue::create()),
      request_(request),
      is_post_(request.method == "POST"),
      hostport_(hostport::make(host, port)) {
  response_.is_request = false;
  if (is_post_) {
    if (!previous) throw exception::function("httpt_auth_engine");
    post_content_length_ = request_.get_field(k_content_length);
  }
  if (previous) {
    proxy_auth_required_ = previous->proxy_auth_required_;
    if (previous->credentials_set_ && previous->hostport_ == hostport_) {
      user_ = previous->user_;
      password_ = previous->password_;
      credentials_set_ = true;
    }
  }
}

httpt_auth_engine::~httpt_auth_engine() = default;

int32_t httpt_auth_engine::received(netbuf& in, netmt_packet_handled& handled, netbuf& out) {
  if (queue_ && !in.empty()) {
    log.log_fmt_s("Received [%1%]", in.to_string());
    queue_->push(in, handled, true);
  }
  if (state_ == 0) {
    if (is_post_ && proxy_auth_required_) {
      log.log_fmt("Using null POST probe to retrieve server challenge");
      request_.set_field(k_content_length, "0");
    }
    state_ = 1;
  }
  for (;;) {
    int32_t answer = k_keep_going;
    switch (state_) {
      case 1:
        write_request(out);
        break;
      case 2:
        answer = read_head();
        break;
      case 3:
      case 4:
        answer = consume_body();
        break;
      case 5:
        return auth_reset_connection;
      case 6:
        credentials_added();
        break;
      case 7:
        answer = choose_scheme();
        break;
      case 8:
        return auth_continue;
      default:
        return result_;
    }
    if (answer != k_keep_going) return answer;
  }
}

void httpt_auth_engine::write_request(netbuf& out) {
  response_ = xstd::http();
  response_.is_request = false;
  request_.pop(out);
  if (is_post_ && request_.get_field(k_content_length) != "0") {
    // The proxy answers a POST only after its body, which the tunnel sends
    // next; a head that carries a body is taken as accepted.
    log.log_fmt("Assuming OK for POST");
    finish(auth_done);
  } else {
    state_ = 2;
  }
}

int32_t httpt_auth_engine::read_head() {
  netbuf block;
  netmt_packet_handled block_handled;
  if (!queue_->pop(block, block_handled, false)) return result_;
  netbuf rest;
  if (!response_.push(block, rest)) return result_;
  if (!rest.empty()) queue_->push(rest, block_handled, false);
  return decide_on_head();
}

int32_t httpt_auth_engine::consume_body() {
  const int64_t total = response_.content_length();
  while (body_done_ < total) {
    netbuf block;
    netmt_packet_handled block_handled;
    if (!queue_->pop(block, block_handled, false)) return result_;
    const int64_t missing = total - body_done_;
    if (block.size() > missing) {
      block.erase_front(static_cast<int>(missing));
      body_done_ += missing;
      queue_->push(block, block_handled, false);
    } else {
      body_done_ += block.size();
    }
    log.log("Waiting for response content to be complete (done = " + std::to_string(body_done_) +
            " bytes, total = " + std::to_string(total) + " bytes)");
  }
  log.log_fmt("Response content done");
  if (state_ == 3) return finish(auth_done);
  state_ = 1;
  return k_keep_going;
}

void httpt_auth_engine::credentials_added() {
  if (is_post_ && ntlm_step_ != 1) {
    // A request without a length of its own gets none back.
    if (post_content_length_.empty()) {
      request_.erase_field(k_content_length);
    } else {
      request_.set_field(k_content_length, post_content_length_);
    }
  }
  if (ntlm_step_ == 2) {
    // The authenticate message must travel on the connection that carried
    // the challenge.
    body_done_ = 0;
    state_ = 4;
  } else {
    log.log_fmt("Resetting connection");
    state_ = 5;
  }
}

bool httpt_auth_engine::is_upgrade() const {
  return request_.method == "GET" && xstd::lc(request_.get_field("Connection")).find("upgrade") != std::string::npos;
}

int32_t httpt_auth_engine::decide_on_head() {
  const int32_t status = response_.status;
  const bool upgrade = is_upgrade();
  if (status == 200 && !upgrade) {
    if (request_.method == "GET" && !is_http_tunnel(response_)) {
      log.log_fmt("Invalid 200 response");
      return finish(auth_error);
    }
    log.log_fmt("OK");
    if (request_.method == "CONNECT") {
      body_done_ = 0;
      state_ = 3;
      return k_keep_going;
    }
    return finish(auth_done);
  }
  if (status == 101 && upgrade) {
    log.log_fmt("OK (protocol)");
    body_done_ = 0;
    state_ = 3;
    return k_keep_going;
  }
  if (status >= 300 && status <= 399) {
    const std::string location = response_.get_field("Location");
    log.log_fmt_s("Redirect (error): %1%", location);
    error_conn_link(location);
    return finish(auth_error);
  }
  if (status == 407) {
    log.log_fmt_s("Proxy authorization required for %1%", request_.method);
    proxy_auth_required_ = true;
    if (credentials_set_) {
      state_ = 7;
      return k_keep_going;
    }
    log.log_fmt("Credentials were not (yet) provided");
    state_ = 8;
    result_ = auth_need_credentials;
    return result_;
  }
  log.log_fmt_i("Cannot handle response code %1%", status);
  return finish(auth_error);
}

int32_t httpt_auth_engine::choose_scheme() {
  if (ntlm_step_ == 1) {
    log.log_fmt("NTLM 2->3");
    xnet::set_ntlm_ff_auth3(request_, true, response_, ntlm_domain_, ntlm_user_, password_);
    ntlm_step_ = 2;
    state_ = 6;
    return k_keep_going;
  }
  if (ntlm_step_ == 2 || scheme_tried_) {
    log.log_fmt(ntlm_step_ == 2 ? "NTLM authentication failed" : "HTTP authentication failed");
    state_ = 8;
    result_ = auth_failed;
    return result_;
  }
  const xnet::http_auth_challenges challenges = xnet::get_http_auth(response_, true);
  const auto digest = challenges.find("digest");
  if (digest != challenges.end() && xnet::can_digest_auth(digest->second, false)) {
    log.log_fmt("Trying Digest");
    scheme_tried_ = true;
    xnet::set_digest_auth(request_, true, digest->second, user_, password_, false, std::string());
  } else if (challenges.count("basic")) {
    log.log_fmt("Trying Basic");
    scheme_tried_ = true;
    xnet::set_basic_auth(request_, true, user_, password_);
  } else if (challenges.count("ntlm")) {
    log.log_fmt("Trying NTLM");
    split_ntlm_user();
    log.log_args("NTLM user=[%1%] domain=[%2%]", ntlm_user_.c_str(), ntlm_domain_);
    xnet::set_ntlm_ff_auth1(request_, true);
    ntlm_step_ = 1;
  } else {
    log.log_fmt("No known authentication algorithm");
    return finish(auth_error);
  }
  state_ = 6;
  return k_keep_going;
}

void httpt_auth_engine::split_ntlm_user() {
  const size_t at = user_.find('@');
  if (at != std::string::npos) {
    ntlm_user_ = user_.substr(0, at);
    ntlm_domain_ = user_.substr(at + 1);
    return;
  }
  const size_t backslash = user_.find('\\');
  if (backslash != std::string::npos) {
    ntlm_domain_ = user_.substr(0, backslash);
    ntlm_user_ = user_.substr(backslash + 1);
    if (ntlm_domain_ == ".") ntlm_domain_.clear();
    return;
  }
  ntlm_user_ = user_;
}

int32_t httpt_auth_engine::finish(int32_t code) {
  result_ = code;
  state_ = -1;
  return code;
}

void httpt_auth_engine::set_credentials(const std::string& hostport, const std::string& user,
                                        const std::string& password) {
  if (state_ != 8 || hostport != hostport_) throw exception::function("set_credentials");
  user_ = user;
  password_ = password;
  credentials_set_ = true;
  if (result_ == auth_need_credentials) {
    result_ = auth_continue;
    state_ = 7;
  } else {
    finish(auth_new_engine);
  }
}

void httpt_auth_engine::connection_was_reset() {
  if (state_ != 5) throw exception::function("connection_was_reset");
  queue_ = i_netmt_queue::create();
  state_ = 1;
}

void httpt_auth_engine::flush_received(netbuf& data, netmt_packet_handled& handled) {
  if (state_ != -1 || result_ != auth_done || !queue_) throw exception::function("flush_received");
  refc_obj<i_netmt_join_packet_handled> join = i_netmt_join_packet_handled::create();
  netbuf collected;
  netbuf block;
  netmt_packet_handled block_handled;
  while (queue_->pop(block, block_handled, false)) {
    collected.append_move(block);
    join->add(block_handled);
  }
  queue_ = refc_obj<i_netmt_queue>();
  data = std::move(collected);
  handled = netmt_packet_handled(refc_voidp::of(join.get()));
}

std::string httpt_auth_engine::text_for_log(const netbuf& out) {
  const std::string text = out.to_string();
  std::string logged;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, next - at);
    const std::string bare = xstd::trim("\r\n", line);
    if (bare.empty()) {
      // The head ends here; what follows is body and is kept as it is.
      logged += text.substr(at);
      break;
    }
    const size_t colon = line.find(':');
    const std::string name =
        colon == std::string::npos ? std::string() : xstd::lc(xstd::trim(" \t", line.substr(0, colon)));
    if (name == "proxy-authorization" || name == "authorization") {
      logged += line.substr(0, colon + 1);
      if (end != std::string::npos) logged += line[line.size() - 2] == '\r' ? "\r\n" : "\n";
    } else {
      logged += line;
    }
    at = next;
  }
  return logged;
}

}  // namespace vexa
