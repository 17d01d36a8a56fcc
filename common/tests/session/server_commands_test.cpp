// The server commands a session receives on its RPC channel: the empty
// reply to every call, the command table, the string-map messages with
// their texts put into HTML, and the invitation question.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/rpc/rpt_transport.h"
#include "base/system/sysquery.h"
#include "base/tasks/fut.h"
#include "base/threads/locks.h"
#include "common/config/configuration.h"
#include "common/session/control_rpc.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/timed_task.h"
#include "fake_plugins.h"
#include "quiet_session.h"
#include "grid_process.h"
#include "net_test_support.h"
#include "session_pools.h"
#include "testing/config_roots.h"
#include "testing/support.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/session-mux/rpt_srmux.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

using quor_lumvar::session;
using string_map = std::map<std::string, std::string>;

class marking_translator : public vexa::tr_callback {
public:
  std::string translate(const char*, const char* text) override { return std::string("tr:") + text; }
  std::string language() override { return "xx"; }
};

bool start_session_layer() {
  static const bool started = [] {
    static marking_translator translator;
    session::startup(&translator);
    return true;
  }();
  return started;
}

// The GUI's side of a session, as far as server commands reach it.
class commands_session : public quiet_session {
public:
  void cb_message(const std::string& title, const std::string& text, int style) override {
    note("cb_message " + title + "|" + text + "|" + std::to_string(style));
  }
  vexa::fut<quorjson::element> cb_question(const std::string& title, const std::string& text,
                                           const std::string& yes, const std::string& no) override {
    note("cb_question " + title + "|" + text + "|" + yes + "|" + no);
    std::lock_guard<std::mutex> lock(mutex_);
    questions.emplace_back();
    return questions.back();
  }
  void cb_attached_sessions(const netbuf& payload) override { note("cb_attached_sessions " + payload.to_string()); }
  void cb_rpc(const netbuf& payload) override { note("cb_rpc " + payload.to_string()); }

  std::vector<std::string> take_hooks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(hooks_, {});
  }

  std::vector<vexa::fut<quorjson::element>> questions;

private:
  void note(const std::string& hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.push_back(hook);
  }

  std::mutex mutex_;
  std::vector<std::string> hooks_;
};

// The server's end of the RPC channel: records the session's calls (code
// and the packet before it) and its replies to the server's calls, and
// answers every call at once with success.
class server_end : public rptTransport {
public:
  struct call {
    long code;
    netbuf arguments;
  };

  void attach(vexa::rpcWrapper* wrapper) { wrapper_ = wrapper; }

  void send(const netbuf& message) override {
    const int line_end = message.find('\n');
    const std::string header = netbuf(message, 0, line_end).to_string();
    netbuf packet(message, line_end + 1, message.size() - line_end - 1);
    if (header.rfind("result ", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      replies.push_back(message.to_string());
      return;
    }
    long code = 0;
    vexa_packet<long>::pop(packet, code);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls.push_back({code, packet});
    }
    netbuf answer = netbuf::from_string("result " + header + "\n");
    vexa_packet<long>::push(answer, 2);
    wrapper_->received(answer);
  }
  void disconnect() override {}
  void set_sink(const vexa::object<rptTransportSink>&) override {}
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override { throw vexa::exception::function("ioctl"); }

  std::vector<long> codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<long> found;
    for (const call& c : calls) found.push_back(c.code);
    return found;
  }

  std::mutex mutex_;
  std::vector<call> calls;
  std::vector<std::string> replies;

private:
  vexa::rpcWrapper* wrapper_ = nullptr;
};

class quiet_channel_sink : public vexa::rptSafeChannelSink {
public:
  std::string name() override { return "T "; }
  void received(const netbuf&) override {}
  void received_channel(int32_t, const netbuf&) override {}
  void channel_status(const std::string&) override {}
  void queue_empty() override {}
  void channel_reinit() override {}
};

netbuf text_then(const std::string& text, const std::function<void(netbuf&)>& fields = {}) {
  netbuf payload = netbuf::from_string(text);
  if (fields) fields(payload);
  return payload;
}

netbuf map_payload(const string_map& map) {
  netbuf payload;
  vexa::push_string_map(payload, map);
  return payload;
}

