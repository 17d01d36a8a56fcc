#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/tasks/executor.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/tcp/netmt.h"

namespace vexa {

// Runs the request/response exchange that opens an HTTP-based transport and
// answers proxy authentication (Digest, Basic, NTLM) on the way. It owns no
// socket: the connection feeds it every received block, sends what it
// writes and acts on the result code. No locks: every call comes from the
// executor of the connection it serves.
class httpt_auth_engine {
public:
  enum result_code : int32_t {
    auth_continue = 0,
    auth_reset_connection = 1,
    auth_new_engine = 2,
    auth_done = 3,
    auth_need_credentials = 4,
    auth_error = 5,
    auth_failed = 6,
  };

  // The credential prompt. get_credentials may block for the user; it runs
  // on the executor from prompt_executor and never touches the engine.
  class i_httpt_password : public refc_obj_class {
  public:
    ~i_httpt_password() override = default;
    virtual vexa::executor prompt_executor() = 0;
    // retry is true when the proxy rejected the credentials given before.
    // Throwing a vexa::exception refuses.
    virtual void get_credentials(bool retry, const std::string& hostport, std::string& user,
                                 std::string& password) = 0;
  };

  // previous is the engine of the earlier connection of the same chain, or
  // null; a POST engine needs one (it probes with the challenge it learnt).
  httpt_auth_engine(const xstd::http& request, const std::string& host, int port, const httpt_auth_engine* previous);
  httpt_auth_engine(const httpt_auth_engine&) = delete;
  httpt_auth_engine& operator=(const httpt_auth_engine&) = delete;
  ~httpt_auth_engine();

  // Takes every received block (an empty one to start or to resume) and
  // appends the bytes to send to out.
  int32_t received(netbuf& in, netmt_packet_handled& handled, netbuf& out);
  void set_credentials(const std::string& hostport, const std::string& user, const std::string& password);
  void connection_was_reset();
  // After auth_done: the bytes that followed the exchange, in one block
  // with one handle that stands for all of theirs.
  void flush_received(netbuf& data, netmt_packet_handled& handled);

  // The head of the last response read; after auth_done the answer that
  // opened the transport.
  const xstd::http& response() const { return response_; }

  // What the engine wrote, for the connection's "Sending" log line: the
  // head with the values of its authorization fields left out, so that no
  // credentials reach the log.
  static std::string text_for_log(const netbuf& out);

private:
  // Each step either moves the state on (k_keep_going in the source) or
  // gives the code received returns.
  void write_request(netbuf& out);
  int32_t read_head();
  int32_t consume_body();
  void credentials_added();
  int32_t choose_scheme();
  int32_t decide_on_head();
  void split_ntlm_user();
  bool is_upgrade() const;
  int32_t finish(int32_t code);

  int32_t state_ = 0;
  refc_obj<i_netmt_queue> queue_;
  xstd::http request_;
  xstd::http response_;
  bool is_post_ = false;
  std::string post_content_length_;
  bool proxy_auth_required_ = false;
  bool scheme_tried_ = false;
  int32_t ntlm_step_ = 0;
  std::string ntlm_domain_;
  std::string ntlm_user_;
  std::string hostport_;
  std::string user_;
  std::string password_;
  bool credentials_set_ = false;
  int32_t result_ = auth_continue;
  int64_t body_done_ = 0;
};

}  // namespace vexa
