// A desk and a client session meet through a local grid: the whole road of
// one support session, from the code request to the results posted at its
// end, and a desk whose link the grid breaks while the session runs.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/task.h"
#include "base/threads/locks.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "common/texts/tr_callback.h"
#include "../../src/session/connect_file_lock.h"
#include "base/files/fs.h"
#include "base/files/lock_file.h"
#include "demo_process.h"
#include "fake_plugins.h"
#include "grid_process.h"
#include "logging_session.h"
#include "plugin_packer.h"
#include "testing/signing_key.h"
#include "testing/config_roots.h"
#include "testing/support.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

namespace {

using logging_session::logging_session;
using quor_lumvar::session;

constexpr int32_t k_control_code = -1;
constexpr auto k_generous = std::chrono::seconds(30);

class plain_translator : public vexa::tr_callback {
public:
  std::string translate(const char*, const char* text) override { return text ? text : ""; }
  std::string language() override { return "en"; }
};

void start_session_layer() {
  static plain_translator translator;
  static const bool started = [] {
    session::startup(&translator);
    return true;
  }();
  (void)started;
}

std::string scenario_file(const std::string& name) {
  return vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/" + name);
}

// The document reader knows no true and false: outside strings they
// become 1 and 0.
std::string with_numbers_for_booleans(const std::string& line) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < line.size()) {
        out += line[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (line.compare(i, 4, "true") == 0) {
      out += '1';
      i += 3;
    } else if (line.compare(i, 5, "false") == 0) {
      out += '0';
      i += 4;
    } else {
      in_string = c == '"';
      out += c;
    }
  }
  return out;
}

// The grid's record, one event a line, read at once.
class grid_record {
public:
  explicit grid_record(const std::string& path) {
    std::istringstream lines(vexa_testing::read_file(path));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      quorjson::element event;
      const std::string readable = with_numbers_for_booleans(line);
      try {
        quorjson::element::parse_json(event, readable.data(), static_cast<int32_t>(readable.size()));
      } catch (const vexa::exception& e) {
        ADD_FAILURE() << e.what() << " in the record line " << line;
        continue;
      }
      events_.push_back(event);
    }
  }

  // The events named name, in the order they happened.
  std::vector<quorjson::element> of(const std::string& name) const {
    std::vector<quorjson::element> found;
    for (const quorjson::element& e : events_) {
      if (text(e, "event") == name) found.push_back(e);
    }
    return found;
  }

  // The connections that identified as side ("desk" or "client").
  std::vector<long long> connections_of(const std::string& side) const {
    std::vector<long long> found;
    for (const quorjson::element& e : of("identified")) {
      if (text(e, "side") == side) found.push_back(number(e, "conn"));
    }
    return found;
  }

  // The names of the server functions called on the connections, in order.
  std::vector<std::string> calls_on(const std::vector<long long>& connections) const {
    std::vector<std::string> names;
    for (const quorjson::element& e : of("rpc_call")) {
      if (std::find(connections.begin(), connections.end(), number(e, "conn")) != connections.end())
        names.push_back(text(e, "name"));
    }
    return names;
  }

  // The messages received and the server functions called on the
  // connection, in order, as "msg NAME" and "rpc NAME".
  std::vector<std::string> traffic_on(long long connection) const {
    std::vector<std::string> traffic;
    for (const quorjson::element& e : events_) {
      if (number(e, "conn") != connection) continue;
      if (text(e, "event") == "msg_received") traffic.push_back("msg " + text(e, "name"));
      if (text(e, "event") == "rpc_call") traffic.push_back("rpc " + text(e, "name"));
    }
    return traffic;
  }

  // The connection on which a message "software_type" with the text side
  // came after a message "id": where that side posted its results.
  long long posting_connection(const std::string& side) const {
    std::vector<long long> identified;
    for (const quorjson::element& e : of("msg_received")) {
      if (text(e, "name") == "id") identified.push_back(number(e, "conn"));
      if (text(e, "name") == "software_type" && bytes_of(e).find(side) != std::string::npos &&
          std::find(identified.begin(), identified.end(), number(e, "conn")) != identified.end())
        return number(e, "conn");
    }
    return -1;
  }

  // The payloads of the messages named name on the connection.
  std::vector<std::string> messages_on(long long connection, const std::string& name) const {
    std::vector<std::string> found;
    for (const quorjson::element& e : of("msg_received")) {
      if (number(e, "conn") == connection && text(e, "name") == name) found.push_back(bytes_of(e));
    }
    return found;
  }

  // The offsets of the "download" commands for name, by connection, in order.
  std::map<long long, std::vector<long long>> download_offsets(const std::string& name) const {
    std::map<long long, std::vector<long long>> found;
    for (const quorjson::element& e : of("plugins_command")) {
      if (text(e, "command") == "download" && text(e, "name") == name) found[number(e, "conn")].push_back(number(e, "offset"));
    }
    return found;
  }

  static std::string bytes_of(const quorjson::element& e) {
    const std::string hex = text(e, "hex");
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  }
  static std::string text(const quorjson::element& e, const std::string& path) {
    const quorjson::element* value = e.c_get(path);
    return value ? value->to_stdstring() : std::string();
  }
  static long long number(const quorjson::element& e, const std::string& path) {
    long long value = -1;
    quorjson::simplify(e.c_get(path), value);
    return value;
  }