netbuf features_payload(const std::map<std::string, string_map>& features) {
  netbuf payload = netbuf::from_string(std::string("features", 9));
  for (const auto& [name, values] : features) {
    vexa_packet<std::string>::push(payload, name);
    vexa::push_string_map(payload, values);
  }
  vexa_packet<unsigned int>::push(payload, static_cast<unsigned int>(features.size()));
  return payload;
}

// One session with its GUI attached, its plug-ins recorded, a control RPC
// object on a server end of the test, and its session and connect pools
// run by the test.
class server_commands : public ::testing::Test {
protected:
  server_commands() {
    config = quor_lumvar::configuration_create_session("rpc_commands_" + std::to_string(++serial_));
  }
  ~server_commands() override {
    if (s) {
      vexa::rec_lock lock(s->m_lock);
      s->m_control_rpc = vexa::object<quor::control_rpc>();
      s->m_safe_channel = vexa::object<vexa::rptSafeChannel>();
    }
    session_pools::settle(clock, clock.now() + 120000);
    session_pool.discard_all();
    connect_pool.discard_all();
  }

  void make_session(session::session_type type) {
    // The previous session and its wrapper hold each other through its
    // control RPC object.
    if (s) {
      vexa::rec_lock lock(s->m_lock);
      s->m_control_rpc = vexa::object<quor::control_rpc>();
    }
    s = vexa::object<commands_session>(new commands_session());
    s->init(type == session::SESSION_CLIENT, config, vexa::refc_obj<quor_lumvar::notification_i>());
    s->m_session_type = type;
    s->m_callback_set = true;
    const vexa::object<rptTransport> transport(server_handle.get());
    wrapper = vexa::object<vexa::rpcWrapper>(
        new vexa::rpcWrapper(transport, vexa::object<vexa::rpcWrapperSink>(s.get())));
    server->attach(wrapper.get());
    vexa::rec_lock lock(s->m_lock);
    s->m_control_rpc = vexa::object<quor::control_rpc>(new quor::control_rpc(wrapper));
  }
  void give_channel() {
    const vexa::object<vexa::rptSafeChannel> channel(
        new vexa::rptSafeChannel(false, -2, vexa::object<vexa::rptSafeChannelSink>(new quiet_channel_sink)));
    vexa::rec_lock lock(s->m_lock);
    s->m_safe_channel = channel;
  }

  // A server call as the wrapper delivers it, carried out at once.
  void command(const netbuf& payload) {
    netbuf message = netbuf::from_string("17\n");
    message.append(payload);
    wrapper->received(message);
    session_pool.run_all();
  }

  std::string config_text(const std::string& path) {
    quorjson::element value;
    if (!config->get_value(path, value)) return "missing";
    return value.to_javascript();
  }
  bool keep_running() {
    vexa::rec_lock lock(s->m_lock);
    return s->m_keep_running;
  }
  // The chat lines the session handed to the plug-ins: text, and " attach"
  // for an attached line.
  std::vector<std::string> chat_lines() {
    std::vector<std::string> lines;
    for (const std::string& bytes : plugins.record_of(*s)->payloads("invoke_callback chat.append")) {
      netbuf packet = netbuf::from_string(bytes);
      string_map line;
      vexa::pop_string_map(packet, line);
      lines.push_back(line["text"] + (line.count("chat_attach") ? " attach" : "") + " [" + line["tag"] + "]");
    }
    return lines;
  }

  static inline int serial_ = 0;
  // Before the pools below take the place of the layer's own.
  const bool layer_started_ = start_session_layer();
  vexa_testing::manual_clock clock;
  session_pools::queued_pool session_pool{quor_lumvar::POOL_SESSION};
  session_pools::queued_pool connect_pool{quor_lumvar::POOL_CONNECT};
  fake_plugins::fake_host plugins;
  vexa::refc_obj<quor_lumvar::configuration_i> config;
  vexa::object<server_end> server_handle{new server_end()};
  server_end* const server = server_handle.get();
  vexa::object<vexa::rpcWrapper> wrapper;
  vexa::object<commands_session> s;
};

