// How a session identifies itself at the server: the desk's credential
// choice at login, the client's resolution with its redirect and restart
// check, the desk's code request with its replies and refusals, and the
// RPC ping. The server is the test's own end of the RPC channel; the wire
// form of every call is checked against the local grid elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/host/instant_app.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/rpc/rpt_transport.h"
#include "base/threads/locks.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "common/session/control_rpc.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "common/texts/lang_description.h"
#include "fake_plugins.h"
#include "quiet_session.h"
#include "rpc_server_end.h"
#include "session_pools.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

namespace {

using quor::control_rpc;
using quor_lumvar::session;
using string_map = std::map<std::string, std::string>;

constexpr const char* k_invite_flag = "2022-02-18 QUORLUMVAR-5975 add support for inviting external operators";
constexpr const char* k_invite_rpc_flag = "2022-09-12 QUORLUMVAR-6106 switch to new rpc for using session invite";
constexpr const char* k_address_flag = "2022-10-10 QUORLUMVAR-6137 update server address handling";
constexpr const char* k_code_last_flag = "2021-09-15 QUORLUMVAR-5856 set code as last parameter";

class marking_translator : public vexa::tr_callback {
public:
  std::string translate(const char*, const char* text) override { return std::string("tr:") + text; }
  std::string language() override { return "xx"; }
};

marking_translator& the_translator() {
  static marking_translator translator;
  return translator;
}

bool start_session_layer() {
  static const bool started = [] {
    session::startup(&the_translator());
    return true;
  }();
  return started;
}

class identify_session : public quiet_session {
public:
  void cb_got_code(const std::string& code, const std::string& sid, const std::string& grid,
                   const std::string& server, const std::string& dbid) override {
    got_code.push_back(code + "|" + sid + "|" + grid + "|" + server + "|" + dbid);
  }

  std::vector<std::string> got_code;
};

class recording_notification : public quor_lumvar::notification_i {
public:
  void progress(uint64_t a, uint64_t b) override { events.push_back(std::to_string(a) + " " + std::to_string(b)); }
  bool is_open() override { return open; }
  void end() override {}
  void write(const std::map<std::string, std::string>& values) override {
    std::string line;
    for (const auto& [key, value] : values) line += key + "=" + value + ";";
    events.push_back(line);
  }

  bool open = true;
  std::vector<std::string> events;
};

// The configuration of a session, with the order of its writes kept.
class recording_config : public quor_lumvar::configuration_i {
public:
  explicit recording_config(vexa::refc_obj<quor_lumvar::configuration_i> inner) : inner_(std::move(inner)) {}

  bool get_value(const std::string& path, quorjson::element& out) override { return inner_->get_value(path, out); }
  uint32_t get_size(const std::string& path) override { return inner_->get_size(path); }
  void set_value(const std::string& path, const quorjson::element& value) override {
    writes.push_back(path);
    inner_->set_value(path, value);
  }
  void erase_value(const std::string& path) override { inner_->erase_value(path); }
  std::string full_path(const std::string& path) const override { return inner_->full_path(path); }
  void update_notify_callback(const std::string& path, plugin_abi::state_notify_ifc* notify, bool add,
                              bool initial) override {
    inner_->update_notify_callback(path, notify, add, initial);
  }
  void drop_notify_callbacks() override { inner_->drop_notify_callbacks(); }

  std::vector<std::string> writes;

private:
  vexa::refc_obj<quor_lumvar::configuration_i> inner_;
};

// The server's end of the RPC channel: every call is recorded (its code
// and the packet before it) and answered with the next reply scripted for
// its code, or with success without a value. A ping is recorded as code 0.
class scripted_server : public rpc_server_end {
public:
  struct call {
    long code;
    netbuf arguments;
  };

  void script(long code, const netbuf& reply) { replies_[code].push_back(reply); }

