/*
 * Runs desktop sockets of two sides in one process and compares what they send, log and hand to
 * their streams. The streams are noting_stream objects whose calls land in one process-wide list
 * behind a mutex. make_pair builds and links a desk and a client and empties their sent records;
 * tests that need the start-up data, a group or an unlinked side build their own. Table tests
 * clear the stream list again after make_pair, because dropping the previous pair stops its
 * streams and that is noted too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "daemon_script.h"
#include "desktop/counters.h"
#include "desktop/desktop_socket.h"
#include "desktop/seam_calls.h"
#include "support/socket_pair.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

// The desktop plug-ins of two peers over their socket: the start-up data,
// the channel forms each peer version gets, the receive paths with their
// bad input, and the end of a socket.

namespace {

using socket_pair::side;

std::vector<std::string> stream_log;
std::mutex stream_log_mutex;

void log_stream(const std::string& line) {
  const std::lock_guard<std::mutex> hold(stream_log_mutex);
  stream_log.push_back(line);
}

std::vector<std::string> streams_heard() {
  const std::lock_guard<std::mutex> hold(stream_log_mutex);
  return stream_log;
}

// A stream of the socket that notes what reaches it.
class noting_stream final : public desktop::sink {
public:
  explicit noting_stream(int32_t id) : id_(std::to_string(id)) {}
  // The note comes before the throw, so a stop that fails still shows in the log at its place in
  // the order.
  void stop() override {
    log_stream("stop " + id_);
    if (fail_stop) throw vexa::exception("stop failed");
  }
  void received(const netbuf& data) override { log_stream("data " + id_ + " " + data.to_string()); }
  std::string ioctl(const std::string&, const std::string&) override { return {}; }
  void start() override {}
  bool fail_stop = false;

private:
  const std::string id_;
};

// The cast is unchecked: the side must already have its socket from create_socket, and that socket
// must be the plug-in's desktop_socket.
desktop_socket& socket_of(side& s) { return *static_cast<desktop_socket*>(s.socket.raw()); }

void add_stream(side& s, int32_t id, bool fail_stop = false) {
  auto* stream = new noting_stream(id);
  stream->fail_stop = fail_stop;
  socket_of(s).add_stream(id, vexa::refc_obj<desktop::sink>(stream));
}

// A packet is read from its end, so the last string given is the first one read:
// packet_of({"no_such_command", "c"}) yields the tag "c" and then the command.
netbuf packet_of(std::initializer_list<std::string> strings) {
  netbuf packet;
  for (const std::string& text : strings) vexa_packet<std::string>::push(packet, text);
  return packet;
}

class desktop_socket_test : public ::testing::Test {
protected:
  desktop_socket_test() {
    socket_pair::start_host();
    desktop::seam_calls::clear();
    const std::lock_guard<std::mutex> hold(stream_log_mutex);
    stream_log.clear();
  }

  // The counter is static, so no two sides with a path from here share it within one process. That
  // matters because make_pair builds a new side while the old one still exists.
  static std::string next_path() { return "desktop_socket_test.s" + std::to_string(++count_); }

  // Both sides with their sockets, linked, the start-up data sent.
  void make_pair(int32_t version) {
    desk_ = std::make_unique<side>(next_path(), false);
    client_ = std::make_unique<side>(next_path(), true);
    desk_->create_socket(version);
    client_->create_socket(version);
    socket_pair::link(*desk_, *client_);
    // Creating a socket already sends, so both records are emptied and a test sees only what it
    // causes itself.
    desk_->sent.clear();
    client_->sent.clear();
  }

  static inline int count_ = 0;
  std::unique_ptr<side> desk_;
  std::unique_ptr<side> client_;
};

TEST_F(desktop_socket_test, creating_the_socket_sends_the_start_up_data_in_order_on_the_session_channel) {
  // Of these four entries only id 2 is offered to the peer: 0 and 5 are left out, and the one with
  // the text "3" is logged as an invalid scheme.
  quorjson::element drivers;
  const char json[] = R"([{"id":0,"text":"Automatic"},{"id":5,"text":"Use desktop streams"},)"
                      R"({"id":2,"text":"Use hooks"},{"id":"3","text":"As text"}])";
  quorjson::element::parse_json(drivers, json, sizeof(json) - 1);
  // Must be published before create_socket, because the driver record goes out while the socket is
  // being created.
  plugin::state_set(socket_pair::host_root(), "settings.schema.desktop.desktop_driver.values", drivers);

  vexa_testing::log_catcher log({"desktop: ", "handle_cmds: "});
  // Sides of its own instead of make_pair, which would clear the start-up data; the two are never
  // linked, so the test carries the messages across.
  side desk(next_path(), false);
  side client(next_path(), true);
  desk.create_socket(10);
  const std::vector<std::string> expected{"session text module_whiteboard",
                                          "session text module_whiteboard_new",
                                          "session text module_whiteboard_new_2",
                                          "session handles rfb_virtual",
                                          "session handles req_control_f12",
                                          "session handles unicode_keyboard",
                                          "session handles admin_mode",
                                          "session handles elevated",
                                          "session handles is_elevated",
                                          "session handles can_handle_restart",
                                          "session handles req_show_control",
                                          "session handles req_show_hi_color",
                                          "session handles clipboard",
                                          "session handles pointer_image",
                                          "session handles desktop_driver",
                                          "session text remote_stream_play",
                                          "session ready"};
  EXPECT_EQ(socket_pair::described(desk.sent), expected) << "even to a peer of version 10, before ready";

  // The driver record offers the one driver the peer may pick.
  const auto sent = desk.sent.sent();
  // Index 14 is the desktop_driver line in the list above; the 8 characters cut off are the
  // "fwd_cmd " prefix.
  netbuf record = netbuf::from_string(sent[14].second.substr(8));
  std::string field;
  bool flag = false;
  unsigned int entries = 0;
  int id = 0;
  for (const char* expected_field : {"desktop", "handles", "desktop_driver"}) {
    vexa_packet<std::string>::pop(record, field);
    EXPECT_EQ(field, expected_field);
  }
  vexa_packet<bool>::pop(record, flag);
  vexa_packet<unsigned int>::pop(record, entries);
  vexa_packet<std::string>::pop(record, field);
  vexa_packet<int>::pop(record, id);
  EXPECT_TRUE(flag);
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(field, "Use hooks");
  EXPECT_EQ(id, 2);
  EXPECT_EQ(record.size(), 0);

  // The peer's socket hears each command once the host links the two.
  client.create_socket(10);
  for (const auto& [road, bytes] : client.sent.sent()) {
    netbuf copy = netbuf::from_string(bytes);
    // Plays the host's part: for a forwarded command it strips the 8-character prefix and takes
    // the plug-in's name off the end, so the socket gets the bare command. A plain text becomes a
    // packet with that one string.
    if (road == "session" && bytes.compare(0, 8, "fwd_cmd ") == 0) {
      copy.erase_front(8);
      std::string plugin_name;
      vexa_packet<std::string>::pop(copy, plugin_name);
      desk.socket->local_message(copy.get_ptr());
    } else {
      desk.socket->local_message(packet_of({bytes}).get_ptr());
    }
  }
  std::vector<std::string> heard;
  for (const std::string& line : log.snapshot()) {
    // The prefix "handle_cmds: cmd " has 17 characters; what remains is the command's name. One
    // name is expected for each of the 17 messages, in the order sent.
    if (line.rfind("handle_cmds: cmd ", 0) == 0) heard.push_back(line.substr(17));
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"module_whiteboard", "module_whiteboard_new", "module_whiteboard_new_2",
                                             "handles", "handles", "handles", "handles", "handles", "handles",
                                             "handles", "handles", "handles", "handles", "handles", "handles",
                                             "remote_stream_play", "ready"}));
  const std::vector<std::string> lines = log.snapshot();
  for (const char* line : {"desktop: remote ver: 10", "desktop: channel virtuals basic=true CMD=true RFB=true",
                           "desktop: will receive ready state", "desktop: send_init_data",
                           R"(desktop: invalid driver scheme: {"id":"3","text":"As text"})"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_EQ(desk.program->root().get("desktop.whiteboard_timeout").to_javascript(), "10");
  EXPECT_NE(desk.program->root().get("desktop.local.view_quality").c_array(), nullptr);
  EXPECT_EQ(desk.program->notes(), std::vector<std::string>{"register rec.init"});
  // The host root is shared by the tests in this process, so the driver list published above is
  // removed again.
  const std::string published = "settings.schema.desktop";
  socket_pair::host_root().ifc()->clear(xapi_in<std::string>::local(), &published);
}

// What each peer version gets: the tags on the socket for stream data and
// the road of a command once ready.
TEST_F(desktop_socket_test, the_peer_version_decides_the_channel_forms) {
  struct Case {
    int32_t version;
    std::string basic;
    std::vector<std::string> sends;    // a command and a packet after ready
    std::vector<std::string> streams;  // what the streams heard of the messages below
  };
  // Built from the inside out: payload, stream id, then the tag "r", which is therefore read
  // first.
  netbuf tagged_r = netbuf::from_string("R3");
  vexa_packet<int>::push(tagged_r, 3);
  vexa_packet<std::string>::push(tagged_r, "r");
  netbuf tagged_rfb = netbuf::from_string("RFB");
  vexa_packet<std::string>::push(tagged_rfb, "rfb");
  const netbuf bare = netbuf::from_string("bare bytes");
  netbuf tagged_x = netbuf::from_string("X");
  vexa_packet<std::string>::push(tagged_x, "x");
  // With version 1 all four messages reach stream 0 whole, tags included. With version 5 only the
  // one tagged "rfb" gets through, without its tag, to stream 0. With version 10 only "r" with an
  // id does, here to stream 3, and the rest is dropped. Commands leave on the session road for 1
  // and 5 and on the socket for 10.
  const Case cases[] = {
      {1, "false", {"session text show_desktop", "session restart_init"},
       {"data 0 " + tagged_r.to_string(), "data 0 " + tagged_rfb.to_string(), "data 0 bare bytes",
        "data 0 " + tagged_x.to_string()}},
      {5, "true", {"session text show_desktop", "session restart_init"}, {"data 0 RFB"}},
      {10, "true", {"socket show_desktop", "socket restart_init"}, {"data 3 R3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    make_pair(c.version);  // the previous pair's streams stop here
    {
      const std::lock_guard<std::mutex> hold(stream_log_mutex);
      stream_log.clear();
    }
    add_stream(*client_, 0);
    add_stream(*client_, 3);
    vexa::refc_obj<desktop::socket_session> session = socket_of(*desk_).get_socket_session();
    EXPECT_EQ(session->basic_channel() ? "true" : "false", c.basic);
    session->send_command("show_desktop");
    session->send_packet(packet_of({"restart_init"}));
    EXPECT_EQ(socket_pair::described(desk_->sent), c.sends);
    for (const netbuf* message : std::vector<const netbuf*>{&tagged_r, &tagged_rfb, &bare, &tagged_x}) {
      client_->socket->received(message->get_ptr());
    }
    EXPECT_EQ(streams_heard(), c.streams);
  }
}

// An older peer tags no stream id, and the two sides number the one
// stream differently: the desk shares as 1, the client views as 1 on its
// side and shares as 0. Untagged data reaches the stream the socket runs.
TEST_F(desktop_socket_test, untagged_stream_data_reaches_the_stream_the_socket_runs) {
  struct Case {
    int32_t version;
    bool sharing;  // else the socket views
    int32_t id;
  };
  netbuf tagged_rfb = netbuf::from_string("RFB");
  vexa_packet<std::string>::push(tagged_rfb, "rfb");
  // Stream 0 is also the target when neither id is set, as in the test above, so the cases with id
  // 1 show that the socket's own id is used.
  const Case cases[] = {{1, true, 1}, {1, false, 1}, {5, true, 1}, {5, false, 1}, {5, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << (c.sharing ? " sharing " : " viewing ") << c.id);
    make_pair(c.version);
    {
      const std::lock_guard<std::mutex> hold(stream_log_mutex);
      stream_log.clear();
    }
    desktop_socket& socket = socket_of(*client_);
    add_stream(*client_, c.id);
    {
      const std::lock_guard<std::recursive_mutex> hold(socket.lock());
      (c.sharing ? socket.sharing_stream_id : socket.viewing_stream_id) = c.id;
    }
    client_->socket->received((c.version == 1 ? netbuf::from_string("RFB") : tagged_rfb).get_ptr());
    EXPECT_EQ(streams_heard(), std::vector<std::string>{"data " + std::to_string(c.id) + " RFB"});
  }
}

TEST_F(desktop_socket_test, remote_stream_pause_sends_a_text_or_a_packet_by_its_type) {
  make_pair(10);
  vexa::refc_obj<desktop::socket_session> session = socket_of(*desk_).get_socket_session();
  // Types 0 and 2 look alike in the described list, and -1 becomes a play. Only the bytes of the
  // last message show that a type was sent along, so it is taken to pieces below.
  session->remote_stream_pause(0);
  session->remote_stream_pause(-1);
  session->remote_stream_pause(2);
  EXPECT_EQ(socket_pair::described(desk_->sent),
            (std::vector<std::string>{"socket remote_stream_pause", "socket remote_stream_play",
                                      "socket remote_stream_pause"}));
  netbuf last = netbuf::from_string(desk_->sent.sent().back().second);
  std::string field;
  int type = 0;
  vexa_packet<std::string>::pop(last, field);
  vexa_packet<std::string>::pop(last, field);
  vexa_packet<int>::pop(last, type);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(last.size(), 0);
}

// Malformed input never reaches a stream or the log on the socket road;
// on the forwarded road only the error's text is logged; an unknown
// command leaves its one line. The credentials of an "admin_pwd" never
// reach the log, whichever road and however broken.
TEST_F(desktop_socket_test, bad_input_is_dropped_or_logged_by_its_road_without_its_bytes) {
  // A service that answers at once, so that the credentials' road ends
  // quietly on a side that does not share.
  daemon_script::daemon daemon;
  daemon.installed_runtime = "runtime";
  make_pair(10);
  add_stream(*client_, 4);
  const std::string secret = "pw-7f3a-\x01-secret";
  netbuf admin;
  // The fields go in back to front, in two runs around the bool: the command name pushed last is
  // the first one read.
  for (const std::string& field : {std::string("admin_pwd"), std::string(), std::string()}) {
    vexa_packet<std::string>::push(admin, field);
  }
  vexa_packet<bool>::push(admin, false);
  for (const std::string& field : {secret, std::string("."), std::string("operator"), std::string("admin_pwd")}) {
    vexa_packet<std::string>::push(admin, field);
  }
  // The socket road's form differs from the forwarded one only by the tag "c" at the end of the
  // packet.
  netbuf admin_on_socket(admin);
  vexa_packet<std::string>::push(admin_on_socket, "c");

  // Has no prefix filter and lives through all cases with the lines uncut, while the catcher
  // inside the loop holds one case's lines for an exact comparison.
  vexa_testing::log_catcher everything;
  struct Case {
    const char* label;
    std::string bytes;
    bool forwarded;
    std::vector<std::string> lines;
  };
  netbuf short_id = netbuf::from_string("");
  vexa_packet<std::string>::push(short_id, "r");
  netbuf huge_count = netbuf::from_string(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x08", 9));
  netbuf unknown = packet_of({"no_such_command"});
  netbuf unknown_on_socket = packet_of({"no_such_command", "c"});
  const std::string cut_admin = admin.to_string().substr(0, admin.size() / 2);
  // A malformed message leaves no line on the socket road and one "fwd_cmd: err: " line on the
  // forwarded road. A well-formed command is logged by its name alone on both, whether or not it
  // is known.
  const Case cases[] = {
      {"empty message", "", false, {}},
      {"stream tag without its id", short_id.to_string(), false, {}},
      {"command tag without a command", packet_of({"c"}).to_string(), false, {}},
      {"a length past the end", std::string("\x05\x01", 2), false, {}},
      {"credentials cut in half", cut_admin, false, {}},
      {"unknown command", unknown_on_socket.to_string(), false, {"handle_cmds: cmd no_such_command"}},
      {"credentials", admin_on_socket.to_string(), false, {"handle_cmds: cmd admin_pwd"}},
      {"forwarded empty", "", true, {"fwd_cmd: err: "}},
      {"forwarded count too big", huge_count.to_string(), true, {"fwd_cmd: err: "}},
      {"forwarded credentials cut", cut_admin, true, {"fwd_cmd: err: "}},
      {"forwarded unknown", unknown.to_string(), true, {"handle_cmds: cmd no_such_command"}},
      {"forwarded credentials", admin.to_string(), true, {"handle_cmds: cmd admin_pwd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vexa_testing::log_catcher log;
    netbuf message = netbuf::from_string(c.bytes);
    const int32_t answer =
        c.forwarded ? client_->socket->local_message(message.get_ptr()) : client_->socket->received(message.get_ptr());
    EXPECT_EQ(answer, 0);
    std::vector<std::string> lines = log.snapshot();
    // The error's own text follows "err: ".
    for (std::string& line : lines) {
      // Cuts the line to the 14 characters of the prefix, so the test does not depend on the
      // error's wording; the full line stays in everything for the search below.
      if (line.rfind("fwd_cmd: err: ", 0) == 0 && line.size() > 14) line.resize(14);
    }
    EXPECT_EQ(lines, c.lines);
  }
  EXPECT_TRUE(streams_heard().empty());
  for (const std::string& line : everything.snapshot()) {
    // Searches for the part before the control byte, so the text is found even if a log line
    // escapes that byte or ends at it.
    EXPECT_EQ(line.find("pw-7f3a"), std::string::npos) << line;
  }
}

TEST_F(desktop_socket_test, rec_init_restarts_the_sharing_stream_or_asks_the_peer_to) {
  make_pair(10);
  const auto share = [](side& s, int32_t id) {
    add_stream(s, id);
    const std::lock_guard<std::recursive_mutex> hold(socket_of(s).lock());
    socket_of(s).sharing_stream_id = id;
  };
  share(*desk_, 3);
  share(*client_, 4);
  vexa::refc_obj<desktop::socket_session> session = socket_of(*desk_).get_socket_session();
  const std::string name = "rec.init";
  // Neither a viewing nor a sharing stream is counted yet, so the notice does nothing although a
  // sharing stream id is set: the session's counts decide.
  desk_->program->callback_invoke(xapi_in<std::string>::local(), &name, nullptr);
  EXPECT_TRUE(desk_->sent.sent().empty());
  EXPECT_TRUE(streams_heard().empty());
  // With a viewed stream the desk asks the peer. The client's answer and the stop of its stream 4
  // are expected as soon as the call returns, so there is no wait.
  session->viewing_streams = 1;
  desk_->program->callback_invoke(xapi_in<std::string>::local(), &name, nullptr);
  EXPECT_EQ(socket_pair::described(desk_->sent), std::vector<std::string>{"socket restart_streaming"});
  // The peer's command handler restarts its sharing stream.
  EXPECT_EQ(socket_pair::described(client_->sent), std::vector<std::string>{"socket restart_streaming_view"});
  EXPECT_EQ(streams_heard(), std::vector<std::string>{"stop 4"});
  desk_->sent.clear();
  // viewing_streams is still 1, so this shows that sharing comes first: the desk stops its own
  // stream 3 and tells the peer to restart its view, without asking for the peer's stream.
  session->sharing_streams = 1;
  desk_->program->callback_invoke(xapi_in<std::string>::local(), &name, nullptr);
  EXPECT_EQ(socket_pair::described(desk_->sent), std::vector<std::string>{"socket restart_streaming_view"});
  EXPECT_EQ(streams_heard(), (std::vector<std::string>{"stop 4", "stop 3"}));
  session->viewing_streams = 0;
  session->sharing_streams = 0;
}

// The stop: the running promise fails, the callbacks and the options
// handlers go, nothing more is sent, and the streams stop in ascending id
// (also past one that fails).
TEST_F(desktop_socket_test, stop_unregisters_everything_and_stops_the_streams_in_ascending_id) {
  side desk(next_path(), false, "group7");
  desk.create_socket(10);
  desktop_socket& socket = socket_of(desk);
  // Added out of order and with 2 failing, so the expected "stop 2", "stop 5", "stop 7" can come
  // neither from the order of adding nor from a loop that ends at the first failure.
  for (const int32_t id : {7, 2, 5}) add_stream(desk, id, id == 2);

  const std::string group = "group7.desktop.stream";
  // Sends the group's notice with the command "stream" pushed last, so it is read first, and
  // returns the log lines of this one call, since each call has its own catcher.
  const auto broadcast = [&group] {
    vexa_testing::log_catcher log({"desktop: "});
    netbuf options;
    vexa::push_string_map(options, {{"view_quality", "high_speed"}});
    vexa_packet<std::string>::push(options, "stream");
    plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::local(), &group, options.get_ptr());
    return log.snapshot();
  };
  // The group's notice reaches the streaming start, which this side's
  // settings refuse.
  EXPECT_EQ(broadcast(), std::vector<std::string>{"desktop: streaming is disabled"});
  // The same call is made before and after the stop; only because it succeeds here does the
  // failure later show that the handler was removed.
  const plugin_abi::state_ref desktop_node(desk.program->root().child("desktop"));
  EXPECT_NO_THROW(desktop_node.call("request", {}).get());

  // Taken before the stop, to show that a session still held afterwards drops what it is given and
  // sends nothing.
  const vexa::refc_obj<desktop::socket_session> session = socket.get_socket_session();
  desk.sent.clear();
  desk.socket->stop();
  EXPECT_EQ(streams_heard(), (std::vector<std::string>{"stop 2", "stop 5", "stop 7"}));
  EXPECT_EQ(desk.program->notes(), (std::vector<std::string>{"register rec.init", "unregister rec.init"}));
  EXPECT_EQ(desk.program->callback_count(), 0u);
  EXPECT_NE(socket.running().exception(), nullptr);
  EXPECT_THROW(desktop_node.call("request", {}).get(), vexa::exception);
  EXPECT_TRUE(broadcast().empty());
  session->send_command("show_desktop");
  session->send_packet(packet_of({"restart_init"}));
  EXPECT_TRUE(desk.sent.sent().empty());
  EXPECT_FALSE(socket.get_stream(2, false));

  desk.socket.reset();
}

TEST_F(desktop_socket_test, start_runs_the_connect_actions_once_after_200_ms_or_at_ready) {
  vexa_testing::log_catcher log({"desktop: connected_and_running"});
  // The delay is measured by this clock, which the test moves with advance(), so it does not
  // depend on the machine's speed; soon() uses real time only as a bound on its waiting.
  vexa_testing::manual_clock clock;
  make_pair(10);
  const auto ready = [](side& s) { return s.program->root().get("desktop.ready").to_javascript() == "1"; };
  const auto soon = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  // The client starts at 0 and is due at 200, the desk starts at 199 and is due at 399. At 199 the
  // client is not ready yet, at 200 only the client is, and the last step to 400 brings the desk.
  client_->socket->start();
  clock.advance(199);
  desk_->socket->start();
  EXPECT_FALSE(ready(*client_));
  clock.advance(1);
  EXPECT_TRUE(soon([&] { return ready(*client_); }));
  EXPECT_FALSE(ready(*desk_));
  clock.advance(200);
  EXPECT_TRUE(soon([&] { return ready(*desk_); }));
  // Called by hand after the timer has run; a second pass would add a third line to the log.
  socket_of(*desk_).connected_and_running();
  EXPECT_EQ(log.snapshot().size(), 2u) << "the actions run once per socket";
}

TEST_F(desktop_socket_test, the_socket_session_reports_status_chat_lines_and_the_clipboard) {
  make_pair(10);
  vexa::refc_obj<desktop::socket_session> session = socket_of(*desk_).get_socket_session();
  session->sharing_streams = 1;
  session->set_control(true);
  session->sharing_streams = 0;
  session->notice("has requested desktop viewing.");
  session->clipboard_changed(true, false, false);
  EXPECT_TRUE(desk_->sent.sent().empty()) << "notify off sends nothing";
  session->clipboard_changed(false, true, true);
  EXPECT_EQ(socket_pair::described(desk_->sent), std::vector<std::string>{"socket clipboard"});
  EXPECT_TRUE(session->clipboard_used());
  // The whole list is compared, so the first clipboard change, with notify off, left no chat line
  // either; the one line belongs to the second.
  EXPECT_EQ(desk_->program->notes(),
            (std::vector<std::string>{"register rec.init", "status 110",
                                      "chat header=simple text=has requested desktop viewing. translate=true",
                                      "chat text=enabled clipboard. translate=true"}));
}

}  // namespace

namespace {

// The instance counters follow the objects, and a session that has been
// released makes no socket.
TEST_F(desktop_socket_test, counters_follow_the_objects_and_a_released_session_makes_no_socket) {
  const int32_t sessions = desktop::counters::session;
  const int32_t sockets = desktop::counters::socket;
  const int32_t options = desktop::counters::socket_options;
  {
    // The block ends both sides' lives before the last three checks. The session is counted from
    // the side's construction, the socket and its options once create_socket has run.
    side desk(next_path(), false);
    EXPECT_EQ(desktop::counters::session, sessions + 1);
    desk.create_socket(10);
    EXPECT_EQ(desktop::counters::socket, sockets + 1);
    EXPECT_EQ(desktop::counters::socket_options, options + 1);

    side late(next_path(), false);
    late.session->release_session();
    late.transport = vexa_abi::refc_obj<socket_pair::fake_transport>(new socket_pair::fake_transport(late.sent));
    EXPECT_THROW(late.session->create_socket(late.transport.raw()), vexa::exception);
    EXPECT_TRUE(late.sent.sent().empty());
    // Still only the first side's socket: the refused attempt leaves no count behind.
    EXPECT_EQ(desktop::counters::socket, sockets + 1);
  }
  EXPECT_EQ(desktop::counters::session, sessions);
  EXPECT_EQ(desktop::counters::socket, sockets);
  EXPECT_EQ(desktop::counters::socket_options, options);
}

}  // namespace