TEST_F(server_commands, every_server_call_is_answered_empty_as_soon_as_it_is_taken) {
  make_session(session::SESSION_DESK);
  const netbuf payloads[] = {netbuf::from_string("dont_reconnect"), netbuf::from_string("no such command"),
                             text_then("send_audit_events"), netbuf()};
  for (const netbuf& payload : payloads) {
    netbuf message = netbuf::from_string("42\n");
    message.append(payload);
    wrapper->received(message);
  }
  // Answered before any of the commands has been carried out.
  EXPECT_EQ(session_pool.size(), std::size(payloads));
  EXPECT_TRUE(s->take_hooks().empty());
  EXPECT_EQ(server->replies, std::vector<std::string>(std::size(payloads), "result 42\n"));
  session_pool.run_all();
  EXPECT_EQ(s->take_hooks().size(), std::size(payloads));
}

TEST_F(server_commands, the_command_table) {
  struct Case {
    const char* name;
    netbuf payload;
    const char* key;
    std::string value;
    bool keeps_running;
    // What reaches the GUI's cb_rpc, or nothing for rows that end first.
    std::optional<std::string> rpc;
  };
  const Case cases[] = {
      {"dont_reconnect", netbuf::from_string("dont_reconnect"), "", "", false, "dont_reconnect"},
      {"a name with more after it is not the name", netbuf::from_string("dont_reconnect please"), "", "", true,
       "dont_reconnect please"},
      {"close_connection with more", netbuf::from_string("close_connection now"), "", "", true,
       "close_connection now"},
      {"open_at_end", netbuf::from_string("open_at_end https://example.test/end"), "options.open_at_end",
       "\"https://example.test/end\"", true, "open_at_end https://example.test/end"},
      {"open_at_end with nothing after it", netbuf::from_string("open_at_end "), "options.open_at_end", "\"\"",
       true, "open_at_end "},
      {"open_at_end beyond the command text",
       netbuf::from_string("open_at_end " + std::string(80, 'x')), "options.open_at_end",
       "\"" + std::string(80, 'x') + "\"", true, "open_at_end " + std::string(80, 'x')},
      {"send_audit_events", text_then("send_audit_events", [](netbuf& p) { vexa_packet<int>::push(p, 5); }),
       "options.send_audit_events", "5", true, "send_audit_events"},
      {"send_audit_events without a number", netbuf::from_string("send_audit_events"),
       "options.send_audit_events", "missing", true, "send_audit_events"},
      {"send_chat_transcript", netbuf::from_string("send_chat_transcript"), "options.send_chat_transcript", "1",
       true, "send_chat_transcript"},
      {"send_chat_live", netbuf::from_string("send_chat_live"), "options.send_chat_live", "1", true,
       "send_chat_live"},
      {"send_rec_data", netbuf::from_string("send_rec_data"), "options.send_rec_data", "1", true,
       "send_rec_data"},
      {"send_rec_data with more", netbuf::from_string("send_rec_data2"), "options.send_rec_data", "missing", true,
       "send_rec_data2"},
      {"pause_connection", netbuf::from_string("pause_connection"), "", "", false, "pause_connection"},
      {"attached_sessions", netbuf::from_string("attached_sessions list"), "", "", true, std::nullopt},
      {"garbage", netbuf::from_string("\x01\xff garbage"), "", "", true, "\x01\xff garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_session(session::SESSION_DESK);
    command(c.payload);
    if (*c.key) {
      EXPECT_EQ(config_text(c.key), c.value);
    }
    EXPECT_EQ(keep_running(), c.keeps_running);
    std::vector<std::string> hooks = s->take_hooks();
    if (c.rpc) {
      EXPECT_EQ(hooks, std::vector<std::string>{"cb_rpc " + *c.rpc});
    } else {
      EXPECT_EQ(hooks, std::vector<std::string>{"cb_attached_sessions attached_sessions list"});
    }
    EXPECT_TRUE(server->codes().empty());
    EXPECT_TRUE(chat_lines().empty());
    config->erase_value("options");
  }
}

// The connection driver and the plug-in interface read whether the session
// keeps running under the session lock, on threads of their own, while the
// session pool's thread carries out the server's commands.
TEST_F(server_commands, a_command_that_ends_the_run_reaches_readers_under_the_session_lock) {
  for (const char* name : {"dont_reconnect", "pause_connection"}) {
    SCOPED_TRACE(name);
    make_session(session::SESSION_DESK);
    netbuf message = netbuf::from_string("17\n");
    message.append(netbuf::from_string(name));
    wrapper->received(message);
    std::thread pool_thread([this] { session_pool.run_all(); });
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < until) {
      ended = !keep_running();
      std::this_thread::yield();
    }
    pool_thread.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(s->take_hooks(), std::vector<std::string>{std::string("cb_rpc ") + name});
  }
}