  std::vector<call> calls;

protected:
  netbuf answer(long long code, const netbuf& arguments) override {
    calls.push_back({static_cast<long>(code), arguments});
    std::deque<netbuf>& scripted = replies_[static_cast<long>(code)];
    if (scripted.empty()) return success();
    const netbuf reply = scripted.front();
    scripted.pop_front();
    return reply;
  }
  void result(const std::string& header, const netbuf& packet) override {
    if (header == "result 0") calls.push_back({0, packet});
  }

private:
  std::map<long, std::deque<netbuf>> replies_;
};

std::vector<std::string> strings_of(netbuf packet, int count) {
  std::vector<std::string> texts(static_cast<size_t>(count));
  for (auto text = texts.rbegin(); text != texts.rend(); ++text) vexa_packet<std::string>::pop(packet, *text);
  return texts;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string line;
  for (size_t i = 0; i < texts.size(); ++i) line += (i == 0 ? "" : "|") + texts[i];
  return line;
}

// A call as "code arguments", the arguments of the calls these dialogues
// make decoded from the packet.
std::string describe(const scripted_server::call& c) {
  netbuf arguments = c.arguments;
  switch (c.code) {
    case 16: case 18: case 24: case 38: case 39: case 50: case 58: case 62:
      return std::to_string(c.code) + " " + joined(strings_of(arguments, 1));
    case 33:
      return "33 " + joined(strings_of(arguments, 2));
    case 51: case 57:
      return std::to_string(c.code) + " " + joined(strings_of(arguments, 3));
    case 43:
      return quor::pop_string_list(arguments) == quor_lumvar::configuration_init::nics() ? "43 nics" : "43 other";
    case 59:
      return "59 " + joined(quor::pop_string_list(arguments));
    case 55: {
      std::vector<std::string> texts(2);
      vexa_packet<std::string>::pop(arguments, texts[1]);
      vexa_packet<std::string>::pop(arguments, texts[0]);
      unsigned long sequence = 0;
      vexa_packet<unsigned long>::pop(arguments, sequence);
      return "55 " + std::to_string(sequence) + "|" + joined(texts);
    }
    case 25: {
      bool http = false;
      bool https = false;
      unsigned short port = 1;
      unsigned short zero = 1;
      vexa_packet<bool>::pop(arguments, https);
      vexa_packet<bool>::pop(arguments, http);
      vexa_packet<unsigned short>::pop(arguments, port);
      vexa_packet<unsigned short>::pop(arguments, zero);
      return "25 " + std::to_string(zero) + "|" + std::to_string(port) + "|" + (http ? "http" : "-") + "|" +
             (https ? "https" : "-");
    }
    default:
      return std::to_string(c.code) + (arguments.empty() ? "" : " ...");
  }
}

netbuf error_reply(long code, const char* text) {
  netbuf reply;
  if (text) vexa_packet<std::string>::push(reply, text);
  vexa_packet<long>::push(reply, code);
  vexa_packet<long>::push(reply, 1);
  return reply;
}

netbuf resolution_reply(const std::string& sid, const std::string& key, unsigned long sequence,
                        const std::string& address) {
  return value_reply([&](netbuf& p) {
    vexa_packet<std::string>::push(p, "unused");
    vexa_packet<unsigned long>::push(p, sequence);
    vexa_packet<std::string>::push(p, sid);
    vexa_packet<std::string>::push(p, key);
    vexa_packet<std::string>::push(p, address);
  });
}

netbuf address_reply(const std::string& address) {
  return value_reply([&](netbuf& p) { vexa_packet<std::string>::push(p, address); });
}

netbuf code_reply(bool with_server) {
  return value_reply([&](netbuf& p) {
    if (with_server) {
      vexa_packet<std::string>::push(p, "db-9");
      vexa_packet<int>::push(p, 7);
    }
    vexa_packet<unsigned long>::push(p, 3);
    vexa_packet<std::string>::push(p, "123 456");
    vexa_packet<std::string>::push(p, "sid-1");
    vexa_packet<std::string>::push(p, "key-1");
    vexa_packet<std::string>::push(p, "grid-1");
    vexa_packet<std::string>::push(p, "desk-key-1");
  });
}

class identify : public ::testing::Test {
protected:
  identify() {
    config = vexa::refc_obj<recording_config>(new recording_config(
        quor_lumvar::configuration_create_session("rpc_identify_" + std::to_string(++serial_))));
    make_session(session::SESSION_DESK);
  }
  ~identify() override {
    drop_session();
    session_pools::settle(clock, clock.now() + 120000);
    session_pool.discard_all();
    connect_pool.discard_all();
  }

