#include "common/session/control_rpc.h"

#include <utility>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"
#include "vexa-rpt/session-mux/rpt_srmux.h"

namespace quor {

namespace {

constexpr int64_t k_status_error = 1;
constexpr int64_t k_status_void = 2;
constexpr int64_t k_status_value = 3;

// The server's codes of the functions this object calls.
enum function_code : int64_t {
  F_FLUSH_SESSION_DATA = 10,
  F_PEER_VERSION = 16,
  F_LANGUAGE = 18,
  F_DESK_STOP = 22,
  F_OPEN_SESSION_CHANNEL = 23,
  F_PROXY_NOTIFICATION = 24,
  F_INSTANT_APP_PORTS = 25,
  F_SERVER_GET = 27,
  F_QUERY_PLUGINS = 29,
  F_LOGIN = 33,
  F_CUSTOMIZATION = 38,
  F_WEB_LOGIN = 39,
  F_CLOSE_SESSION = 41,
  F_NETWORK_INTERFACES = 42,
  F_HARDWARE_ADDRESSES = 43,
  F_EMAIL_TEMPLATE = 44,
  F_SESSION_INFO = 49,
  F_REQUEST_CODE_RESUME = 50,
  F_RESOLVE_SESSION = 51,
  F_TRANSFER_STATUS = 54,
  F_RESUME_SESSION = 55,
  F_REQUEST_CODE = 56,
  F_SERVER_ADDRESS = 57,
  F_FEATURES_TEXT = 58,
  F_REPORT_FEATURES = 59,
  F_DESK_HELLO = 60,
  F_TRANSFER_ACTION = 61,
  F_INVITE_LOGIN = 62,
  F_INVITATION_ANSWER = 63,
};

[[noreturn]] void throw_protocol_error() { throw control_rpc::exception{control_rpc::E_PROTOCOL, std::string()}; }

// The status of a reply; a reply without a readable one is a protocol
// error like an unknown status.
int64_t pop_status(netbuf& reply) {
  long status = 0;
  try {
    vexa_packet<long>::pop(reply, status);
  } catch (const vexa::exception&) {
    throw_protocol_error();
  }
  return status;
}

void check_status(netbuf& reply, int64_t success) {
  const int64_t status = pop_status(reply);
  if (status == success) return;
  if (status == k_status_error) control_rpc::throw_reply_error(reply);
  throw_protocol_error();
}

std::string pop_string(netbuf& packet) {
  std::string value;
  vexa_packet<std::string>::pop(packet, value);
  return value;
}

uint64_t pop_uint64(netbuf& packet) {
  unsigned long value = 0;
  vexa_packet<unsigned long>::pop(packet, value);
  return value;
}

netbuf pop_nested(netbuf& packet) {
  netbuf nested;
  vexa_packet<netbuf>::pop(packet, nested);
  return nested;
}

// A count read from outside, checked against the bytes that would have to
// follow it (every entry takes at least min_bytes).
uint32_t pop_count(netbuf& packet, int min_bytes) {
  unsigned int count = 0;
  vexa_packet<unsigned int>::pop(packet, count);
  if (count > static_cast<unsigned int>(packet.size() / min_bytes)) throw vexa::exception(vexa::packet_parse_e);
  return count;
}

control_rpc::code_reply pop_code_reply(netbuf& value) {
  netbuf nested = pop_nested(value);
  control_rpc::code_reply reply;
  reply.desk_private_key = pop_string(nested);
  reply.grid = pop_string(nested);
  reply.key = pop_string(nested);
  reply.sid = pop_string(nested);
  reply.code = pop_string(nested);
  reply.channel_seq = pop_uint64(nested);
  if (nested.empty()) return reply;
  int server = 0;
  vexa_packet<int>::pop(nested, server);
  reply.server_number = server;
  if (!nested.empty()) reply.dbid = pop_string(nested);
  return reply;
}

control_rpc::transfer_reply pop_transfer_reply(netbuf& value, bool published_required) {
  netbuf nested = pop_nested(value);
  control_rpc::transfer_reply reply;
  reply.text = pop_string(nested);
  if (!published_required && nested.empty()) return reply;
  bool published = false;
  vexa_packet<bool>::pop(nested, published);
  reply.published = published;
  return reply;
}

}  // namespace

void control_rpc::check_reply(netbuf& reply) { check_status(reply, k_status_value); }

void control_rpc::check_void_reply(netbuf& reply) { check_status(reply, k_status_void); }

void control_rpc::throw_reply_error(netbuf& reply) {
  long code = 0;
  std::string text;
  try {
    vexa_packet<long>::pop(reply, code);
    if (!reply.empty()) vexa_packet<std::string>::pop(reply, text);
  } catch (const vexa::exception&) {
    throw_protocol_error();
  }
  throw exception{static_cast<int32_t>(code), std::move(text)};
}

control_rpc::control_rpc(const vexa::object<vexa::rpcWrapper>& wrapper) : wrapper_(wrapper) {}

control_rpc::~control_rpc() {
  // The last handle going away ends the server RPC of its multiplexer;
  // calls still pending are then cancelled by the wrapper.
  if (wrapper_) {
    try {
      if (const vexa::object<rptTransport> transport = wrapper_->transport()) transport->disconnect();
    } catch (...) {
    }
  }
  wrapper_ = vexa::object<vexa::rpcWrapper>();
}

vexa::object<vexa::rpcWrapper> control_rpc::wrapper() const {
  wrapper_.get();
  return wrapper_;
}

void control_rpc::ping() { wrapper()->ping(); }

void control_rpc::async_call(netbuf request, int64_t code) {
  const vexa::object<vexa::rpcWrapper> through = wrapper();
  vexa_packet<long>::push(request, code);
  through->async_call(request);
}

netbuf control_rpc::value_call(netbuf request, int64_t code) {
  const vexa::object<vexa::rpcWrapper> through = wrapper();
  vexa_packet<long>::push(request, code);
  netbuf reply = through->call(request);
  check_reply(reply);
  return reply;
}

void control_rpc::void_call(netbuf request, int64_t code) {
  const vexa::object<vexa::rpcWrapper> through = wrapper();
  vexa_packet<long>::push(request, code);
  netbuf reply = through->call(request);
  check_void_reply(reply);
}

bool control_rpc::results_posted() {
  netbuf value = value_call(netbuf(), F_FLUSH_SESSION_DATA);
  bool posted = false;
  vexa_packet<bool>::pop(value, posted);
  return posted;
}

void control_rpc::peer_version(const std::string& version) {
  netbuf request;
  vexa_packet<std::string>::push(request, version);
  async_call(std::move(request), F_PEER_VERSION);
}

void control_rpc::language(const std::string& language) {
  netbuf request;
  vexa_packet<std::string>::push(request, language);
  async_call(std::move(request), F_LANGUAGE);
}

void control_rpc::desk_stop() { async_call(netbuf(), F_DESK_STOP); }

void control_rpc::open_session_channel() { async_call(netbuf(), F_OPEN_SESSION_CHANNEL); }

void control_rpc::proxy_notification(const std::string& text) {
  netbuf request;
  vexa_packet<std::string>::push(request, text);
  async_call(std::move(request), F_PROXY_NOTIFICATION);
}

void control_rpc::instant_app_ports(uint16_t http_port, bool http, bool https) {
  netbuf request;
  vexa_packet<unsigned short>::push(request, 0);
  vexa_packet<unsigned short>::push(request, http_port);
  vexa_packet<bool>::push(request, http);
  vexa_packet<bool>::push(request, https);
  void_call(std::move(request), F_INSTANT_APP_PORTS);
}

std::vector<std::string> control_rpc::server_get() {
  netbuf value = value_call(netbuf(), F_SERVER_GET);
  return pop_string_list(value);
}

std::vector<std::map<std::string, std::string>> control_rpc::query_plugins() {
  netbuf value = value_call(netbuf(), F_QUERY_PLUGINS);
  // An empty map is its count alone: one byte at least.
  const uint32_t count = pop_count(value, 1);
  std::vector<std::map<std::string, std::string>> plugins(count);
  for (auto& plugin : plugins) vexa::pop_string_map(value, plugin);
  return plugins;
}

void control_rpc::login(const std::string& user, const std::string& password) {
  netbuf request;
  vexa_packet<std::string>::push(request, user);
  vexa_packet<std::string>::push(request, password);
  void_call(std::move(request), F_LOGIN);
}

void control_rpc::customization(const std::string& text) {
  netbuf request;
  vexa_packet<std::string>::push(request, text);
  async_call(std::move(request), F_CUSTOMIZATION);
}

void control_rpc::web_login(const std::string& token) {
  netbuf request;
  vexa_packet<std::string>::push(request, token);
  void_call(std::move(request), F_WEB_LOGIN);
}

void control_rpc::co_close_session() { void_call(netbuf(), F_CLOSE_SESSION); }

void control_rpc::network_interfaces(const std::vector<std::string>& addresses) {
  netbuf request;
  push_string_list(request, addresses);
  async_call(std::move(request), F_NETWORK_INTERFACES);
}

void control_rpc::hardware_addresses(const std::vector<std::string>& addresses) {
  netbuf request;
  push_string_list(request, addresses);
  async_call(std::move(request), F_HARDWARE_ADDRESSES);
}

control_rpc::email_template_texts control_rpc::email_template(const std::string& name) {
  netbuf request;
  if (!name.empty()) vexa_packet<std::string>::push(request, name);
  netbuf value = value_call(std::move(request), F_EMAIL_TEMPLATE);
  netbuf nested = pop_nested(value);
  email_template_texts texts;
  texts.plain_body = pop_string(nested);
  texts.html_body = pop_string(nested);
  texts.subject = pop_string(nested);
  return texts;
}

std::map<std::string, std::string> control_rpc::session_info() {
  netbuf value = value_call(netbuf(), F_SESSION_INFO);
  netbuf nested = pop_nested(value);
  std::map<std::string, std::string> info;
  vexa::pop_string_map(nested, info);
  return info;
}

control_rpc::code_reply control_rpc::request_code_resume(const std::string& resume_string) {
  netbuf request;
  vexa_packet<std::string>::push(request, resume_string);
  netbuf value = value_call(std::move(request), F_REQUEST_CODE_RESUME);
  return pop_code_reply(value);
}

control_rpc::resolution control_rpc::resolve_session(const std::string& code, const std::string& sid,
                                                     const std::string& key) {
  netbuf request;
  vexa_packet<std::string>::push(request, code);
  vexa_packet<std::string>::push(request, sid);
  vexa_packet<std::string>::push(request, key);
  netbuf value = value_call(std::move(request), F_RESOLVE_SESSION);
  netbuf nested = pop_nested(value);
  resolution found;
  found.server_address = pop_string(nested);
  found.key = pop_string(nested);
  found.sid = pop_string(nested);
  found.channel_seq = pop_uint64(nested);
  pop_string(nested);
  return found;
}

control_rpc::transfer_reply control_rpc::transfer_status(std::optional<int32_t> template_number) {
  netbuf request;
  if (template_number) vexa_packet<int>::push(request, *template_number);
  vexa_packet<bool>::push(request, false);
  netbuf value = value_call(std::move(request), F_TRANSFER_STATUS);
  return pop_transfer_reply(value, false);
}

void control_rpc::resume_session(uint64_t channel_seq, const std::string& desk_private_key, const std::string& sid) {
  netbuf request;
  vexa_packet<unsigned long>::push(request, channel_seq);
  vexa_packet<std::string>::push(request, desk_private_key);
  vexa_packet<std::string>::push(request, sid);
  void_call(std::move(request), F_RESUME_SESSION);
}

control_rpc::code_reply control_rpc::request_code() {
  netbuf value = value_call(netbuf(), F_REQUEST_CODE);
  return pop_code_reply(value);
}

std::string control_rpc::server_address(const std::string& sid, const std::string& key) {
  netbuf request;
  vexa_packet<std::string>::push(request, std::string());
  vexa_packet<std::string>::push(request, sid);
  vexa_packet<std::string>::push(request, key);
  netbuf value = value_call(std::move(request), F_SERVER_ADDRESS);
  netbuf nested = pop_nested(value);
  return pop_string(nested);
}

void control_rpc::features_text(const std::string& features) {
  netbuf request;
  vexa_packet<std::string>::push(request, features);
  async_call(std::move(request), F_FEATURES_TEXT);
}

void control_rpc::report_features(const std::set<std::string>& features) {
  netbuf request;
  push_string_list(request, std::vector<std::string>(features.begin(), features.end()));
  async_call(std::move(request), F_REPORT_FEATURES);
}

void control_rpc::desk_hello() { async_call(netbuf(), F_DESK_HELLO); }

control_rpc::transfer_reply control_rpc::transfer_action(std::optional<int32_t> template_number) {
  netbuf request;
  if (template_number) vexa_packet<int>::push(request, *template_number);
  netbuf value = value_call(std::move(request), F_TRANSFER_ACTION);
  return pop_transfer_reply(value, true);
}

void control_rpc::invite_login(const std::string& token) {
  netbuf request;
  vexa_packet<std::string>::push(request, token);
  void_call(std::move(request), F_INVITE_LOGIN);
}

void control_rpc::invitation_answer(bool allowed, const std::string& requester_id) {
  netbuf request;
  vexa_packet<bool>::push(request, allowed);
  vexa_packet<std::string>::push(request, requester_id);
  async_call(std::move(request), F_INVITATION_ANSWER);
}

vexa::object<control_rpc> get_control_rpc(const vexa::object<vexa::rptSRMux>& mux) {
  return vexa::object<control_rpc>(new control_rpc(mux->get_rpc()));
}

void push_string_list(netbuf& packet, const std::vector<std::string>& items) {
  for (auto item = items.rbegin(); item != items.rend(); ++item) vexa_packet<std::string>::push(packet, *item);
  vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(items.size()));
}

std::vector<std::string> pop_string_list(netbuf& packet) {
  // An empty string is its length field alone: one byte.
  const uint32_t count = pop_count(packet, 1);
  std::vector<std::string> items(count);
  for (auto& item : items) vexa_packet<std::string>::pop(packet, item);
  return items;
}

void pop_map_of_maps(netbuf& packet, std::map<std::string, std::map<std::string, std::string>>& out) {
  // Per entry a name and a map count: two bytes at least.
  const uint32_t count = pop_count(packet, 2);
  for (uint32_t i = 0; i < count; ++i) {
    std::map<std::string, std::string> inner;
    vexa::pop_string_map(packet, inner);
    out[pop_string(packet)] = std::move(inner);
  }
}

}  // namespace quor