TEST_F(server_commands, close_connection_stops_the_session_and_its_channel_and_logs_the_command) {
  make_session(session::SESSION_CLIENT);
  give_channel();
  vexa_testing::log_catcher log({"QUOR."});
  command(netbuf::from_string("close_connection"));
  EXPECT_FALSE(keep_running());
  EXPECT_EQ(s->take_hooks(), std::vector<std::string>{"cb_rpc close_connection"});
  bool got = false;
  bool stopping = false;
  for (const std::string& line : log.lines) {
    got = got || line.find("quorlumvar: got: close_connection") != std::string::npos;
    stopping = stopping || line.find("quorlumvar: stopping session") != std::string::npos;
  }
  EXPECT_TRUE(got);
  EXPECT_TRUE(stopping);

  // The command text is logged as a C string: up to its first zero byte.
  command(features_payload({}));
  bool features_logged = false;
  for (std::string line : log.lines) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    features_logged = features_logged || line.ends_with("got: features");
  }
  EXPECT_TRUE(features_logged);
}

TEST_F(server_commands, features_replace_the_plugin_features_and_never_become_paths) {
  make_session(session::SESSION_DESK);
  command(features_payload({{"a.b", {{"k", "v"}}}, {"chat", {{"attach", "1"}, {"k[0]", "v"}, {"x", ""}}}}));
  // Names the document would read as paths are left out of it.
  EXPECT_EQ(config_text("features"), R"({"chat":{"attach":"1","x":""}})");
  EXPECT_EQ(config_text("a"), "missing");
  {
    vexa::rec_lock lock(s->m_lock);
    EXPECT_EQ(s->m_plugin_features.size(), 2u);
    EXPECT_EQ(s->m_plugin_features["chat"], (string_map{{"attach", "1"}, {"k[0]", "v"}, {"x", ""}}));
  }
  EXPECT_EQ(s->take_hooks().size(), 1u);

  // A packet that does not decode leaves the features erased and the
  // session's own list empty.
  netbuf broken = netbuf::from_string(std::string("features", 9));
  vexa_packet<unsigned int>::push(broken, 3);
  command(broken);
  EXPECT_EQ(config_text("features"), "missing");
  {
    vexa::rec_lock lock(s->m_lock);
    EXPECT_TRUE(s->m_plugin_features.empty());
  }
  EXPECT_EQ(s->take_hooks().size(), 1u);
}

