#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "desktop/stream_runner.h"
#include "desktop/transports.h"
#include "peer_fakes.h"
#include "proxy_support.h"
#include "stream_runner_support.h"
#include "support/desktop_settings.h"
#include "support/socket_pair.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "x11_testing/x_servers.h"

namespace {

using stream_runner_testing::recording_peer;
using stream_runner_testing::recording_encoder;
using stream_runner_testing::stream_runner_test;

TEST_F(stream_runner_test, names_its_node_and_announces_itself_while_it_lives) {
  vexa::refc_obj<desktop::sink> first = make_runner();
  vexa::refc_obj<recording_encoder> first_encoder = encoder_;
  const int32_t number = runner_of(first).stream_number();
  const std::string node = desktop::stream_id_text(number);
  EXPECT_EQ(node, "stream.id_" + std::to_string(number));
  EXPECT_EQ(node_text(node + ".state"), R"("created")");
  EXPECT_EQ(node_text(node + ".type"), R"("stream")");
  EXPECT_EQ(node_text("last"), R"("alive")");
  EXPECT_EQ(node_text("active_stream"), "1");
  EXPECT_EQ(program_notes(),
            (std::vector<std::string>{"status 100", "chat header=simple text=started desktop showing. translate=true"}));
  // Nothing reaches the encoder before start.
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});

  vexa::refc_obj<desktop::sink> second = make_runner();
  vexa::refc_obj<recording_encoder> second_encoder = encoder_;
  EXPECT_EQ(runner_of(second).stream_number(), number + 1);
  program_notes();

  // The encoder holds its runner until its link ends.
  first.reset();
  EXPECT_EQ(node_text(node + ".state"), R"("created")");
  first_encoder->end_link();
  first_encoder.reset();
  made_.erase(made_.begin());
  EXPECT_EQ(node_text(node + ".state"), R"("deleted")");
  EXPECT_EQ(node_text("active_stream"), "1");
  EXPECT_EQ(program_notes(),
            (std::vector<std::string>{"status 100", "chat header=simple text=stopped desktop showing. translate=true"}));

  second_encoder->end_link();
  second.reset();
  EXPECT_EQ(node_text(desktop::stream_id_text(number + 1) + ".state"), R"("deleted")");
  EXPECT_EQ(node_text("active_stream"), "0");
  EXPECT_EQ(program_notes(),
            (std::vector<std::string>{"status 000", "chat header=simple text=stopped desktop showing. translate=true"}));

  // Numbers are never given twice.
  vexa::refc_obj<desktop::sink> third = make_runner();
  EXPECT_EQ(runner_of(third).stream_number(), number + 2);
}

}  // namespace

namespace {

// The fields of the last command sent on the plug-in socket, command name
// first, then the fields from the last appended back.
std::vector<std::string> last_command_fields(socket_pair::wire& wire, const std::vector<char>& kinds) {
  std::vector<std::string> out;
  const auto sent = wire.sent();
  if (sent.empty()) return out;
  netbuf packet = netbuf::from_string(sent.back().second);
  std::string text;
  vexa_packet<std::string>::pop(packet, text);  // the channel tag
  vexa_packet<std::string>::pop(packet, text);
  out.push_back(text);
  for (char kind : kinds) {
    if (kind == 's') {
      vexa_packet<std::string>::pop(packet, text);
      out.push_back(text);
    } else {
      int64_t number = 0;
      vexa_packet<int64_t>::pop(packet, number);
      out.push_back(std::to_string(number));
    }
  }
  return out;
}

TEST_F(stream_runner_test, start_sends_the_settings_once_and_publishes_them) {
  vexa::refc_obj<desktop::sink> sink = make_runner();
  const std::string node = desktop::stream_id_text(runner_of(sink).stream_number());
  EXPECT_EQ(node_value(node + ".options").type(), quorjson::element::k_null);
  sink->start();
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"set_settings", "start"}));
  EXPECT_EQ(encoder_->last_settings, vskr::encoder_settings{});
  EXPECT_EQ(node_text(node + ".options"),
            R"({"accept_whiteboard":0,"black_screen":0,"black_timeout":10,"clipboard_accept":0,)"
            R"("clipboard_notify":0,"control_clipboard":0,"control_keyboard":0,"control_mouse":0,)"
            R"("desktop_driver":"auto","disable_aero":1,"disable_alpha":0,"disable_background":1,)"
            R"("disable_effects":1,"disable_font_smoothing":0,"disable_hwacc":0,"disable_local":0,)"
            R"("disable_mag":0,"disable_win8":0,"select_monitor":-1,"select_region":"x=0\u0026y=0\u0026w=0\u0026h=0",)"
            R"("select_window":0,"swap_mouse23_buttons":0,"use_win95power":1,"whiteboard_file":"",)"
            R"("whiteboard_timeout":10})");
  // The default monitor selection (-1) counts as a selection.
  EXPECT_EQ(node_text(node + ".region_"), "1");

  // Unchanged settings are not sent again; the peer's data goes to the
  // encoder and the encoder's data to the peer.
  int64_t nonzero = 3;
  runner_of(sink).black_screen_end(nonzero);
  sink->received(netbuf::from_string("from peer"));
  runner_of(sink).send(netbuf::from_string("to peer"));
  sink->stop();
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"received from peer", "peer send to peer", "stop"}));
}