  void make_session(session::session_type type) {
    drop_session();
    s = vexa::object<identify_session>(new identify_session());
    s->init(type == session::SESSION_CLIENT, vexa::refc_obj<quor_lumvar::configuration_i>(config),
            vexa::refc_obj<quor_lumvar::notification_i>(notification));
    s->m_session_type = type;
    s->m_callback_set = true;
    const vexa::object<rptTransport> transport(server_handle.get());
    wrapper = vexa::object<vexa::rpcWrapper>(
        new vexa::rpcWrapper(transport, vexa::object<vexa::rpcWrapperSink>(s.get())));
    server->attach(wrapper.get());
    vexa::rec_lock lock(s->m_lock);
    s->m_control_rpc = vexa::object<control_rpc>(new control_rpc(wrapper));
  }
  // The session and its wrapper hold each other through the control RPC
  // object.
  void drop_session() {
    if (!s) return;
    vexa::rec_lock lock(s->m_lock);
    s->m_control_rpc = vexa::object<control_rpc>();
  }

  std::vector<std::string> calls() {
    std::vector<std::string> described;
    for (const scripted_server::call& c : server->calls) described.push_back(describe(c));
    return described;
  }
  void set_all(const string_map& values) {
    for (const auto& [path, value] : values) config->set(path, value);
  }