private:
  std::vector<quorjson::element> events_;
};

using demo_program::in_order;

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Waits a generous while for the configuration value at path to be value.
bool wait_for_value(const vexa::refc_obj<quor_lumvar::configuration_i>& config, const std::string& path,
                    const std::string& value) {
  const auto limit = std::chrono::steady_clock::now() + k_generous;
  while (config->get(path) != value) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One side of the session with its own configuration.
struct side {
  vexa::object<logging_session> session{new logging_session};
  vexa::refc_obj<quor_lumvar::configuration_i> config;
  std::shared_ptr<fake_plugins::call_record> plugins;

  ::logging_session::hook_record& hooks() { return session->record(); }

  vexa::object<vexa::rptSafeChannel> channel() {
    vexa::rec_lock lock(session->m_lock);
    return session->m_safe_channel;
  }
  void send_to_peer(const std::string& text) { channel()->send(k_control_code, netbuf::from_string(text)); }

  // Posts the queued results on the connect pool, as the GUI does once
  // the session stopped, and waits for the posting to end.
  void post_results() {
    const auto posting = vexa::start_member_call(quor_lumvar::get_executor(quor_lumvar::POOL_CONNECT),
                                                 vexa::object<quor_lumvar::session>(session.get()),
                                                 &quor_lumvar::session::flush_session_data);
    posting.sync();
  }
};

class session_e2e : public ::testing::Test {
protected:
  session_e2e() : roots_(folder_.file("user"), folder_.file("machine")) { start_session_layer(); }

  void start_grid(const std::string& scenario) {
    grid_ = std::make_unique<net_test::grid_process>(scenario);
    ASSERT_NE(grid_->port(), 0) << grid_->errors();
  }

  std::unique_ptr<side> make_side(bool client) {
    static int count = 0;
    auto s = std::make_unique<side>();
    s->config = quor_lumvar::configuration_create_session("e2e_" + std::to_string(++count));
    const std::string grid = "127.0.0.1:" + std::to_string(grid_->port());
    s->config->set_map("connect_params", {{"connect", grid},
                                          {"original", grid},
                                          {"force", "direct"},
                                          {"noreadopt", "1"},
                                          {"key_cs", grid_->relay_key()}});
    if (!client) {
      s->config->set("auth.username", "operator");
      s->config->set("auth.password", "secret");
    }
    s->plugins = host_.record_of(*s->session);
    s->session->init(client, s->config, vexa::refc_obj<quor_lumvar::notification_i>());
    return s;
  }

  // A desk with its code, and a client that joined it; both see the
  // peer link up.
  void meet() {
    desk_ = make_side(false);
    desk_->session->requestcode();
    ASSERT_TRUE(desk_->hooks().wait_for("cb_got_code")) << joined(desk_->hooks().hooks());
    const std::string code = desk_->hooks().args_of("cb_got_code").at(0).at(0);
    client_ = make_side(true);
    client_->config->set("session_params.code", code);
    client_->session->connect();
    ASSERT_TRUE(wait_for_value(desk_->config, "connection.status", "up")) << joined(desk_->hooks().hooks());
    ASSERT_TRUE(wait_for_value(client_->config, "connection.status", "up")) << joined(client_->hooks().hooks());
  }

  grid_record record() const { return grid_record(grid_->record_file()); }

  // A side that a failed test left running is stopped before the grid
  // goes, so that nothing is left trying to reach it.
  void TearDown() override {
    for (side* s : {desk_.get(), client_.get()}) {
      if (s == nullptr || s->hooks().count("cb_stopped") != 0) continue;
      s->session->stop();
      try {
        s->channel()->stop(0, true);
      } catch (const vexa::exception&) {
      }
      s->hooks().wait_for("cb_stopped");
    }
  }

  vexa_testing::temp_folder folder_;
  vexa_testing::config_roots roots_;
  fake_plugins::fake_host host_;
  std::unique_ptr<net_test::grid_process> grid_;
  std::unique_ptr<side> desk_;
  std::unique_ptr<side> client_;
};

TEST_F(session_e2e, desk_and_client_meet_stop_together_and_post_their_results) {
  start_grid(scenario_file("session.json"));
  meet();

  // The peer's version comes in a command of its own, which may follow the
  // link's "up".
  EXPECT_TRUE(wait_for_value(desk_->config, "connection.remote_version", quor_lumvar::lumvar_version()));
  EXPECT_TRUE(wait_for_value(client_->config, "connection.remote_version", quor_lumvar::lumvar_version()));
  EXPECT_EQ(desk_->config->get("session_params.code"), client_->config->get("session_params.code"));
  EXPECT_EQ(desk_->config->get("session_params.sid_string"), client_->config->get("session_params.sid_string"));

  desk_->session->queue_result("results", {{"rating", "5"}});
  desk_->session->queue_result("desk_chat", {{"CHAT_TRANSCRIPT_PLAIN", "hello"}});
  client_->session->queue_result("results", {{"rating", "4"}});

  desk_->session->stop();
  ASSERT_TRUE(desk_->hooks().wait_for("cb_stopped")) << joined(desk_->hooks().hooks());
  ASSERT_TRUE(client_->hooks().wait_for("cb_stopped")) << joined(client_->hooks().hooks());
  EXPECT_TRUE(desk_->plugins->wait_for("clear"));
  EXPECT_TRUE(client_->plugins->wait_for("clear"));

  desk_->post_results();
  client_->post_results();
  EXPECT_EQ(desk_->session->results_pending(), 0u);
  EXPECT_EQ(client_->session->results_pending(), 0u);

  const struct Case {
    const char* name;
    side* who;
    std::vector<std::string> hooks;
    std::vector<std::string> plugins;
  } cases[] = {
      {"desk",
       desk_.get(),
       {"cb_connecting", "cb_connected", "cb_before_connect", "cb_got_code", "cb_query_plugins", "cb_running",
        "cb_session_continue", "cb_remote_call", "cb_stopped"},
       {"init desk", "init desk", "reconnected", "connected", "clear"}},
      {"client",
       client_.get(),
       {"cb_connecting", "cb_connected", "cb_before_connect", "cb_query_plugins", "cb_running",
        "cb_session_continue", "cb_remote_call", "cb_stopped"},
       {"init client", "init client", "reconnected", "connected", "clear"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> hooks = c.who->hooks().hooks();
    EXPECT_TRUE(in_order(hooks, c.hooks)) << joined(hooks);
    EXPECT_EQ(c.who->hooks().count("cb_before_connect"), 1u);
    EXPECT_EQ(c.who->hooks().count("cb_connect_error"), 0u) << joined(hooks);
    // Nothing reaches the GUI once it was told the session stopped.
    EXPECT_EQ(hooks.back(), "cb_stopped") << joined(hooks);
    EXPECT_TRUE(in_order(c.who->plugins->calls(), c.plugins)) << joined(c.who->plugins->calls());
    EXPECT_EQ(c.who->config->get("connection.channel_status"), "stopped");
    vexa::rec_lock lock(c.who->session->m_lock);
    EXPECT_FALSE(c.who->session->m_safe_channel);
    EXPECT_FALSE(c.who->session->m_mux);
    EXPECT_FALSE(c.who->session->m_control_rpc);
    EXPECT_FALSE(c.who->session->m_msg);
  }
  EXPECT_EQ(client_->hooks().count("cb_got_code"), 0u);

  const grid_record grid = record();
  const std::vector<long long> desk_connections = grid.connections_of("desk");
  const std::vector<long long> client_connections = grid.connections_of("client");
  ASSERT_FALSE(desk_connections.empty());
  ASSERT_FALSE(client_connections.empty());
  const std::vector<std::string> desk_calls = grid.calls_on(desk_connections);
  const std::vector<std::string> client_calls = grid.calls_on(client_connections);
  EXPECT_TRUE(in_order(desk_calls, {"desk_hello", "hardware_addresses", "login", "request_code", "customization",
                                    "open_session_channel", "language", "query_plugins", "session_info"}))
      << joined(desk_calls);
  EXPECT_TRUE(in_order(desk_calls, {"open_session_channel", "peer_version", "desk_stop", "close_session"}))
      << joined(desk_calls);
  EXPECT_TRUE(in_order(client_calls,
                       {"resolve_session", "server_address", "open_session_channel", "language", "query_plugins",
                        "session_info"}))
      << joined(client_calls);
  EXPECT_EQ(std::count(client_calls.begin(), client_calls.end(), "desk_stop"), 0) << joined(client_calls);
  EXPECT_EQ(std::count(client_calls.begin(), client_calls.end(), "peer_version"), 0) << joined(client_calls);

  // Each side identifies its session on a connection of its own, and the
  // server confirms every result before the next goes out, the last
  // queued first.
  const struct Posting {
    const char* side;
    std::vector<std::string> traffic;
    std::vector<std::string> texts;
  } postings[] = {
      {"desk",
       {"msg id", "msg software_type", "msg message", "rpc flush_session_data", "msg message",
        "rpc flush_session_data"},
       {"CHAT_TRANSCRIPT_PLAIN", "rating"}},
      {"client", {"msg id", "msg software_type", "msg message", "rpc flush_session_data"}, {"rating"}},
  };
  for (const Posting& p : postings) {
    SCOPED_TRACE(p.side);
    const long long connection = grid.posting_connection(p.side);
    ASSERT_NE(connection, -1);
    // The telemetry goes two seconds after the first measurement, which on
    // a slow machine falls inside the posting run; it is no result.
    std::vector<std::string> traffic = grid.traffic_on(connection);
    std::erase(traffic, "msg tele");
    EXPECT_EQ(traffic, p.traffic) << joined(grid.traffic_on(connection));
    const std::vector<std::string> messages = grid.messages_on(connection, "message");
    ASSERT_EQ(messages.size(), std::size(p.texts));
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_NE(messages[i].find(p.texts[i]), std::string::npos) << i;
  }
}

// The grid breaks the desk's link a while after the desk told it the
// peer's version (the peer link is up by then), once, and with it the
// client's end of the session channel. Both connect again, the desk
// resuming its session; the reliable channels carry on over the new
// connections, so what either side sent meanwhile arrives once, in order.
TEST_F(session_e2e, a_desk_whose_link_breaks_reconnects_and_the_peer_link_loses_nothing) {
  // session.json with the drop on the first connection, the desk's.
  const std::string commands =
      R"("commands": [{"text": "close_connection", "after_function": 41, "to": "self"},
                      {"text": "close_connection", "after_function": 41, "to": "partner"}])";
  start_grid(R"({"channels": {"QUORRPC": "rpc", "QUORMSG": "msg", "PLUGINS": "plugins", "QUORL2": "pair"},
      "msg": {"answer": "none"}, "rpc": {"answer": "session", )" + commands + R"(},
      "connections": [{"rpc": {"answer": "session", "drop_after_function": {"code": 16, "delay_ms": 1000}, )" +
             commands + R"(}}, {"rpc": {"answer": "session", )" + commands + "}}]}");
  const std::string trace = folder_.file("trace.log");
  const std::string previous_trace = vexa::errlog::get_log_file();
  vexa::errlog::set_log_file(trace);
  meet();
  const std::string desk_log = desk_->session->m_log_name;

  // Sent over a time that covers the break.
  constexpr int k_texts = 40;
  for (int i = 0; i < k_texts; ++i) {
    client_->send_to_peer("test from client " + std::to_string(i));
    desk_->send_to_peer("test from desk " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(desk_->hooks().wait_for("cb_reconnecting")) << joined(desk_->hooks().hooks());
  ASSERT_TRUE(desk_->hooks().wait_for("cb_test", k_texts)) << joined(desk_->hooks().hooks());
  ASSERT_TRUE(client_->hooks().wait_for("cb_test", k_texts)) << joined(client_->hooks().hooks());
  ASSERT_TRUE(wait_for_value(desk_->config, "connection.status", "up"));

  const struct Case {
    const char* name;
    side* receiver;
    const char* sender;
  } cases[] = {{"client to desk", desk_.get(), "client"}, {"desk to client", client_.get(), "desk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    for (int i = 0; i < k_texts; ++i) expected.push_back(std::string("test from ") + c.sender + " " + std::to_string(i));
    std::vector<std::string> got;
    for (const std::vector<std::string>& args : c.receiver->hooks().args_of("cb_test")) got.push_back(args.at(0));
    EXPECT_EQ(got, expected);
  }

  // A reconnect of the session, not a new one: the GUI is told, but not
  // asked to prepare a first connect again.
  EXPECT_EQ(desk_->hooks().count("cb_before_connect"), 1u);
  EXPECT_EQ(client_->hooks().count("cb_before_connect"), 1u);
  EXPECT_EQ(desk_->hooks().count("cb_connect_error"), 0u) << joined(desk_->hooks().hooks());
  EXPECT_EQ(client_->hooks().count("cb_stopped"), 0u);

  desk_->session->stop();
  ASSERT_TRUE(desk_->hooks().wait_for("cb_stopped")) << joined(desk_->hooks().hooks());
  ASSERT_TRUE(client_->hooks().wait_for("cb_stopped")) << joined(client_->hooks().hooks());

  const grid_record grid = record();
  ASSERT_EQ(grid.of("fault").size(), 1u);
  const std::vector<long long> desk_connections = grid.connections_of("desk");
  ASSERT_EQ(desk_connections.size(), 2u);
  const std::vector<std::string> again = grid.calls_on({desk_connections[1]});
  // The resumed session neither logs in nor asks for a code.
  EXPECT_EQ(std::count(again.begin(), again.end(), "login"), 0) << joined(again);
  EXPECT_EQ(std::count(again.begin(), again.end(), "request_code"), 0) << joined(again);
  EXPECT_TRUE(in_order(again, {"resume_session", "open_session_channel"})) << joined(again);

  vexa::errlog::wait_for_flush();
  size_t reconnecting = 0;
  std::istringstream lines(vexa_testing::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    const std::string wanted = desk_log + "quorlumvar: reconnecting";
    if (line.size() >= wanted.size() && line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0)
      ++reconnecting;
  }
  EXPECT_EQ(reconnecting, 1u);
  if (!previous_trace.empty()) vexa::errlog::set_log_file(previous_trace);
}

using demo_program::demo_process;

// $XDG_RUNTIME_DIR is path while the object lives.
class runtime_dir_override {
public:
  explicit runtime_dir_override(const std::string& path) {
    if (const char* before = std::getenv("XDG_RUNTIME_DIR")) before_ = before;
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~runtime_dir_override() {
    if (before_) {
      ::setenv("XDG_RUNTIME_DIR", before_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  runtime_dir_override(const runtime_dir_override&) = delete;
  runtime_dir_override& operator=(const runtime_dir_override&) = delete;

private:
  std::optional<std::string> before_;
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The demo as a user runs it: a desk prints its code, a client joins
// with it, both see the peer link up with the other's version, and the
// desk's stop ends both, each posting its result.
TEST(session_demo, a_desk_and_a_client_program_meet_and_stop_together) {
  net_test::grid_process grid(scenario_file("session.json"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa_testing::temp_folder folder;
  demo_process desk(grid, {"desk", "--stop-after", "1", "--result", "rating=5", "--quiet"},
                    folder.file("desk"));
  const std::string code_line = desk.wait_for_line("code ");
  ASSERT_FALSE(code_line.empty()) << joined(desk.lines());
  const std::string code = code_line.substr(5);
  demo_process client(grid, {"client", "--code", code, "--result", "rating=4", "--quiet"},
                      folder.file("client"));
  EXPECT_EQ(desk.wait_for_exit(), 0) << joined(desk.lines());
  EXPECT_EQ(client.wait_for_exit(), 0) << joined(client.lines());

  const struct Case {
    const char* name;
    const demo_process* program;
  } cases[] = {{"desk", &desk}, {"client", &client}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = c.program->lines();
    EXPECT_TRUE(in_order(lines, {"connection.status up", std::string("peer version ") + quor_lumvar::lumvar_version(),
                                 "hook cb_stopped", "results posted 1"}))
        << joined(lines);
  }
  EXPECT_TRUE(has_line(desk.lines(), "stopping")) << joined(desk.lines());
  EXPECT_FALSE(has_line(client.lines(), "stopping")) << joined(client.lines());
}

// The connect file of a client that left its session to another process
// lets a second client program take the session over: it waits while the
// session's lock is held elsewhere, then takes the lock, installs the file
// and rejoins the desk's session.
TEST(session_demo, a_client_program_restores_a_session_from_a_connect_file) {
  // The programs started here keep their connect files in a folder of the
  // test's own.
  const vexa_testing::temp_folder runtime;
  const runtime_dir_override runtime_dir(runtime.path());
  net_test::grid_process grid(scenario_file("session.json"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa_testing::temp_folder folder;

  demo_process desk(grid, {"desk", "--quiet"}, folder.file("desk"));
  const std::string code_line = desk.wait_for_line("code ");
  ASSERT_FALSE(code_line.empty()) << joined(desk.lines());
  demo_process leaving(grid, {"client", "--code", code_line.substr(5), "--save-connect-file", "--quiet"},
                       folder.file("leaving"));
  const std::string saved_line = leaving.wait_for_line("connect file ");
  ASSERT_FALSE(saved_line.empty()) << joined(leaving.lines());
  EXPECT_EQ(leaving.wait_for_exit(), 0) << joined(leaving.lines());
  const std::string file = saved_line.substr(13);
  EXPECT_EQ(file.rfind(quor_lumvar::connect_file_folder() + "/", 0), 0u) << file;
  ASSERT_TRUE(vexa::file_exists(file));

  // This test's process holds the session while the restoring one starts.
  auto held = std::make_unique<vexa::lock_file>(file + ".lock");
  ASSERT_TRUE(held->locked());
  demo_process restoring(grid, {"client", "--connect-restore", file}, folder.file("restoring"));
  const std::string waiting = "cannot lock session: " + std::to_string(::getpid()) + " ";
  const auto limit = std::chrono::steady_clock::now() + k_generous;
  bool waited = false;
  while (!waited && std::chrono::steady_clock::now() < limit) {
    for (const std::string& line : net_test::lines_of(vexa_testing::read_file(folder.file("restoring") + ".err")))
      waited = waited || line.find(waiting) != std::string::npos;
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(waited) << joined(restoring.lines());
  // While the lock is held elsewhere nothing is restored or connected
  // (hooks of the session's start-up may have been printed).
  for (const std::string& line : restoring.lines()) {
    EXPECT_NE(line.rfind("restored ", 0), 0u) << line;
    EXPECT_NE(line.rfind("hook cb_connecting", 0), 0u) << line;
  }
  held.reset();

  EXPECT_EQ(restoring.wait_for_line("restored "), "restored " + file) << joined(restoring.lines());
  EXPECT_FALSE(restoring.wait_for_line("connection.status up").empty()) << joined(restoring.lines());
  // The restored session holds the lock now.
  std::string holder;
  EXPECT_FALSE(quor_lumvar::lock_session(file, &holder));
  EXPECT_EQ(holder, std::to_string(restoring.pid()));
  ::kill(desk.pid(), SIGTERM);
  EXPECT_EQ(desk.wait_for_exit(), 0) << joined(desk.lines());
  EXPECT_EQ(restoring.wait_for_exit(), 0) << joined(restoring.lines());
  // It rejoined the desk's session: the peer link came up again.
  EXPECT_TRUE(in_order(restoring.lines(), {"restored " + file, "connection.status up",
                                           std::string("peer version ") + quor_lumvar::lumvar_version(),
                                           "hook cb_stopped"}))
      << joined(restoring.lines());
  // The session ended with the desk's stop: its connect file went with it.
  EXPECT_FALSE(vexa::file_exists(file));
}

}  // namespace

namespace {

// The lines of lines that start with prefix, without it, in order.
std::vector<std::string> lines_after(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// Plug-in sockets between two programs on the real host, agreed by the
// hosts' own negotiation: the desk requests both probes, the client
// answers, the desk gives the channels (54 and 56, after the built-in port
// forwarding's 52, the first it allocates)
// and the client confirms them; a command forwarded by name before the
// socket was linked reaches the probe before its start, the bytes on each
// socket arrive in order both ways, a second connect of a linked probe is
// refused while the first socket runs on, a command for the proxied "talk"
// made while it did not run yet waits for it, and the end of the session
// stops every socket and releases every probe.
TEST(session_demo, probe_plugins_agree_and_talk_through_sockets_on_the_reliable_channel) {
  net_test::grid_process grid(scenario_file("session.json"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa_testing::temp_folder folder;
  demo_process desk(grid, {"desk", "--stop-after", "3", "--probes", "--chat", "hello <i>client</i>", "--quiet"},
                    folder.file("desk"));
  const std::string code_line = desk.wait_for_line("code ");
  ASSERT_FALSE(code_line.empty()) << joined(desk.lines());
  demo_process client(grid, {"client", "--code", code_line.substr(5), "--probes", "--quiet"},
                      folder.file("client"));
  EXPECT_EQ(desk.wait_for_exit(), 0) << joined(desk.lines());
  EXPECT_EQ(client.wait_for_exit(), 0) << joined(client.lines());
  // The built-in chat connects on its own channel; the desk's line reaches
  // the client with its markup escaped.
  for (const demo_process* side : {&desk, &client}) {
    EXPECT_TRUE(has_line(side->lines(), "negotiation socket connect chat, chan 2")) << joined(side->lines());
  }
  EXPECT_TRUE(has_line(desk.lines(), "chat line hello <i>client</i>")) << joined(desk.lines());
  EXPECT_TRUE(has_line(client.lines(), "chat line hello &lt;i&gt;client&lt;/i&gt;")) << joined(client.lines());

  const std::vector<std::string> probes{"probe_a", "probe_b"};
  const struct Case {
    const char* name;
    const demo_process* own;
    const demo_process* peer;
    std::vector<std::string> negotiation;  // in order, "negotiation " cut off
  } cases[] = {
      {"desk", &desk, &client,
       {"requesting: probe_a", "requesting: probe_b", "==> accept", "using chan (54)", "using chan (56)",
        "socket connect probe_a, chan 54", "socket connect probe_b, chan 56", "<== channels", "==> init_ok"}},
      {"client", &client, &desk,
       {"==> req", "accepting: probe_a (rver:1 ok: 1)", "accepting: probe_b (rver:1 ok: 1)", "==> channels",
        "socket connect probe_a, chan 54", "socket connect probe_b, chan 56"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> own = c.own->lines();
    const std::vector<std::string> peer = c.peer->lines();
    EXPECT_TRUE(in_order(lines_after(own, "negotiation "), c.negotiation)) << joined(own);
    EXPECT_TRUE(in_order(own, {"talk call held", "talk answered talk.open"})) << joined(own);
    for (const std::string& name : probes) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(has_line(own, "second connect " + name + " answers 1")) << joined(own);
      // On the peer: the forwarded command, the start, then the messages in
      // the order they were sent.
      std::vector<std::string> expected{"create_socket", "local forwarded to " + name, "start"};
      for (int i = 0; i < 20; ++i) expected.push_back("received " + name + " message " + std::to_string(i));
      std::vector<std::string> at_peer = lines_after(peer, "probe " + name + " ");
      ASSERT_GE(at_peer.size(), expected.size()) << joined(peer);
      EXPECT_EQ(std::vector<std::string>(at_peer.begin(), at_peer.begin() + expected.size()), expected);
      EXPECT_TRUE(in_order(at_peer, {"stop", "release_session"})) << joined(at_peer);
      // This side made one socket for it: the second connect made none.
      const std::vector<std::string> here = lines_after(own, "probe " + name + " ");
      EXPECT_EQ(std::count(here.begin(), here.end(), "create_socket"), 1) << joined(here);
      EXPECT_TRUE(in_order(here, {"create_socket", "start", "stop", "release_session"})) << joined(here);
    }
  }
}

// The prefixes among wanted that lines start with, in the lines' order.
std::vector<std::string> steps_of(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::vector<std::string> steps;
  for (const std::string& line : lines) {
    for (const std::string& prefix : wanted) {
      if (line.rfind(prefix, 0) == 0) steps.push_back(prefix);
    }
  }
  return steps;
}

// A plug-in the server offers for download, on two programs over the
// grid: each side downloads the signed package, whose download channel the
// grid closes after 70 % of it (which ends the relay connection, as any
// channel the server closes does), resumes at exactly that offset on its
// next connection, checks, extracts and loads it once, and the two hosts
// agree on its socket (it asks for one with version 3 on both sides).
TEST(session_demo, a_downloaded_plugin_resumes_after_its_channel_breaks_and_both_sides_agree_on_it) {
  const vexa_testing::temp_folder folder;
  const runtime_dir_override runtime(folder.path());
  const vexa_testing::signing_key& key = vexa_testing::shared_signing_key(0);
  vexa_testing::write_file(folder.file("plugin.key"), key.blob());
  const std::string package = quor_lumvar_testing::build_package(
      {{"name", "sample_session"}, {"version", "1.0.0"}, {"platform", "linux"}},
      {{"sample_session_1.0.0_linux.so", BUNDLE_SAMPLE_SESSION}}, key);
  vexa_testing::write_file(folder.file("sample_session.plugin"), package);
  const std::string header = package.substr(0, package.find('\0'));
  const size_t signature_at = header.find("signature=");
  ASSERT_NE(signature_at, std::string::npos) << header;
  const std::string signature = header.substr(signature_at + 10, header.find('\n', signature_at) - signature_at - 10);
  const size_t broken_at = package.size() * 7 / 10;

  const std::string scenario = R"({"channels": {"QUORRPC": "rpc", "QUORMSG": "msg", "PLUGINS": "plugins", "QUORL2": "pair"},
    "rpc": {"answer": "session", "plugins": [{"name": "sample_session", "version": "1.0.0", "platform": "linux",
        "auto_start": "true", "download_ticket": "sample_ticket", "size": ")" +
                               std::to_string(package.size()) + R"(", "signature": ")" + signature + R"("}],
      "commands": [{"text": "close_connection", "after_function": 41, "to": "self"},
                   {"text": "close_connection", "after_function": 41, "to": "partner"}]},
    "msg": {"answer": "none"},
    "plugins": {"files": {"sample_ticket": {"path": ")" +
                               folder.file("sample_session.plugin") + R"(", "break_channel_after_bytes": )" +
                               std::to_string(broken_at) + "}}}}";
  net_test::grid_process grid(scenario);
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const std::vector<std::string> options{"--plugin-key", folder.file("plugin.key"), "--watch-plugin",
                                         "sample_session", "--quiet"};
  std::vector<std::string> desk_args{"desk", "--stop-after", "2"};
  desk_args.insert(desk_args.end(), options.begin(), options.end());
  demo_process desk(grid, desk_args, folder.file("desk"));
  const std::string code_line = desk.wait_for_line("code ");
  ASSERT_FALSE(code_line.empty()) << joined(desk.lines());
  std::vector<std::string> client_args{"client", "--code", code_line.substr(5)};
  client_args.insert(client_args.end(), options.begin(), options.end());
  demo_process client(grid, client_args, folder.file("client"));
  EXPECT_EQ(desk.wait_for_exit(), 0) << joined(desk.lines());
  EXPECT_EQ(client.wait_for_exit(), 0) << joined(client.lines());

  const grid_record record(grid.record_file());
  const std::map<long long, std::vector<long long>> offsets = record.download_offsets("sample_ticket");
  const struct Case {
    const char* name;
    const demo_process* side;
    std::vector<std::string> negotiation;
  } cases[] = {
      {"desk", &desk, {"requesting: sample_session", "==> accept", "socket connect sample_session, chan", "==> init_ok"}},
      {"client", &client, {"accepting: sample_session (rver:3 ok: 1)", "==> channels", "socket connect sample_session, chan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay's connection ends with its download channel, so the resume
    // comes on the side's next connection.
    std::vector<long long> asked;
    for (const long long connection : record.connections_of(c.name)) {
      const auto found = offsets.find(connection);
      if (found != offsets.end()) asked.insert(asked.end(), found->second.begin(), found->second.end());
    }
    EXPECT_EQ(asked, (std::vector<long long>{0, static_cast<long long>(broken_at)}));
    const std::vector<std::string> lines = c.side->lines();
    const std::vector<std::string> loading{"downloading plugin sample_session_1_0_0 (skip:0)",
                                           "downloading plugin sample_session_1_0_0 (skip:" +
                                               std::to_string(broken_at) + ")",
                                           "calling init "};
    EXPECT_TRUE(in_order(steps_of(lines_after(lines, "negotiation "), loading), loading)) << joined(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("negotiation calling init ", 0) == 0; }),
              1)
        << "verified, extracted and loaded once" << joined(lines);
    EXPECT_FALSE(has_line(lines, "plugin sample_session status invalid")) << joined(lines);
    EXPECT_TRUE(in_order(steps_of(lines_after(lines, "negotiation "), c.negotiation), c.negotiation))
        << joined(lines);
  }
}

}  // namespace

// A test drives a program's plug-ins through calls below its session's
// node and reads the session's state as it changes: the desk's calls wait
// for the chat's socket and go in order, a failing one says why, and a call
// the client's input file queues later (once the test saw the link up)
// reaches the desk as a chat line too.
TEST(session_demo, calls_below_the_session_node_and_printed_state_drive_a_session) {
  net_test::grid_process grid(scenario_file("session.json"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa_testing::temp_folder folder;
  const std::string input = folder.file("client_input");
  vexa_testing::write_file(input, "");
  demo_process desk(grid,
                    {"desk", "--stop-after", "5", "--watch-plugin", "chat", "--call", "chat", "chat.send",
                     "\"first from the desk\"", "--call", "chat", "no.such.handler", "{\"a\":\"1\"}", "--call",
                     "chat", "chat.send", "\"second from the desk\"", "--print-state", "connection.status",
                     "--quiet"},
                    folder.file("desk"));
  const std::string code_line = desk.wait_for_line("code ");
  ASSERT_FALSE(code_line.empty()) << joined(desk.lines());
  demo_process client(grid,
                      {"client", "--code", code_line.substr(5), "--input", input, "--print-state",
                       "connection.status", "--quiet"},
                      folder.file("client"));
  ASSERT_FALSE(client.wait_for_line("state connection.status \"up\"").empty()) << joined(client.lines());
  vexa_testing::write_file(input, "call chat chat.send \"from the client's input\"\ncall chat\n");
  EXPECT_EQ(desk.wait_for_exit(), 0) << joined(desk.lines());
  EXPECT_EQ(client.wait_for_exit(), 0) << joined(client.lines());

  const std::vector<std::string> at_desk = desk.lines();
  const std::vector<std::string> at_client = client.lines();
  EXPECT_TRUE(in_order(at_desk, {"state connection.status \"down\"", "state connection.status \"up\""})) << joined(at_desk);
  const std::vector<std::string> calls = lines_after(at_desk, "call ");
  ASSERT_EQ(calls.size(), 3u) << joined(at_desk);
  EXPECT_EQ(calls[0], "chat.send null");
  EXPECT_EQ(calls[1].rfind("no.such.handler error: ", 0), 0u) << calls[1];
  EXPECT_EQ(calls[2], "chat.send null");
  EXPECT_TRUE(in_order(at_client, {"chat line first from the desk", "chat line second from the desk"}))
      << joined(at_client);
  EXPECT_TRUE(has_line(at_desk, "chat line from the client's input")) << joined(at_desk);
  EXPECT_TRUE(in_order(at_client, {"state connection.status \"down\"", "state connection.status \"up\"",
                                   "input call chat chat.send \"from the client's input\"",
                                   "call chat.send null"}))
      << joined(at_client);
  EXPECT_TRUE(has_line(at_client, "error: an input line is not call NODE HANDLER JSON: call chat"))
      << joined(at_client);
}