// The session's link state reaches the encoder at once, started or not,
// and only while the runner lives.
TEST_F(stream_runner_test, the_link_state_follows_the_session_until_disconnect) {
  vexa::refc_obj<desktop::sink> sink = make_runner();
  const auto link = [&](const char* status) {
    plugin::state_set(session_->program_root(), "connection.status", desktop_settings::text(status));
  };
  link("down");
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"set_settings"});
  EXPECT_FALSE(encoder_->last_settings.have_connection);
  sink->start();
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"start"});
  link("connecting");
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"set_settings"});
  EXPECT_TRUE(encoder_->last_settings.have_connection);
  // The same state again sends nothing.
  link("up");
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});
  runner_of(sink).disconnect();
  calls_.take();
  link("down");
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});
}

TEST_F(stream_runner_test, a_cleared_black_screen_applies_the_settings_started_or_not) {
  vexa::refc_obj<desktop::sink> sink = make_runner();
  desktop::stream_runner& runner = runner_of(sink);
  // Before start the first applying sends the record: it was never sent.
  int64_t code = 0;
  runner.black_screen_end(code);
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"set_settings"});
  EXPECT_EQ(last_command_fields(wire_, {'n'}), (std::vector<std::string>{"res_black_screen", "0"}));
  sink->start();
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"start"});
  code = 7;
  runner.black_screen_end(code);
  EXPECT_EQ(last_command_fields(wire_, {'n'}), (std::vector<std::string>{"res_black_screen", "7"}));
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});
}

TEST_F(stream_runner_test, encoder_reports_reach_the_state_tree_the_chat_and_the_peer) {
  vexa::refc_obj<desktop::sink> sink = make_runner();
  desktop::stream_runner& runner = runner_of(sink);
  const std::string node = desktop::stream_id_text(runner.stream_number());
  peer_commands();
  program_notes();
  runner.user_active(true);
  EXPECT_EQ(node_text(node + ".user_active"), "1");
  runner.user_active(false);
  EXPECT_EQ(node_text(node + ".user_active"), "0");
  EXPECT_EQ(peer_commands(), (std::vector<std::string>{"socket local_user_active", "socket local_user_pasive"}));

  struct Case {
    uint32_t kind;
    std::string name;
  };
  for (const Case& c : {Case{0, "Automatic"}, Case{6, "Desktop Stream"}, Case{8, "Magnification"}, Case{9, ""}}) {
    SCOPED_TRACE(c.kind);
    runner.desktop_driver_up(c.kind);
    EXPECT_EQ(last_command_fields(wire_, {'s', 'n'}),
              (std::vector<std::string>{"desktop_driver_up", c.name, std::to_string(c.kind)}));
  }
  peer_commands();

  runner.elevated();
  runner.elevated();
  EXPECT_EQ(peer_commands(), std::vector<std::string>{"socket handles elevated"});
  EXPECT_EQ(program_notes(), std::vector<std::string>{
                                 "chat header=simple text=desktop streaming switched to administrative mode. "
                                 "translate=true"});

  vexa_abi::Rect rect{-5, 10, 640, 480};
  runner.region(rect);
  EXPECT_EQ(node_text(node + ".region"), R"({"h":480,"w":640,"x":-5,"y":10})");

  struct Pause {
    int32_t type;
    std::string node;
    std::string peer;
  };
  for (const Pause& p : {Pause{0, "0", "socket remote_stream_pause"}, Pause{-1, "null", "socket remote_stream_play"},
                         Pause{2, "2", "socket remote_stream_pause"}}) {
    SCOPED_TRACE(p.type);
    int32_t type = p.type;
    runner.pause(type);
    EXPECT_EQ(node_text(node + ".pause"), p.node);
    EXPECT_EQ(peer_commands(), std::vector<std::string>{p.peer});
  }
}