  static inline int serial_ = 0;
  // Before the pools below take the place of the layer's own.
  const bool layer_started_ = start_session_layer();
  vexa_testing::manual_clock clock;
  session_pools::queued_pool session_pool{quor_lumvar::POOL_SESSION};
  session_pools::queued_pool connect_pool{quor_lumvar::POOL_CONNECT};
  fake_plugins::fake_host plugins;
  vexa::refc_obj<recording_config> config;
  vexa::refc_obj<recording_notification> notification{new recording_notification()};
  vexa::object<scripted_server> server_handle{new scripted_server()};
  scripted_server* const server = server_handle.get();
  vexa::object<vexa::rpcWrapper> wrapper;
  vexa::object<identify_session> s;
};

TEST_F(identify, login_chooses_one_credential) {
  struct Case {
    const char* name;
    string_map config;
    bool invite_flag;
    bool invite_rpc_flag;
    bool logged_in;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a session it has already", {{"session_params.sid_string", "sid-1"}, {"auth.username", "u"}}, true, true,
       true, {}},
      {"no credential at all", {}, true, true, false, {"43 nics"}},
      {"user and password", {{"auth.username", "u"}, {"auth.password", "p"}}, true, true, true,
       {"43 nics", "33 u|p"}},
      {"a password alone", {{"auth.password", "p"}}, true, true, true, {"43 nics", "33 |p"}},
      {"a web token before the password", {{"auth.weblogin", "web"}, {"auth.username", "u"}}, true, true, true,
       {"43 nics", "39 web"}},
      {"an invitation before the web token", {{"auth.weblogin", "web"}, {"auth.invite_webtoken", "inv"}}, true,
       true, true, {"43 nics", "62 inv"}},
      {"an invitation on the old function", {{"auth.weblogin", "web"}, {"auth.invite_webtoken", "inv"}}, true,
       false, true, {"43 nics", "39 inv"}},
      {"invitations switched off", {{"auth.weblogin", "web"}, {"auth.invite_webtoken", "inv"}}, false, true, true,
       {"43 nics", "39 web"}},
      {"features around the login",
       {{"options.features", "a,b"}, {"auth.username", "u"}, {"auth.password", "p"}}, true, true, true,
       {"58 a,b", "43 nics", "33 u|p", "59 "}},
      {"features without a credential", {{"options.features", "a,b"}}, true, true, false, {"58 a,b", "43 nics"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch invite(k_invite_flag, c.invite_flag);
    const vexa_testing::flag_switch invite_rpc(k_invite_rpc_flag, c.invite_rpc_flag);
    config->erase_value("");
    set_all(c.config);
    server->calls.clear();
    EXPECT_EQ(s->rpc_login(), c.logged_in);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(identify, a_refused_login_ends_the_login_with_the_servers_error) {
  set_all({{"auth.username", "u"}, {"auth.password", "wrong"}, {"options.features", "x"}});
  server->script(33, error_reply(8, "wrong user name or password"));
  try {
    s->rpc_login();
    ADD_FAILURE() << "the login passed";
  } catch (const control_rpc::exception& e) {
    EXPECT_EQ(e.code, control_rpc::E_PASSWORD);
    EXPECT_EQ(e.text, "wrong user name or password");
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{"58 x", "43 nics", "33 u|wrong"}));
}

TEST_F(identify, the_instant_apps_ports_go_out_once_per_process) {
  vexa::instant_app = true;
  set_all({{"options.features", ""}, {"auth.username", "u"}, {"connect_params.httpt_port", "7615,443,80"},
           {"connect_params.http", "1"}});
  EXPECT_TRUE(s->rpc_login());
  EXPECT_EQ(calls(), (std::vector<std::string>{"43 nics", "33 u|", "25 0|7615|http|-"}));

  make_session(session::SESSION_DESK);
  server->calls.clear();
  EXPECT_TRUE(s->rpc_login());
  EXPECT_EQ(calls(), (std::vector<std::string>{"43 nics", "33 u|"}));
  vexa::instant_app = false;
}

TEST_F(identify, resolution_redirects_and_restart_check) {
  struct Case {
    const char* name;
    string_map params;
    netbuf resolution;
    std::vector<netbuf> addresses;
    bool address_flag;
    std::vector<std::string> calls;
    bool renewed;
    const char* redirect;
  };
  const Case cases[] = {
      {"a first resolution by code", {{"code", "123"}}, resolution_reply("sid-1", "key-1", 1, ""),
       {address_reply("")}, true, {"51 123||", "57 |sid-1|key-1"}, true, nullptr},
      {"the same session again", {{"code", "123"}, {"sid_string", "sid-1"}, {"key_string", "key-1"},
                                  {"channel_seq", "1"}},
       resolution_reply("sid-1", "key-1", 1, ""), {address_reply("")}, true, {"51 |sid-1|key-1", "57 |sid-1|key-1"},
       false, nullptr},
      {"a new sequence alone", {{"sid_string", "sid-1"}, {"key_string", "key-1"}, {"channel_seq", "1"}},
       resolution_reply("sid-1", "key-1", 2, ""), {address_reply("")}, true, {"51 |sid-1|key-1", "57 |sid-1|key-1"},
       true, nullptr},
      {"another session id", {{"code", "9"}, {"sid_string", "sid-1"}, {"channel_seq", "4"}},
       resolution_reply("sid-2", "key-2", 4, ""), {address_reply("")}, true, {"51 9||", "57 |sid-2|key-2"}, true,
       nullptr},
      {"a sequence that is no number", {{"code", "9"}, {"channel_seq", "x1"}},
       resolution_reply("sid-1", "key-1", 0, ""), {address_reply("")}, true, {"51 9||", "57 |sid-1|key-1"}, false,
       nullptr},
      {"the resolution names another server", {{"code", "9"}}, resolution_reply("sid-1", "key-1", 0, "10.1.2.3:443,80"),
       {}, true, {"51 9||"}, false, "10.1.2.3"},
      {"the address call names another server", {{"code", "9"}}, resolution_reply("sid-1", "key-1", 0, ""),
       {address_reply("relay.example:7615")}, true, {"51 9||", "57 |sid-1|key-1"}, false, "relay.example"},
      {"an address that does not parse stays", {{"code", "9"}},
       resolution_reply("sid-1", "key-1", 0, "relay.example:99999"), {}, true, {"51 9||"}, false,
       "relay.example:99999"},
      {"without the address flag the port is cut", {{"code", "9"}},
       resolution_reply("sid-1", "key-1", 0, "relay.example:99999"), {}, false, {"51 9||"}, false, "relay.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch address(k_address_flag, c.address_flag);
    make_session(session::SESSION_CLIENT);
    config->erase_value("");
    set_all({{"connect_params.connect", "first.example"}, {"connect_params.query_address", "q"}});
    config->append("session_params", c.params);
    server->calls.clear();
    server->script(51, c.resolution);
    for (const netbuf& reply : c.addresses) server->script(57, reply);
    const vexa::object<vexa::rptSafeChannel> channel(new vexa::rptSafeChannel(
        false, -2, vexa::object<vexa::rptSafeChannelSink>(s.get())));

    vexa_testing::log_catcher log({"rpc_resolve_session"});
    const std::string thrown = vexa_testing::thrown_text_or_none([&] {
      try {
        s->rpc_resolve_session(channel);
      } catch (const vexa::repeat_connect&) {
        throw vexa::exception("repeat_connect");
      }
    });
    EXPECT_EQ(calls(), c.calls);
    string_map secrets;
    channel->secret_get(secrets);
    EXPECT_EQ(!secrets["secret_local"].empty(), c.renewed);
    if (c.redirect) {
      EXPECT_EQ(thrown, "repeat_connect");
      EXPECT_EQ(config->get("connect_params.connect"), c.redirect);
      EXPECT_EQ(config->get("connect_params.query_address"), "");
    } else {
      EXPECT_EQ(thrown, "no exception");
      EXPECT_EQ(config->get("connect_params.connect"), "first.example");
      EXPECT_EQ(config->get("connect_params.query_address"), "q");
    }
    const string_map params = config->get_map("session_params");
    netbuf resolution = c.resolution;
    control_rpc::check_reply(resolution);
    netbuf nested;
    vexa_packet<netbuf>::pop(resolution, nested);
    const std::vector<std::string> fields = strings_of(nested, 3);
    EXPECT_EQ(params.at("sid_string"), fields[0]);
    EXPECT_EQ(params.at("key_string"), fields[1]);
    for (const std::string& line : log.lines) EXPECT_EQ(line.find("key-"), std::string::npos) << line;
  }
}

TEST_F(identify, the_resolution_log_never_shows_the_key) {
  make_session(session::SESSION_CLIENT);
  config->append("session_params", {{"code", "123"}, {"sid_string", "sid-1"}, {"key_string", "secret-key"}});
  server->script(51, resolution_reply("sid-1", "secret-key-2", 5, ""));
  server->script(57, address_reply(""));
  const vexa::object<vexa::rptSafeChannel> channel(
      new vexa::rptSafeChannel(false, -2, vexa::object<vexa::rptSafeChannelSink>(s.get())));
  vexa_testing::log_catcher log({"rpc_resolve_session"});
  s->rpc_resolve_session(channel);
  std::vector<std::string> lines;
  for (std::string line : log.lines) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"rpc_resolve_session: resolving code 123(sid-1,,0,)",
                                             "rpc_resolve_session: got sid-1,,5",
                                             "rpc_resolve_session: desk has restarted this session"}));
  EXPECT_EQ(config->get("session_params.channel_seq"), "5");
}

TEST_F(identify, a_desk_with_a_session_resumes_it) {
  config->append("session_params",
                 {{"sid_string", "sid-1"}, {"desk_private_key", "desk-key-1"}, {"channel_seq", "18446744073709551615"}});
  EXPECT_TRUE(s->rpc_request_code());
  EXPECT_EQ(calls(), std::vector<std::string>{"55 18446744073709551615|desk-key-1|sid-1"});
  EXPECT_TRUE(s->got_code.empty());

  server->script(55, error_reply(4, "no such session"));
  try {
    s->rpc_request_code();
    ADD_FAILURE() << "the resume passed";
  } catch (const control_rpc::exception& e) {
    EXPECT_EQ(e.code, control_rpc::E_NOT_EXISTING);
  }
}

TEST_F(identify, a_code_reply_fills_the_session_parameters) {
  struct Case {
    const char* name;
    bool with_server;
    const char* resume;
    bool code_last;
    const char* proxy;
    std::vector<std::string> calls;
    const char* got_code;
    const char* record;
  };
  const Case cases[] = {
      {"with server and dbid", true, "", true, "PX=1", {"56", "38 custom", "24 CODE=123+456&PX=1"},
       "123 456|sid-1|grid-1|7|db-9", "code=123 456;dbid=db-9;grid=grid-1;server=7;sid=sid-1;status=gotcode;"},
      {"without them", false, "", true, "", {"56", "38 custom"}, "123 456|sid-1|grid-1||",
       "code=123 456;grid=grid-1;sid=sid-1;status=gotcode;"},
      {"by resume string", false, "resume-1", false, "", {"50 resume-1", "38 custom"}, "123 456|sid-1|grid-1||",
       "code=123 456;grid=grid-1;sid=sid-1;status=gotcode;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch code_last(k_code_last_flag, c.code_last);
    make_session(session::SESSION_DESK);
    config->erase_value("");
    notification->events.clear();
    server->calls.clear();
    set_all({{"options.customization", "custom"}, {"options.proxy-notification", c.proxy},
             {"session_params.resume_session_string", c.resume}});
    config->writes.clear();
    server->script(*c.resume ? 50 : 56, code_reply(c.with_server));

    EXPECT_TRUE(s->rpc_request_code());
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(s->got_code, std::vector<std::string>{c.got_code});
    EXPECT_EQ(notification->events, std::vector<std::string>{c.record});
    string_map expected = {{"code", "123 456"}, {"sid_string", "sid-1"}, {"key_string", "key-1"},
                           {"grid_string", "grid-1"}, {"desk_private_key", "desk-key-1"}, {"channel_seq", "3"}};
    if (c.with_server) expected["dbid_string"] = "db-9";
    EXPECT_EQ(config->get_map("session_params"), expected);
    EXPECT_EQ(config->get("connection.on_server"), c.with_server ? "7" : "");
    // The one-time notification stays pending while there is none to make.
    EXPECT_EQ(s->m_proxy_notification_pending, std::string(c.proxy).empty());
    const auto code_written =
        std::find(config->writes.begin(), config->writes.end(), "session_params.code") - config->writes.begin();
    const auto sid_written =
        std::find(config->writes.begin(), config->writes.end(), "session_params.sid_string") - config->writes.begin();
    if (c.code_last) {
      EXPECT_GT(code_written, sid_written);
    }
  }
}

TEST_F(identify, a_refused_code_request_is_a_connection_error_with_the_errors_text) {
  struct Case {
    const char* name;
    netbuf reply;
    bool open;
    control_rpc::exception error;
  };
  netbuf unknown_status;
  vexa_packet<long>::push(unknown_status, 9);
  const Case cases[] = {
      {"refused with a text", error_reply(13, "no admin"), true, {13, "no admin"}},
      {"refused without one", error_reply(16, nullptr), false, {16, ""}},
      {"an unknown status", unknown_status, true, {control_rpc::E_PROTOCOL, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->erase_value("");
    set_all({{"session_params.resume_session_string", "resume-1"}, {"connect_params.original", "relay<1>"}});
    notification->events.clear();
    notification->open = c.open;
    server->script(50, c.reply);
    const std::string description =
        quor_lumvar::get_lang_description(c.error, "relay<1>", the_translator());
    try {
      s->rpc_request_code();
      ADD_FAILURE() << "the request passed";
    } catch (const vexa::error_connect& e) {
      EXPECT_EQ(e.text(), description);
      EXPECT_FALSE(e.title().empty());
    }
    EXPECT_EQ(config->get("session_params.resume_session_string"), "");
    std::vector<std::string> expected = {"32768 0"};
    if (c.open) expected.push_back("error=" + description + ";status=error;");
    EXPECT_EQ(notification->events, expected);
    EXPECT_TRUE(s->got_code.empty());
  }
}

TEST_F(identify, a_failure_that_is_no_refusal_passes_unchanged) {
  set_all({{"session_params.resume_session_string", "resume-1"}});
  drop_session();
  EXPECT_EQ(vexa_testing::thrown_text([&] { s->rpc_request_code(); }), ":Error in 'get'");
  EXPECT_EQ(config->get("session_params.resume_session_string"), "resume-1");
  EXPECT_TRUE(notification->events.empty());
}

TEST_F(identify, rpc_pings_measure_the_round_trip) {
  vexa_testing::log_catcher log({"QUOR."});
  s->post_rpc_rtt();
  clock.advance(30);
  s->post_rpc_rtt();
  clock.advance(25);
  s->ping();
  s->ping();
  EXPECT_EQ(server->calls.size(), 2u);
  {
    vexa::rec_lock lock(s->m_lock);
    EXPECT_EQ(s->m_rpc_rtt_sum, 25);
    EXPECT_EQ(s->m_rpc_rtt_count, 1);
    EXPECT_EQ(s->m_rpc_ping_sent, -1);
  }
  size_t not_received = 0;
  size_t invalid = 0;
  for (const std::string& line : log.lines) {
    not_received += line.find("quorlumvar: last ping not received") != std::string::npos;
    invalid += line.find("quorlumvar: BUG: invalid ping received") != std::string::npos;
  }
  EXPECT_EQ(not_received, 1u);
  EXPECT_EQ(invalid, 1u);
}

TEST_F(identify, a_ping_without_a_control_rpc_throws_get_and_keeps_its_time) {
  drop_session();
  EXPECT_EQ(vexa_testing::thrown_text([&] { s->post_rpc_rtt(); }), ":Error in 'get'");
  vexa::rec_lock lock(s->m_lock);
  EXPECT_NE(s->m_rpc_ping_sent, -1);
}

}  // namespace