TEST_F(server_commands, network_interfaces_wait_for_the_client_channel) {
  const std::vector<std::string> nifs = vexa::get_nifs(true);
  struct Case {
    const char* name;
    session::session_type type;
    bool channel;
    bool delay_flag;
    bool sent_now;
  };
  const Case cases[] = {
      {"client without a channel", session::SESSION_CLIENT, false, true, false},
      {"client with a channel", session::SESSION_CLIENT, true, true, true},
      {"desk without a channel", session::SESSION_DESK, false, true, true},
      {"client without a channel, flag off", session::SESSION_CLIENT, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch delay("2018-12-06 QUORLUMVAR-5206 delay sending network interfaces",
                                          c.delay_flag);
    server->calls.clear();
    make_session(c.type);
    if (c.channel) give_channel();
    command(netbuf::from_string("send_network_interfaces"));
    std::vector<std::string> hooks = s->take_hooks();
    bool pending = false;
    {
      vexa::rec_lock lock(s->m_lock);
      pending = s->m_send_nifs;
    }
    if (c.sent_now) {
      ASSERT_EQ(server->codes(), std::vector<long>{42});
      netbuf arguments = server->calls[0].arguments;
      EXPECT_EQ(quor::pop_string_list(arguments), nifs);
      EXPECT_FALSE(pending);
      EXPECT_EQ(hooks, std::vector<std::string>{"cb_rpc send_network_interfaces"});
    } else {
      EXPECT_TRUE(server->codes().empty());
      EXPECT_TRUE(pending);
      EXPECT_TRUE(hooks.empty());
    }
  }
}

TEST_F(server_commands, without_a_control_rpc_the_interfaces_are_dropped_and_the_gui_still_hears) {
  make_session(session::SESSION_DESK);
  {
    vexa::rec_lock lock(s->m_lock);
    s->m_control_rpc = vexa::object<quor::control_rpc>();
  }
  command(netbuf::from_string("send_network_interfaces"));
  EXPECT_TRUE(server->codes().empty());
  EXPECT_EQ(s->take_hooks(), std::vector<std::string>{"cb_rpc send_network_interfaces"});
}

TEST_F(server_commands, string_map_messages) {
  const std::string banner_start = "<font color=e0137c><b>Quor Vantrel:</b></font><font color=000000> ";
  const std::string closed = "tr:The connection was closed by the Proxy.";
  const std::string in_30 = "tr:[output=gui]You will be disconnected in <_arg _T=\"sec\">30</_arg>s.";
  const std::string in_5 = "tr:[output=gui]You will be disconnected in <_arg _T=\"sec\">5&lt;b&gt;</_arg>s.";
  const std::string title = "tr:Message from the Vantrel";
  struct Case {
    const char* name;
    session::session_type type;
    string_map message;
    bool keeps_running;
    std::vector<std::string> chat;
    std::vector<std::string> boxes;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"disconnect now", session::SESSION_DESK, {{"disconnect", "0"}}, false,
       {banner_start + closed + "</font> [conf_proxy]"}, {"cb_message " + title + "|" + closed + "|1025"}, "", ""},
      {"disconnect later", session::SESSION_DESK, {{"disconnect", "30"}}, true,
       {banner_start + in_30 + "</font> [conf_proxy]"}, {"cb_message " + title + "|" + in_30 + "|1025"}, "", ""},
      {"a delay that is not a number is now", session::SESSION_CLIENT, {{"disconnect", "soon"}}, false,
       {banner_start + closed + "</font> [conf_proxy]"}, {"cb_message " + title + "|" + closed + "|1025"}, "", ""},
      {"a message alone shows nothing", session::SESSION_DESK, {{"message", "hello"}}, true, {}, {}, "", ""},
      {"a message box, escaped", session::SESSION_DESK, {{"message", "a<b & \"c\""}, {"msgbox", ""}}, true, {},
       {"cb_message " + title + "|a&lt;b &amp; &quot;c&quot;|1025"}, "", ""},
      {"a chat line, escaped", session::SESSION_DESK, {{"message", "<script>x</script>"}, {"chat", ""}}, true,
       {banner_start + "&lt;script&gt;x&lt;/script&gt;</font> [conf_proxy]"}, {}, "", ""},
      {"a labelled line keeps its label", session::SESSION_DESK,
       {{"message", "<i>x</i>"}, {"cp_label", "<b>Label</b> "}, {"chat", ""}}, true,
       {"<b>Label</b> &lt;i&gt;x&lt;/i&gt; [conf_proxy]"}, {}, "", ""},
      {"an attached line keeps its markup", session::SESSION_CLIENT,
       {{"message", "x"}, {"chat_attach", "<a href=\"f\">file</a> "}, {"cp_label", "ignored"}}, true,
       {"<a href=\"f\">file</a> x attach [conf_proxy]"}, {}, "", ""},
      {"a delay in markup is escaped", session::SESSION_DESK, {{"disconnect", "5<b>"}}, true,
       {banner_start + in_5 + "</font> [conf_proxy]"}, {"cb_message " + title + "|" + in_5 + "|1025"}, "", ""},
      {"end dialog", session::SESSION_CLIENT, {{"dialog", "survey"}, {"message", "x"}, {"msgbox", ""}}, true, {},
       {}, "options.eos_dialog", "\"survey\""},
      {"desk dialog alone", session::SESSION_DESK, {{"desk_dialog", "1"}, {"message", "x"}, {"msgbox", ""}}, true,
       {}, {}, "options.eos_dialog_client", "missing"},
      {"client dialog on a client", session::SESSION_CLIENT, {{"client_dialog", "1"}}, true, {}, {},
       "options.eos_dialog_client", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_session(c.type);
    command(map_payload(c.message));
    EXPECT_EQ(keep_running(), c.keeps_running);
    EXPECT_EQ(chat_lines(), c.chat);
    std::vector<std::string> hooks = s->take_hooks();
    ASSERT_FALSE(hooks.empty());
    EXPECT_EQ(hooks.back().rfind("cb_rpc ", 0), 0u);
    hooks.pop_back();
    EXPECT_EQ(hooks, c.boxes);
    if (*c.key) {
      EXPECT_EQ(config_text(c.key), c.value);
    }
    config->erase_value("options");
  }
}

TEST_F(server_commands, a_client_dialog_on_a_desk_is_kept_as_the_raw_payload) {
  make_session(session::SESSION_DESK);
  const netbuf payload = map_payload({{"client_dialog", "1"}});
  command(payload);
  quorjson::element value;
  ASSERT_TRUE(config->get_value("options.eos_dialog_client", value));
  EXPECT_EQ(value.to_stdstring(), payload.to_string());
}

TEST_F(server_commands, commands_pushed_by_the_grid_are_answered_empty_and_carried_out) {
  const vexa_testing::temp_folder home;
  const vexa_testing::config_roots roots(home.file("user"), home.file("machine"));
  const net_test::grid_process grid(R"({
    "channels": {"QUORRPC": "rpc"},
    "rpc": {"answer": "session", "commands": [
      {"after_function": 56, "text": "send_audit_events", "fields": [{"int": 3}]},
      {"after_function": 56, "map": {"message": "from <the> grid", "msgbox": ""}}
    ]}})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  make_session(session::SESSION_DESK);
  const std::string target = "127.0.0.1:" + std::to_string(grid.port());
  std::string last_success;
  vexa::AutoTransport selector({{"connect", target}, {"force", "direct"}, {"noreadopt", "1"}}, last_success,
                               vexa::qexecutor{}, "T ");
  // The channel's packets one at a time, in the order they came: on the
  // bare scheduler pool two commands could overtake each other.
  vexa::queued_executor in_order(vexa::scheduler_pool());
  const vexa::object<vexa::rptSRMux> mux(new vexa::rptSRMux("T "));
  ASSERT_TRUE(mux->start_and_wait(5, in_order.as_executor(), selector, vexa::object<vexa::rpcWrapperSink>(s.get()),
                                  false, target, target, "", grid.relay_key_mux_options()));
  {
    vexa::rec_lock lock(s->m_lock);
    s->m_control_rpc = quor::get_control_rpc(mux);
  }
  s->control_rpc_ref()->request_code();
  ASSERT_TRUE(session_pool.wait_posted(2));
  session_pool.run_all();
  EXPECT_EQ(config_text("options.send_audit_events"), "3");
  const std::vector<std::string> hooks = s->take_hooks();
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0], "cb_rpc send_audit_events");
  EXPECT_EQ(hooks[1], "cb_message tr:Message from the Vantrel|from &lt;the&gt; grid|1025");

  // The grid's record of what came back for its two calls.
  static const char script[] = R"(
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if e.get("event") == "rpc_packet" and e.get("kind") == "result":
        print(e["id"], e["size"])
)";
  std::vector<std::string> answers;
  for (int i = 0; i < 1000 && answers.size() < 2; ++i) {
    answers = vexa_testing::python_lines(script, grid.record_lines());
    if (answers.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"1 0", "2 0"}));

  // The grid sends the RPC ping back; the test clock stands still, so the
  // round trip it adds is 0.
  s->post_rpc_rtt();
  int answered = 0;
  for (int i = 0; i < 1000 && answered == 0; ++i) {
    {
      vexa::rec_lock lock(s->m_lock);
      answered = s->m_rpc_rtt_count;
    }
    if (answered == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answered, 1);
  {
    vexa::rec_lock lock(s->m_lock);
    s->m_control_rpc = vexa::object<quor::control_rpc>();
  }
  mux->disconnect();
}