TEST_F(stream_runner_test, after_disconnect_nothing_goes_to_the_peer) {
  vexa::refc_obj<desktop::sink> sink = make_runner();
  desktop::stream_runner& runner = runner_of(sink);
  const std::string node = desktop::stream_id_text(runner.stream_number());
  int32_t type = 1;
  runner.pause(type);
  runner.disconnect();
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"peer disconnect"});
  EXPECT_EQ(node_text(node + ".pause"), "null");
  EXPECT_EQ(vexa_testing::thrown_text([&] { runner.send(netbuf::from_string("late")); }), ":Error in 'get'");
  runner.pause(type);
  runner.disconnect();
  EXPECT_EQ(calls_.take(), std::vector<std::string>{});
  EXPECT_EQ(node_text(node + ".pause"), "null");
}

// With the resolution flag on, disconnect asks for the old resolutions
// back; this platform refuses, which is logged and ends nothing else.
TEST_F(stream_runner_test, disconnect_restores_resolutions_only_with_the_flag) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    vexa_testing::flag_switch resolution("2022-10-24 QUORLUMVAR-6145 change remote resolution v4", flag);
    quorjson::element resolutions;
    resolutions.get("[]")["name"].make_string() = "1";
    plugin::state_set(session_->desktop_node(), "local.resolutions", resolutions);
    vexa::refc_obj<desktop::sink> sink = make_runner();
    vexa_testing::log_catcher log({"optimize_resolution: "});
    runner_of(sink).disconnect();
    EXPECT_EQ(log.lines.size(), flag ? 1u : 0u);
    if (flag) {
      EXPECT_NE(log.lines[0].find("change_resolution failed: "), std::string::npos) << log.lines[0];
    }
    EXPECT_EQ(calls_.take(), std::vector<std::string>{"peer disconnect"});
  }
}

TEST_F(stream_runner_test, options_say_control_only_while_keyboard_and_mouse_are_controlled) {
  vexa::refc_obj<desktop::sink> sink = make_runner();
  sink->m_options = {{"control", "true"}, {"view_quality", "high_speed"}};
  std::map<std::string, std::string> out{{"other", "x"}};
  sink->options(out);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"view_quality", "high_speed"}}));
  sink->options(sink->m_options);
  EXPECT_EQ(sink->m_options, (std::map<std::string, std::string>{{"view_quality", "high_speed"}}));
}

using peer_fakes::message_box;

TEST_F(stream_runner_test, messages_of_the_encoder_are_shown_on_the_peer) {
  vexa::refc_obj<desktop::sink> sink = make_runner();
  const vexa::refc_obj<message_box> box(new message_box);
  box->m_node = session_->program_root();
  ASSERT_TRUE(box->state_callback_add("message.remote"));
  runner_of(sink).message("Screen capture failed");
  box->state_callback_clear();
  EXPECT_EQ(box->shown, std::vector<std::string>{
                            R"(message.remote {"text":"[]Screen capture failed","title":"[]Remote desktop"})"});
}

