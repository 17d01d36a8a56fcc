#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpc_wrapper.h"

namespace vexa {
class rptSRMux;
}

namespace quor {

// The numbered server calls of a session, made on the RPC wrapper that the
// session multiplexer runs on "QUORRPC". A request is the arguments in
// order and the function code last; a reply ends in its status.
//
// Held only through vexa::object<control_rpc>: the last handle going away
// disconnects the RPC channel's transport, which ends the server RPC of
// that multiplexer. Every call throws vexa::exception "get" before sending
// anything when the object holds no wrapper; a synchronous call cancelled
// by the wrapper throws vexa::exception with the wrapper's text; a refusal
// by the server throws control_rpc::exception.
class control_rpc {
public:
  // The error of a reply.
  struct exception {
    int32_t code;
    std::string text;
  };

  // Error codes of a refused call. There is no 3: that is the success
  // status of a reply with a value.
  static constexpr int32_t E_PROTOCOL = 1;
  static constexpr int32_t E_ERROR = 2;
  static constexpr int32_t E_NOT_EXISTING = 4;
  static constexpr int32_t E_RESOLVE = 5;
  static constexpr int32_t E_NOT_ALLOWED = 6;
  static constexpr int32_t E_ALREADY = 7;
  static constexpr int32_t E_PASSWORD = 8;
  static constexpr int32_t E_WANT_TUNNEL = 9;
  static constexpr int32_t E_CONCURRENT = 10;
  static constexpr int32_t E_NO_H225 = 11;
  static constexpr int32_t E_UNAVAILABLE = 12;
  static constexpr int32_t E_NO_ADMIN = 13;
  static constexpr int32_t E_MUST_LOGIN = 14;
  static constexpr int32_t E_DISABLED = 15;
  static constexpr int32_t E_NO_SESSION = 16;
  static constexpr int32_t E_PAUSE_SESSION = 17;

  // What a code request (fresh or by resume string) gives the desk.
  struct code_reply {
    std::string code;
    std::string sid;
    std::string key;
    std::string grid;
    std::string desk_private_key;
    uint64_t channel_seq = 0;
    // Both absent when the server does not send them.
    std::optional<int32_t> server_number;
    std::string dbid;
  };

  // What a session resolution gives the client.
  struct resolution {
    std::string sid;
    std::string key;
    uint64_t channel_seq = 0;
    std::string server_address;
  };

  // The three texts of an e-mail template.
  struct email_template_texts {
    std::string subject;
    std::string html_body;
    std::string plain_body;
  };

  // The answer of a transfer template call.
  struct transfer_reply {
    std::string text;
    // Absent when the server left it out (tolerated for transfer_status
    // only).
    std::optional<bool> published;
  };

  // Pops the status: 3 returns with the value left in reply; 1 throws the
  // server's error; any other status, or a reply too short for one, throws
  // E_PROTOCOL with an empty text.
  static void check_reply(netbuf& reply);
  // The same with 2 as the success status.
  static void check_void_reply(netbuf& reply);
  // Pops the error code and, when bytes remain, the error text, and throws
  // them. A reply too short for its code throws E_PROTOCOL.
  [[noreturn]] static void throw_reply_error(netbuf& reply);

  explicit control_rpc(const vexa::object<vexa::rpcWrapper>& wrapper = vexa::object<vexa::rpcWrapper>());
  ~control_rpc();
  control_rpc(const control_rpc&) = delete;
  control_rpc& operator=(const control_rpc&) = delete;

  // The wrapper the calls go through; throws "get" when there is none.
  vexa::object<vexa::rpcWrapper> wrapper() const;
  // Sends "result 0"; the server's echo reaches the wrapper's sink as ping.
  void ping();

  bool results_posted();                                          // 10
  void peer_version(const std::string& version);                  // 16
  void language(const std::string& language);                     // 18
  void desk_stop();                                               // 22
  void open_session_channel();                                    // 23
  void proxy_notification(const std::string& text);               // 24
  void instant_app_ports(uint16_t http_port, bool http, bool https);  // 25
  std::vector<std::string> server_get();                          // 27
  std::vector<std::map<std::string, std::string>> query_plugins();  // 29
  void login(const std::string& user, const std::string& password);  // 33
  void customization(const std::string& text);                    // 38
  void web_login(const std::string& token);                       // 39
  void co_close_session();                                        // 41
  void network_interfaces(const std::vector<std::string>& addresses);  // 42
  void hardware_addresses(const std::vector<std::string>& addresses);  // 43
  // The name is sent only when it is not empty.
  email_template_texts email_template(const std::string& name);   // 44
  std::map<std::string, std::string> session_info();              // 49
  code_reply request_code_resume(const std::string& resume_string);  // 50
  resolution resolve_session(const std::string& code, const std::string& sid, const std::string& key);  // 51
  // The template number is sent only when given.
  transfer_reply transfer_status(std::optional<int32_t> template_number);  // 54
  void resume_session(uint64_t channel_seq, const std::string& desk_private_key, const std::string& sid);  // 55
  code_reply request_code();                                      // 56
  std::string server_address(const std::string& sid, const std::string& key);  // 57
  void features_text(const std::string& features);                // 58
  void report_features(const std::set<std::string>& features);    // 59
  void desk_hello();                                              // 60
  transfer_reply transfer_action(std::optional<int32_t> template_number);  // 61
  void invite_login(const std::string& token);                    // 62
  void invitation_answer(bool allowed, const std::string& requester_id);  // 63

private:
  void async_call(netbuf request, int64_t code);
  // The reply's value, checked.
  netbuf value_call(netbuf request, int64_t code);
  void void_call(netbuf request, int64_t code);

  vexa::object<vexa::rpcWrapper> wrapper_;
};

// A control RPC object on the multiplexer's RPC wrapper, or on none when the
// multiplexer holds none. Throws "get" for an empty mux handle. The object
// does not keep the multiplexer.
vexa::object<control_rpc> get_control_rpc(const vexa::object<vexa::rptSRMux>& mux);

// Packet layouts of composite values. A list is its strings from last to
// first, then the count; a map of string maps is per entry its name and
// its map, then the count. Counts are checked against the bytes left
// before anything is allocated; a broken layout throws the packet codec's
// exception.
void push_string_list(netbuf& packet, const std::vector<std::string>& items);
std::vector<std::string> pop_string_list(netbuf& packet);
void pop_map_of_maps(netbuf& packet, std::map<std::string, std::map<std::string, std::string>>& out);

}  // namespace quor