class invitations : public server_commands {
protected:
  // The operator's name holds the session name's placeholder, which must
  // stay as it is.
  const std::string question =
      "cb_question |tr:[output=html]<_arg _T=\"operator_name\">&lt;Bob&gt; %2%</_arg> would like to join the "
      "session:<br/><_arg _T=\"session_name\">S&amp;1</_arg>|tr:Allow|tr:Deny";
  const string_map request = {
      {"invite-allow-join", "op-1"}, {"operator-name", "<Bob> %2%"}, {"session-name", "S&1"}};

  void answer(size_t index, const std::string& action) {
    quorjson::element value;
    value.make_object()["action"].make_string() = action;
    s->questions.at(index).set(value);
    session_pool.run_all();
  }
  // The requester ids of the invitation answers sent, with "+" or "-".
  std::vector<std::string> answers_sent() {
    std::vector<std::string> sent;
    for (server_end::call& c : server->calls) {
      if (c.code != 63) continue;
      netbuf arguments = c.arguments;
      std::string id;
      bool allowed = false;
      vexa_packet<std::string>::pop(arguments, id);
      vexa_packet<bool>::pop(arguments, allowed);
      sent.push_back((allowed ? "+" : "-") + id);
    }
    return sent;
  }
};

TEST_F(invitations, a_question_per_open_request_and_its_answer_to_the_server) {
  make_session(session::SESSION_DESK);
  command(map_payload(request));
  EXPECT_EQ(s->take_hooks(), (std::vector<std::string>{question, "cb_rpc " + map_payload(request).to_string()}));
  EXPECT_EQ(config->get("invite_allow_dialog.op-1"), "shown");

  // While the question is open the same operator is not asked again.
  command(map_payload(request));
  EXPECT_EQ(s->take_hooks().size(), 1u);

  answer(0, "yes");
  EXPECT_EQ(answers_sent(), std::vector<std::string>{"+op-1"});
  EXPECT_EQ(config_text("invite_allow_dialog.op-1"), "missing");

  struct Case {
    const char* action;
    std::vector<std::string> sent;
  };
  const Case cases[] = {{"no", {"+op-1", "-op-1"}}, {"later", {"+op-1", "-op-1"}}, {"", {"+op-1", "-op-1"}}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].action);
    command(map_payload(request));
    ASSERT_EQ(s->take_hooks().front(), question);
    answer(i + 1, cases[i].action);
    EXPECT_EQ(answers_sent(), cases[i].sent);
    EXPECT_EQ(config_text("invite_allow_dialog.op-1"), "missing");
  }
}

