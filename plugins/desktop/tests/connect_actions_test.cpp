#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "peer_fixture.h"
#include "sharing_support.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

// The connect actions that the session's start options ask for, once the
// desktop socket runs.

namespace {

using strings = std::vector<std::string>;

const char k_headless_flag[] = "2017-11-27 QUORLUMVAR-4837 remove cmd line command on headless";
const char k_pointer_flag[] = "2022-11-01 QUORLUMVAR-6151 update whiteboard pointer";

using peer_fakes::parsed;

// The lines of one component, without its prefix.
strings lines_of(const vexa_testing::log_catcher& log, const std::string& component) {
  strings out;
  for (std::string line : log.snapshot()) {
    if (line.rfind(component + ": ", 0) != 0) continue;
    line.erase(0, component.size() + 2);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

bool has_line(const strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A socket that can share, over encoders that note their calls.
class connect_test : public sharing_testing::sharing_test {
protected:
  void start(bool desk) { reopen(11, desk); }

  // The options the sharing stream was started with, "none" without one.
  std::string shared() {
    const vexa::refc_obj<desktop::sink> stream = sharing();
    if (!stream) return "none";
    std::string text;
    for (const auto& [key, value] : stream->m_options) text += (text.empty() ? "" : " ") + key + "=" + value;
    return text;
  }

  // Runs the connect actions with these options ("": none given) and waits
  // for the tasks they posted.
  void connect(const std::string& options) {
    if (!options.empty()) {
      ASSERT_TRUE(plugin::state_set(session_->program_root(), "app_on.connect.desktop", parsed(options)));
    }
    socket_->connected_and_running();
    ASSERT_TRUE(drained());
  }

  // Whether restart and resume began: it first asks the host for the
  // session's connect information.
  bool restart_began() {
    const strings calls = program_->notes();
    return std::find(calls.begin(), calls.end(), "connect_info_create ") != calls.end();
  }

  std::string root_value(const std::string& path) { return session_->program_root().get(path).to_javascript(); }

  sharing_testing::scripted_monitors no_monitors_{{}};
};

TEST_F(connect_test, the_options_start_sharing_and_restart_and_resume_by_their_rules) {
  struct Case {
    std::string label;
    std::string options;
    bool peer_handles_restart;
    std::string shared;  // the sharing stream's options
    bool restart;
    bool restart_allowed;
    std::string line;  // a line the actions log, when the case has one
    bool headless_flag = true;
  };
  const Case cases[] = {
      {"no options", "", false, "none", false, true, ""},
      {"not an object", R"("show")", false, "none", false, true, ""},
      {"norestart all beats restart", R"({"norestart":"all","restart":"check","admin":"restart"})", false, "none", false,
       false, ""},
      {"norestart true drops restart only", R"({"norestart":"true","restart":"check"})", false, "none", false, true, ""},
      {"admin restart without restart checks", R"({"admin":"restart"})", false,
       "best_quality=true control=true", true, true, "checking restart: check"},
      {"admin restart beside restart goes", R"({"admin":"restart","restart":"check"})", false,
       "best_quality=true control=true", true, true, "checking restart: check"},
      {"begin towards a peer without restart", R"({"restart":"begin"})", false,
       "best_quality=true control=true", false, true,
       "other side does not handle restart - ignoring command"},
      {"begin towards a peer with restart", R"({"restart":"begin"})", true,
       "best_quality=true control=true", true, true, "checking restart: begin"},
      {"an empty restart shares only", R"({"restart":"","color":"16m"})", false,
       "control=true", false, true, "checking restart: "},
      {"show with another colour and no control", R"({"show":"","color":"16m"})", false, "", false,
       true, ""},
      {"show with control disabled", R"({"show":"true","control":"disable"})", false,
       "best_quality=true", false, true, ""},
      {"show in 64k on one monitor", R"({"show":"true","color":"64k","control":"","monitor":"monitor:1"})", false,
       "best_quality=true control=true select_monitor=monitor:1", false, true, ""},
      {"headless drops show and restart", R"({"headless":"true","show":"true","restart":"check"})", false, "none", false,
       true, ""},
      {"headless only with the flag", R"({"headless":"true","show":"true"})", false,
       "best_quality=true", false, true, "", false},
      {"headless exactly true", R"({"headless":"yes","show":"true"})", false, "best_quality=true",
       false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start(true);
    vexa_testing::flag_switch headless(k_headless_flag, c.headless_flag);
    vexa_testing::log_catcher log({"desktop: "});
    socket_->caps().can_handle_restart = c.peer_handles_restart;
    connect(c.options);
    EXPECT_EQ(shared(), c.shared);
    EXPECT_EQ(restart_began(), c.restart);
    EXPECT_EQ(socket_->restart_allowed, c.restart_allowed);
    EXPECT_EQ(root_value("desktop.ready"), "1");
    const strings lines = lines_of(log, "desktop");
    EXPECT_EQ(lines.empty() ? "" : lines.front(), "connected_and_running");
    EXPECT_TRUE(c.line.empty() || has_line(lines, c.line)) << c.line;
  }
}

TEST_F(connect_test, a_session_without_restart_refuses_the_peers_request_later) {
  connect(R"({"norestart":"all","restart":"check"})");
  const size_t host_calls = program_->notes().size();
  socket_->handle_cmds(peer_fakes::fields().s("restart_init"));
  ASSERT_TRUE(drained());
  EXPECT_EQ(program_->notes().size(), host_calls);
  EXPECT_FALSE(restart_began());
}

TEST_F(connect_test, the_top_bar_options_are_written_as_text_and_the_actions_run_once) {
  connect(R"({"hidetopbar":"1","topbarpos":"left","unknown":"x"})");
  EXPECT_EQ(root_value("topbar.hide"), R"("1")");
  EXPECT_EQ(root_value("topbar.position"), R"("left")");
  ASSERT_TRUE(plugin::state_set(session_->program_root(), "desktop.ready", quorjson::element()));
  ASSERT_TRUE(plugin::state_set(session_->program_root(), "app_on.connect.desktop", parsed(R"({"show":"true"})")));
  socket_->connected_and_running();
  socket_->connected_and_running_task();
  EXPECT_EQ(root_value("desktop.ready"), "null");
  EXPECT_EQ(shared(), "none");
}

// The peer's "ready" and the start's timer race; whichever comes first runs
// the actions, the other finds them done.
TEST_F(connect_test, a_ready_before_the_timer_runs_the_actions_once) {
  vexa_testing::manual_clock clock;
  vexa_testing::log_catcher log({"desktop: connected_and_running"});
  ASSERT_TRUE(plugin::state_set(session_->program_root(), "app_on.connect.desktop", parsed(R"({"show":"true"})")));
  socket_->start();
  socket_->handle_cmds(peer_fakes::fields().s("ready"));
  // The actions run on the socket's executor and end by timing the running
  // mark; the clock moves only once they are done.
  ASSERT_TRUE(drained());
  EXPECT_EQ(root_value("desktop.ready"), "1");
  EXPECT_EQ(shared(), "best_quality=true");
  // The start's task is due first, the running mark after it, on the same
  // executor: once the socket runs, the timer has had its turn.
  clock.advance(200);
  clock.advance(200);
  ASSERT_TRUE(soon([&] { return socket_->running().status() == vexa::fut_set; }));
  EXPECT_EQ(log.snapshot().size(), 1u);
}

TEST_F(connect_test, the_connect_options_read_only_an_object_of_texts) {
  struct Case {
    std::string value;  // "": nothing there
    bool read;
    desktop_socket::option_map map;
  };
  const Case cases[] = {
      {"", false, {{"old", "kept"}}},
      {R"("text")", false, {{"old", "kept"}}},
      {"[]", false, {{"old", "kept"}}},
      {"{}", true, {}},
      {R"({"show":"true","n":5,"o":{}})", true, {{"show", "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const plugin_abi::state_ref& root = session_->program_root();
    ASSERT_TRUE(plugin::state_set(root, "app_on.connect.desktop", c.value.empty() ? quorjson::element() : parsed(c.value)));
    desktop_socket::option_map map{{"old", "kept"}};
    EXPECT_EQ(desktop_socket::read_connect_options(root, "app_on.connect.desktop", map), c.read);
    EXPECT_EQ(map, c.map);
  }
}

// The whiteboard pointer goes to the streams and, when the peer takes
// pointer images, the file itself to the peer.
TEST_F(connect_test, the_whiteboard_pointer_reaches_the_streams_and_the_peer) {
  vexa_testing::temp_folder folder;
  const std::string file = folder.file("pointer.png");
  vexa_testing::write_file(file, std::string("P\0NG", 4));
  struct Case {
    std::string label;
    bool desk;
    bool flag;
    std::string path;
    bool peer_takes_images;
    bool to_streams;
    bool sent;
    bool error;
  };
  const Case cases[] = {
      {"desk, readable file", true, true, file, true, true, true, false},
      {"peer without pointer images", true, true, file, false, true, false, false},
      {"unreadable file", true, true, folder.file("missing.png"), true, true, false, true},
      {"viewing side", false, true, file, true, false, false, false},
      {"without the flag", true, false, file, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start(c.desk);
    streams_.take();  // the previous socket's stops
    vexa_testing::flag_switch pointer(k_pointer_flag, c.flag);
    vexa_testing::log_catcher log({"desktop: "});
    add_stream(3, true);
    add_stream(4, false);
    socket_->caps().can_handle_pointer_image = c.peer_takes_images;
    ASSERT_TRUE(session_->program_root().set_string("desktop.whiteboard_file", c.path.c_str()));
    clear_sent();
    connect("");
    const strings to_streams{"3 ioctl whiteboard_file=" + c.path, "4 ioctl whiteboard_file=" + c.path};
    EXPECT_EQ(streams_.take(), c.to_streams ? to_streams : strings());
    const auto sent = wire_.sent();
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      netbuf packet = netbuf::from_string(sent[0].second);
      std::string tag, name, file_name;
      netbuf content;
      vexa_packet<std::string>::pop(packet, tag);
      vexa_packet<std::string>::pop(packet, name);
      vexa_packet<std::string>::pop(packet, file_name);
      vexa_packet<netbuf>::pop(packet, content);
      EXPECT_EQ(tag + " " + name + " " + file_name, "c pointer_image pointer.png");
      EXPECT_EQ(content.to_string(), std::string("P\0NG", 4));
      EXPECT_TRUE(packet.empty());
    }
    EXPECT_EQ(has_line(lines_of(log, "desktop"), "error reading the pointer file"), c.error);
    EXPECT_EQ(root_value("desktop.ready"), "1");
  }
}

TEST_F(connect_test, set_whiteboard_file_publishes_the_path_and_skips_missing_streams) {
  add_stream(4, false);
  socket_->set_whiteboard_file("/w/pointer.png");
  EXPECT_EQ(root_value("desktop.whiteboard_file"), R"("/w/pointer.png")");
  EXPECT_EQ(streams_.take(), strings{"4 ioctl whiteboard_file=/w/pointer.png"});
}

// The running promise resolves later for a peer that runs as administrator.
TEST_F(connect_test, the_socket_runs_after_400_ms_or_2000_ms_for_an_administrator) {
  for (const bool admin : {false, true}) {
    SCOPED_TRACE(admin);
    vexa_testing::manual_clock clock;
    start(true);
    socket_->caps().is_admin = admin;
    connect("");
    const int64_t delay = admin ? 2000 : 400;
    clock.advance(delay - 1);
    ASSERT_TRUE(drained());
    EXPECT_EQ(socket_->running().status(), vexa::fut_pending);
    clock.advance(1);
    EXPECT_TRUE(soon([&] { return socket_->running().status() == vexa::fut_set; }));
    EXPECT_EQ(socket_->running().get(), 0);
    socket_->set_running();
  }
  // After the stop the promise stays failed.
  start(true);
  socket_->stop();
  socket_->set_running();
  EXPECT_EQ(socket_->running().status(), vexa::fut_failed);
}

}  // namespace