TEST_F(stream_runner_test, the_filter_rules_are_read_only_with_their_flag) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    vexa_testing::flag_switch filters("2019-06-29 QUORLUMVAR-5342 read application control settings", flag);
    vexa_testing::log_catcher log({"stream_runner: filters: "});
    vexa::refc_obj<desktop::sink> sink = make_runner();
    EXPECT_EQ(log.lines, flag ? (std::vector<std::string>{"stream_runner: filters: filter_apps not supported",
                                                          "stream_runner: filters: filter_keys not supported"})
                              : std::vector<std::string>{});
  }
}

// Without an encoder interface from the proxy the stream runs in process.
TEST_F(stream_runner_test, no_proxy_gives_an_in_process_encoder) {
  vexa_testing::log_catcher log({"stream_runner: creating"});
  vexa::refc_obj<desktop::sink> sink = desktop::create_stream_runner(
      session_, vexa::refc_obj<vskr::transport_i>(new recording_peer(calls_)),
      [](const vexa::refc_obj<vskr::encoder_ifc::transport>&) { return vexa::refc_obj<vskr::encoder_ifc>(); });
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"stream_runner: creating in process encoder"});
  // It stops on its own thread and then lets go of the stream.
  sink->stop();
  std::vector<std::string> seen;
  EXPECT_TRUE(proxy_testing::eventually([&] {
    for (const std::string& call : calls_.take()) seen.push_back(call);
    return std::find(seen.begin(), seen.end(), "peer disconnect") != seen.end();
  }));
}

// The whole road: the encoder in the stream proxy process, started through
// the launcher beside the bundle, answers the peer's handshake, and its
// output reaches the plug-in socket through the stream's engine transport.
class stream_runner_process_test : public stream_runner_test {
protected:
  stream_runner_process_test() { ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1); }
  ~stream_runner_process_test() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  // The stream data that went to the peer for stream id, and whether the
  // closed notice has gone out.
  std::string stream_data(int id) {
    std::string data;
    for (const auto& [road, bytes] : wire_.sent()) {
      if (road != "socket") continue;
      netbuf packet = netbuf::from_string(bytes);
      std::string tag;
      vexa_packet<std::string>::pop(packet, tag);
      if (tag != "r") continue;
      int sent_id = 0;
      vexa_packet<int>::pop(packet, sent_id);
      if (sent_id == id) data += packet.to_string();
    }
    return data;
  }
  bool closed_notice_sent() {
    for (const std::string& sent : socket_pair::described(wire_))
      if (sent.find("desk_connection_closed") != std::string::npos) return true;
    return false;
  }

  vexa_testing::temp_folder folder_;
};

TEST_F(stream_runner_process_test, the_encoder_in_the_proxy_process_answers_the_peer) {
  x11_testing::xvfb display;
  ASSERT_TRUE(display.ready()) << display.errors();
  ::setenv("DISPLAY", display.display().c_str(), 1);
  constexpr int k_id = 5;
  vexa::refc_obj<desktop::sink> sink = desktop::create_stream_runner(
      session_, vexa::refc_obj<vskr::transport_i>(new desktop_socket::vskr_transport_rec_fwd(socket_, k_id)));
  const std::string node = desktop::stream_id_text(runner_of(sink).stream_number());
  socket_->add_stream(k_id, sink);
  sink->start();
  sink->received(netbuf::from_string("RFB 003.008\n"));
  sink->received(netbuf::from_string("\x01"));
  const std::string handshake = std::string("RFB 003.009\n") + "\x01\x01" + std::string(4, '\0');
  EXPECT_TRUE(proxy_testing::eventually([&] { return stream_data(k_id).size() >= handshake.size(); }));
  EXPECT_EQ(stream_data(k_id).substr(0, handshake.size()), handshake);

  // Stopping ends the process's link: the stream leaves the socket's table
  // and the peer hears that it is closed.
  sink->stop();
  EXPECT_TRUE(proxy_testing::eventually([&] { return closed_notice_sent(); }));
  EXPECT_TRUE(proxy_testing::eventually([&] { return !socket_->get_stream(k_id, false); }));
  sink.reset();
  EXPECT_TRUE(proxy_testing::eventually([&] { return node_text(node + ".state") == R"("deleted")"; }));
  ::unsetenv("DISPLAY");
}

}  // namespace