TEST_F(invitations, a_failed_answer_sends_nothing_and_asks_again_later) {
  make_session(session::SESSION_DESK);
  command(map_payload({{"invite-allow-join", "op-2"}}));
  std::vector<std::string> hooks = s->take_hooks();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_NE(hooks[0].find("<_arg _T=\"operator_name\">tr:Invited operator</_arg>"), std::string::npos);
  s->questions.at(0).set_exception(vexa::exception("dialog closed"));
  session_pool.run_all();
  EXPECT_TRUE(answers_sent().empty());
  EXPECT_EQ(config_text("invite_allow_dialog.op-2"), "missing");
}

TEST_F(invitations, requests_that_ask_nobody) {
  struct Case {
    const char* name;
    session::session_type type;
    bool flag;
    string_map request;
  };
  const Case cases[] = {
      {"client side", session::SESSION_CLIENT, true, {{"invite-allow-join", "op-1"}}},
      {"flag off", session::SESSION_DESK, false, {{"invite-allow-join", "op-1"}}},
      {"no id", session::SESSION_DESK, true, {{"operator-name", "x"}}},
      {"an id with a dot", session::SESSION_DESK, true, {{"invite-allow-join", "a.b"}}},
      {"an id with an index", session::SESSION_DESK, true, {{"invite-allow-join", "x[3]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch invite("2022-02-18 QUORLUMVAR-5975 add support for inviting external operators",
                                           c.flag);
    make_session(c.type);
    command(map_payload(c.request));
    EXPECT_EQ(s->take_hooks().size(), 1u);
    EXPECT_EQ(config_text("invite_allow_dialog"), "missing");
  }
}

TEST_F(invitations, without_a_gui_nobody_is_asked_and_a_later_request_asks) {
  make_session(session::SESSION_DESK);
  s->m_callback_set = false;
  command(map_payload(request));
  EXPECT_TRUE(s->take_hooks().empty());
  EXPECT_EQ(config_text("invite_allow_dialog.op-1"), "missing");
  s->m_callback_set = true;
  command(map_payload(request));
  EXPECT_EQ(s->take_hooks().front(), question);
}

}  // namespace
