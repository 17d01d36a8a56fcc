#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "desktop/desktop_socket.h"
#include "peer_fixture.h"
#include "sharing_support.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

// Sharing this side's desktop over one socket: what the peer is told and
// in which form, the stream ids, what the new stream is handed, and what
// a restarting stream leaves behind.

namespace {

using peer_fakes::fields;
using sharing_testing::scripted_monitors;
using strings = std::vector<std::string>;
using option_map = desktop_socket::option_map;

const char k_resolution_flag[] = "2022-10-24 QUORLUMVAR-6145 change remote resolution v4";
const char k_whiteboard_flag[] = "2022-11-01 QUORLUMVAR-6151 update whiteboard pointer";

class streaming_start_test : public sharing_testing::sharing_test {};

std::string bytes_of(const fields& packet) { return packet.get().to_string(); }

// Every command that went to the peer as its packet, without the road's
// framing; a bare text counts as a packet of that one string, as the
// peer's session core hands it on.
strings command_packets(socket_pair::wire& wire) {
  strings out;
  for (const auto& [road, bytes] : wire.sent()) {
    netbuf packet = netbuf::from_string(bytes);
    std::string tag;
    if (road == "socket") {
      vexa_packet<std::string>::pop(packet, tag);
      if (tag != "c") continue;
    } else if (bytes.compare(0, 8, "fwd_cmd ") == 0) {
      packet.erase_front(8);
      vexa_packet<std::string>::pop(packet, tag);  // the plug-in's name
    } else {
      packet = fields().s(bytes).get();
    }
    out.push_back(packet.to_string());
  }
  wire.clear();
  return out;
}

// The lines of the caught log that start with prefix.
strings lines_with(const vexa_testing::log_catcher& log, const std::string& prefix) {
  strings out;
  for (const std::string& line : log.snapshot()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

TEST_F(streaming_start_test, streaming_is_disabled_unless_the_setting_is_exactly_true) {
  for (const char* value : {"missing", "", "True", "false", "true "}) {
    SCOPED_TRACE(value);
    if (std::string(value) == "missing") {
      desktop_settings::give_fresh_settings("peer_fixture");
      open(11);
    } else {
      reopen(11);
      set("desktop.stream", value);
    }
    vexa_testing::log_catcher log({"desktop: "});
    socket_->streaming_start({{"control", "true"}});
    EXPECT_EQ(log.snapshot(), strings{"desktop: streaming is disabled"});
    EXPECT_TRUE(wire_.sent().empty());
    EXPECT_EQ(sharing_id(), -1);
    EXPECT_TRUE(made_.empty());
  }
}

// The messages in their order and forms, and the stream id, by the peer's
// version (no basic channel, basic only, stream channel) and side.
TEST_F(streaming_start_test, the_peer_hears_the_monitors_then_a_display_request_in_its_versions_form) {
  struct Case {
    const char* label;
    int32_t version;
    bool desk;
    option_map options;
    int mode;        // -1: the bare text
    bool with_id;    // the request carries the stream id
  };
  const Case cases[] = {
      {"version 1, desk", 1, true, {}, -1, false},
      {"version 1, client", 1, false, {{"best_quality", "true"}}, -1, false},
      {"version 5, desk, best quality", 5, true, {{"best_quality", "true"}}, 1, false},
      {"version 5, desk", 5, true, {{"best_quality", "yes"}}, 2, false},
      {"version 11, desk", 11, true, {}, 2, true},
      {"version 11, desk, best quality", 11, true, {{"best_quality", "true"}}, 1, true},
      {"version 11, client keeps the viewer's quality", 11, false, {{"best_quality", "true"}}, 0, true},
  };
  scripted_monitors none({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reopen(c.version, c.desk);
    socket_->streaming_start(c.options);
    const int32_t id = sharing_id();
    const int32_t base = c.desk ? 1 : 0;
    if (c.with_id) {
      EXPECT_GE(id, 2 + base);
      EXPECT_EQ(id % 2, base);
    } else {
      EXPECT_EQ(id, base);
    }
    const std::string monitors = bytes_of(fields().u(0).u(0).s("my_monitors"));
    strings expected{monitors};
    if (c.mode < 0) {
      expected.push_back(bytes_of(fields().s("display_desktop")));
    } else {
      expected.push_back(bytes_of(fields().i(0).s("res_black_screen")));
      fields request;
      if (c.with_id) request.i(id);
      expected.push_back(bytes_of(request.i(c.mode).s("display_desktop")));
    }
    EXPECT_EQ(command_packets(wire_), expected);
    ASSERT_TRUE(sharing());
    EXPECT_EQ(sharing()->m_options, c.options);
    EXPECT_EQ(calls_.take(), (strings{"set_settings", "start"}));
  }
}

TEST_F(streaming_start_test, ids_with_the_stream_channel_rise_by_two_and_keep_to_their_side) {
  for (const bool desk : {true, false}) {
    SCOPED_TRACE(desk ? "desk" : "client");
    reopen(11, desk);
    socket_->streaming_start({});
    const int32_t first = sharing_id();
    // The stream's link ends: its transport takes it out of the table.
    encoder_->end_link();
    EXPECT_EQ(sharing_id(), -1);
    EXPECT_FALSE(socket_->get_stream(first, false));
    socket_->streaming_start({});
    const int32_t second = sharing_id();
    EXPECT_EQ(second, first + 2);
    EXPECT_EQ(first % 2, desk ? 1 : 0);
    EXPECT_GT(first, 1) << "never the id of a peer without the stream channel";
  }
}

TEST_F(streaming_start_test, the_monitor_list_by_count_and_names_flag) {
  const vskr::monitor_info left{"monitor:0", {0, 0, 1920, 1080}};
  const vskr::monitor_info right{"monitor:1", {1920, 8, 1280, 1024}};
  const fields two_boxes = fields().i(0).l(0).l(0).l(1920).l(1080).i(1).l(8).l(1920).l(3200).l(1032).u(2);
  struct Case {
    const char* label;
    std::vector<vskr::monitor_info> monitors;
    bool names;
    std::string packet;
    std::string line;
  };
  const Case cases[] = {
      {"none", {}, false, bytes_of(fields().u(0).u(0).s("my_monitors")), "desktop: sending 0 monitors"},
      {"none, names", {}, true, bytes_of(fields().u(0).u(0).u(0).s("my_monitors")), "desktop: sending 0 monitors"},
      {"one", {left}, false, bytes_of(fields().u(0).u(0).s("my_monitors")), "desktop: sending 0 monitors"},
      {"one, names", {left}, true, bytes_of(fields().s("monitor:0").u(1).u(0).u(0).s("my_monitors")),
       "desktop: sending 0 monitors"},
      {"two", {left, right}, false, bytes_of(fields(two_boxes).i(1).i(0).u(2).s("my_monitors")),
       "desktop: sending 2 monitors"},
      {"two, names", {left, right}, true,
       bytes_of(fields().s("monitor:1").s("monitor:0").u(2).raw(bytes_of(two_boxes)).i(1).i(0).u(2).s("my_monitors")),
       "desktop: sending 2 monitors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vexa_testing::flag_switch names(k_resolution_flag, c.names);
    scripted_monitors listed(c.monitors);
    reopen(11);
    vexa_testing::log_catcher log;
    socket_->streaming_start({});
    const strings packets = command_packets(wire_);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0], c.packet);
    EXPECT_EQ(lines_with(log, "desktop: sending "), strings{c.line});
    // This platform's resolution manager cannot list modes: one line per
    // start, no resolution list, and the start goes on.
    EXPECT_EQ(lines_with(log, "optimize_resolution: query_all_monitor_resoltuions failed - ").size(),
              c.names ? 1u : 0u);
    EXPECT_EQ(std::count(packets.begin(), packets.end(), bytes_of(fields().i(0).s("res_black_screen"))), 1);
    EXPECT_EQ(packets.size(), 3u) << "no resolution list";
    EXPECT_TRUE(sharing());
  }

  // The peer's reading of the list puts every box where it was.
  scripted_monitors listed({left, right});
  reopen(11);
  socket_->streaming_start({});
  socket_->handle_cmds(netbuf::from_string(command_packets(wire_).at(0)));
  EXPECT_EQ(session_->desktop_node().get("monitors").to_javascript(),
            R"([{"height":1080,"id":"0","left":0,"top":0,"width":1920},)"
            R"({"height":1024,"id":"1","left":1920,"top":8,"width":1280}])");
}

// What the new stream is told, in order: the local settings and state
// first, then every option but "best_quality", so that an option wins
// over a local value of the same name.
TEST_F(streaming_start_test, the_stream_gets_the_local_settings_then_the_options) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> settings;
    bool whiteboard_state;  // texts at the state's top, a number and a text under "desktop"
    bool whiteboard_flag;
    option_map options;
    strings expected;
    bool background_off;  // what the encoder has at last
  };
  const strings missing{"desktop_driver:",         "clipboard_notify:",    "clipboard_accept:",
                        "disable_background:true", "disable_effects:true", "swap_mouse23_buttons:"};
  const auto with = [&missing](std::map<size_t, std::string> changed, strings more) {
    strings out = missing;
    for (const auto& [at, text] : changed) out[at] = text;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const Case cases[] = {
      {"missing settings", {}, false, false, {}, missing, true},
      {"backgrounds and effects left alone",
       {{"desktop.leave_background", "true"}, {"desktop.leave_effects", "true"}},
       false,
       false,
       {},
       with({{3, "disable_background:false"}, {4, "disable_effects:false"}}, {}),
       false},
      {"left alone only when exactly true",
       {{"desktop.leave_background", "True"}, {"desktop.leave_effects", "false"}},
       false,
       false,
       {},
       missing,
       true},
      {"settings handed on as they are",
       {{"desktop.desktop_driver", "5"}, {"desktop.clipboard", "false"}, {"desktop.swap_mouse23_buttons", "true"}},
       false,
       false,
       {},
       with({{0, "desktop_driver:5"}, {1, "clipboard_notify:false"}, {2, "clipboard_accept:false"},
             {5, "swap_mouse23_buttons:true"}},
            {}),
       true},
      {"options after the settings, best quality never",
       {},
       false,
       false,
       {{"best_quality", "true"}, {"disable_background", "false"}, {"select_monitor", "1"}},
       with({}, {"disable_background:false", "select_monitor:1"}),
       false},
      {"whiteboard texts from the state's top", {}, true, false, {},
       with({}, {"whiteboard_timeout:25", "whiteboard_file:/a.png"}), true},
      {"whiteboard texts from the desktop node, a number skipped", {}, true, true, {},
       with({}, {"whiteboard_file:/b.png"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vexa_testing::flag_switch whiteboard(k_whiteboard_flag, c.whiteboard_flag);
    reopen(11);
    for (const auto& [setting, value] : c.settings) set(setting, value);
    if (c.whiteboard_state) {
      const plugin_abi::state_ref& root = session_->program_root();
      plugin::state_set(root, "whiteboard_timeout", desktop_settings::text("25"));
      plugin::state_set(root, "whiteboard_file", desktop_settings::text("/a.png"));
      root.set_int("desktop.whiteboard_timeout", 30);
      plugin::state_set(root, "desktop.whiteboard_file", desktop_settings::text("/b.png"));
    }
    vexa_testing::log_catcher log({"stream_runner: setting ", "stream_runner: unknown ioctl "});
    socket_->streaming_start(c.options);
    strings settings;
    for (const std::string& line : log.snapshot()) settings.push_back(line.substr(sizeof("stream_runner: setting ") - 1));
    EXPECT_EQ(settings, c.expected);
    EXPECT_EQ(encoder_->last_settings.disable_background, c.background_off);
  }
}

// Control keys among the options never reach the stream: only "control"
// switches control, and the local setting decides whether it may.
TEST_F(streaming_start_test, only_the_control_option_hands_over_control_and_the_setting_decides) {
  struct Case {
    const char* label;
    const char* stream_control;
    bool control_option;
    bool controlled;
  };
  const Case cases[] = {
      {"control keys alone, control allowed", "true", false, false},
      {"control keys and control, control forbidden", "false", true, false},
      {"control keys and control, control allowed", "true", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reopen(11);
    set("desktop.stream_control", c.stream_control);
    set("desktop.clipboard", "false");
    option_map options{{"control_keyboard", "true"},  {"control_mouse", "true"},     {"control_clipboard", "true"},
                       {"clipboard_accept", "true"},  {"accept_whiteboard", "true"}, {"clipboard_notify", "true"}};
    if (c.control_option) options["control"] = "true";
    socket_->streaming_start(options);
    const vskr::encoder_settings& s = encoder_->last_settings;
    EXPECT_EQ(s.control_keyboard, c.controlled);
    EXPECT_EQ(s.control_mouse, c.controlled);
    EXPECT_EQ(s.control_clipboard, c.controlled);
    EXPECT_FALSE(s.clipboard_accept) << "the clipboard setting is off";
    EXPECT_EQ(s.accept_whiteboard, c.control_option && !c.controlled);
    // An option the local side does not guard still gets through.
    EXPECT_TRUE(s.clipboard_notify);
    const strings names = socket_pair::described(wire_);
    EXPECT_EQ(std::count(names.begin(), names.end(), "socket remote_control_enable"), c.controlled ? 1 : 0);
  }
}

TEST_F(streaming_start_test, starting_ends_the_viewing_stream_and_a_running_share_stays) {
  add_stream(2, false);
  vexa_testing::log_catcher log({"desktop: "});
  socket_->streaming_start({{"select_monitor", "0"}});
  EXPECT_EQ(streams_.take(), strings{"2 stop"});
  EXPECT_FALSE(socket_->get_stream(2, false));
  EXPECT_EQ(socket_->viewing_stream_id, -1);
  const int32_t id = sharing_id();
  const vexa::refc_obj<desktop::sink> first = sharing();
  EXPECT_EQ(log.snapshot(), (strings{"desktop: streaming_start select_monitor=0", "desktop: sending 0 monitors",
                                     "desktop: rfb stream:" + std::to_string(id)}));
  wire_.clear();

  vexa_testing::log_catcher again({"desktop: "});
  socket_->streaming_start({});
  EXPECT_EQ(again.snapshot(), (strings{"desktop: streaming_start ", "desktop: already streaming"}));
  EXPECT_TRUE(wire_.sent().empty());
  EXPECT_EQ(sharing().raw(), first.raw());
  EXPECT_EQ(made_.size(), 1u);
}

// The broadcast group hears the options, the sender included, which finds
// itself sharing; without a group nothing is published.
TEST_F(streaming_start_test, the_options_go_to_the_broadcast_group_when_there_is_one) {
  const vexa_abi::refc_obj<peer_fakes::recording> group_listener(new peer_fakes::recording);
  for (const std::string group : {"", "sharing_test_group"}) {
    SCOPED_TRACE(group);
    reopen(11, true, group);
    const std::string name = socket_->broadcast_name();
    EXPECT_EQ(name, group.empty() ? "" : group + ".desktop.stream");
    for (const std::string& listened : {name, std::string(".desktop.stream")}) {
      plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &listened, group_listener.raw(), true);
    }
    if (!group.empty()) {
      plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &name, socket_.raw(), true);
    }
    vexa_testing::log_catcher log({"desktop: "});
    socket_->streaming_start({{"control", "true"}, {"best_quality", "true"}});
    const strings heard = group_listener->packets.take();
    if (group.empty()) {
      EXPECT_TRUE(heard.empty());
    } else {
      EXPECT_EQ(heard,
                strings{bytes_of(fields().s("best_quality").s("true").s("control").s("true").u(2).s("stream"))});
      const strings lines = log.snapshot();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(strings(lines.end() - 2, lines.end()),
                (strings{"desktop: streaming_start best_quality=true control=true", "desktop: already streaming"}));
    }
    for (const std::string& listened : {name, std::string(".desktop.stream")}) {
      plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &listened, group_listener.raw(), false);
    }
  }
}

// Removing the restarting sharing stream keeps what it must start again
// with; other removals leave the saved options alone.
TEST_F(streaming_start_test, removing_the_restarting_stream_saves_its_options) {
  struct Case {
    const char* label;
    const char* stream_control;
    bool restarting;      // the sharing stream is the restarting one
    bool remove_viewing;  // the viewing stream goes instead, under the restarting id
    option_map saved;
  };
  const option_map old{{"old", "x"}};
  const Case cases[] = {
      {"with control", "true", true, false, {{"control", "true"}, {"select_monitor", "1"}}},
      {"control refused: not kept", "false", true, false, {{"select_monitor", "1"}}},
      {"no restart pending", "true", false, false, old},
      {"the viewing stream under that id", "true", true, true, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reopen(11);
    set("desktop.stream_control", c.stream_control);
    socket_->streaming_start({{"control", "true"}, {"select_monitor", "1"}});
    const int32_t id = sharing_id();
    int32_t removed = id;
    if (c.remove_viewing) {
      removed = id + 100;
      add_stream(removed, false);
    }
    {
      const std::lock_guard<std::recursive_mutex> hold(socket_->lock());
      socket_->restarting_stream_id = c.restarting ? removed : -1;
      socket_->saved_options = old;
    }
    EXPECT_TRUE(socket_->get_stream(removed, true));
    EXPECT_EQ(socket_->saved_options, c.saved);
    EXPECT_EQ(sharing_id(), c.remove_viewing ? id : -1);
  }
}

// A road still under way when the socket stops (a peer's command, another
// socket's broadcast) may reach the start afterwards: a stream made then
// would capture the screen for nobody, and its transport would keep the
// socket alive, since the stop has already emptied the table.
TEST_F(streaming_start_test, a_start_after_the_stop_makes_no_stream) {
  socket_->stop();
  wire_.clear();
  socket_->streaming_start({{"control", "true"}});
  EXPECT_TRUE(made_.empty());
  EXPECT_EQ(sharing_id(), -1);
  EXPECT_FALSE(sharing());
}

}  // namespace
