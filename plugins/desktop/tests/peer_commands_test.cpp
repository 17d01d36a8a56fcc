#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "desktop/seam_calls.h"
#include "peer_fixture.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using peer_fakes::fields;

// Streams of this test's sockets: sharing 1, viewing 2.
constexpr int32_t k_sharing = 1;
constexpr int32_t k_viewing = 2;

using peer_fakes::message_box;

class peer_commands_test : public peer_fixture::socket_test {
protected:
  void SetUp() override { open(10); }

  // The command's outcome: "no exception" or the exception's text.
  std::string handle(const netbuf& packet) {
    return vexa_testing::thrown_text_or_none([&] { socket_->handle_cmds(packet); });
  }

  // Waits (bounded) until the seams have noted call, which tasks of the
  // socket's executor or of the pool make.
  bool noted_soon(const std::string& call) {
    return soon([&] {
      const auto calls = desktop::seam_calls::noted();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }
};

TEST_F(peer_commands_test, relayed_commands_reach_their_stream_with_the_value_rules) {
  struct Case {
    const char* description;
    netbuf packet;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"clipboard from the viewing peer: the sharing stream", fields().b(true).b(true).s("clipboard"),
       {"1 ioctl clipboard=true"}},
      {"clipboard from the sharing peer: the viewing stream", fields().b(false).b(false).s("clipboard"),
       {"2 ioctl clipboard=false"}},
      {"desktop_driver_up hands the name on as it came", fields().l(2).s("Use hooks").s("desktop_driver_up"),
       {"2 ioctl desktop_driver_up=Use hooks"}},
      {"desktop_driver_up does not read the kind", fields().s("Any name").s("desktop_driver_up"),
       {"2 ioctl desktop_driver_up=Any name"}},
      {"desktop_driver in decimal", fields().l(-3).s("desktop_driver"), {"1 ioctl desktop_driver=-3"}},
      {"res_black_screen hands on the packet bytes", fields().i(0).s("res_black_screen"),
       {"2 ioctl res_black_screen=" + fields().i(0).get().to_string()}},
      {"res_black_screen with a long", fields().l(1L << 40).s("res_black_screen"),
       {"2 ioctl res_black_screen=" + fields().l(1L << 40).get().to_string()}},
      {"req_control", fields().s("req_control"), {"1 ioctl req_control="}},
      {"req_control_f12", fields().s("req_control_f12"), {"1 ioctl req_control_f12="}},
      {"select_monitor", fields().i(2).s("select_monitor"), {"1 ioctl select_monitor=2"}},
      {"select_monitor without its int is -1", fields().s("select_monitor"), {"1 ioctl select_monitor=-1"}},
      {"remote_control_enable", fields().s("remote_control_enable"), {"2 ioctl remote_control_enable="}},
      {"remote_control_disable", fields().s("remote_control_disable"), {"2 ioctl remote_control_disable="}},
      {"remote_stream_play", fields().s("remote_stream_play"), {"2 ioctl remote_stream_play="}},
      {"remote_stream_pause with a type", fields().i(2).s("remote_stream_pause"), {"2 ioctl remote_stream_pause="}},
      {"local_user_active", fields().s("local_user_active"), {"2 ioctl local_user_active="}},
      {"local_user_pasive", fields().s("local_user_pasive"), {"2 ioctl local_user_pasive="}},
      {"WhiteboardTimeout with a number", fields().s("WhiteboardTimeout=15"), {"1 ioctl whiteboard_timeout=15"}},
      {"WhiteboardTimeout with a text", fields().s("WhiteboardTimeout=soon"), {"1 ioctl whiteboard_timeout=soon"}},
      {"req_black_screen on asks with the translated notice", fields().b(true).s("req_black_screen"),
       {"1 ioctl black_screen=[]Remote user is working on this computer ...<br/>Press ESC to stop screen blackout "
        "(few seconds delay)."}},
      {"req_black_screen off", fields().b(false).s("req_black_screen"), {"1 ioctl black_screen="}},
      {"req_black_screen without its bool is off", fields().s("req_black_screen"), {"1 ioctl black_screen="}},
  };
  add_stream(k_sharing, true);
  add_stream(k_viewing, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(handle(c.packet), "no exception");
    EXPECT_EQ(streams_.take(), c.calls);
  }
  EXPECT_TRUE(wire_.sent().empty());
}

TEST_F(peer_commands_test, relays_without_their_stream_end_with_get) {
  add_stream(k_viewing, false);
  for (const netbuf& packet : {fields().b(true).b(true).s("clipboard").get(), fields().l(1).s("desktop_driver").get(),
                               fields().s("req_control").get(), fields().s("WhiteboardTimeout=3").get()}) {
    EXPECT_EQ(handle(packet), ":Error in 'get'");
  }
  // The black screen asks nothing of a side that does not share.
  EXPECT_EQ(handle(fields().b(true).s("req_black_screen")), "no exception");
  EXPECT_TRUE(streams_.take().empty());
}

TEST_F(peer_commands_test, short_or_broken_fields_end_the_command_with_the_codec_error) {
  struct Case {
    const char* description;
    netbuf packet;
    const char* error;
  };
  const Case cases[] = {
      {"empty packet", netbuf(), "error parsing packet"},
      {"name longer than the packet", fields().u(40), "error parsing packet"},
      {"clipboard without its bools", fields().s("clipboard"), "error parsing packet"},
      {"clipboard with one bool", fields().b(true).s("clipboard"), "error parsing packet"},
      {"desktop_driver without its long", fields().s("desktop_driver"), "error parsing packet"},
      {"desktop_driver_up without its name", fields().s("desktop_driver_up"), "error parsing packet"},
      {"select_monitor with a number too big for an int", fields().l(1L << 40).s("select_monitor"),
       "number too big to be stored in native variable"},
      {"handles without its flag", fields().s("rfb_virtual").s("handles"), "error parsing packet"},
      {"my_monitors without its id list", fields().s("my_monitors"), "error parsing packet"},
      {"my_monitors with an id count beyond the packet", fields().u(0x7fffffff).s("my_monitors"),
       "error parsing packet"},
      {"my_resolutions without its json", fields().s("my_resolutions"), "error parsing packet"},
  };
  add_stream(k_sharing, true);
  add_stream(k_viewing, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(handle(c.packet), c.error);
  }
  EXPECT_TRUE(streams_.take().empty());
}

TEST_F(peer_commands_test, every_command_is_logged_and_unknown_ones_leave_nothing_else) {
  add_stream(k_sharing, true);
  add_stream(k_viewing, false);
  vexa_testing::log_catcher log({"handle_cmds: "});
  for (const char* name : {"fly_away", "restart_streaming_view", "instant_view", "view_colors 256",
                           "disable_background_streaming on", "module_whiteboard", "req_enable_whiteboard",
                           "req_disable_whiteboard"}) {
    EXPECT_EQ(handle(fields().s(name)), "no exception");
  }
  EXPECT_EQ(handle(netbuf()), "error parsing packet");
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "handle_cmds: cmd fly_away", "handle_cmds: cmd restart_streaming_view",
                           "handle_cmds: cmd instant_view", "handle_cmds: cmd view_colors 256",
                           "handle_cmds: cmd disable_background_streaming on", "handle_cmds: cmd module_whiteboard",
                           "handle_cmds: cmd req_enable_whiteboard", "handle_cmds: cmd req_disable_whiteboard"}));
  EXPECT_TRUE(streams_.take().empty());
  EXPECT_TRUE(wire_.sent().empty());
  EXPECT_TRUE(desktop::seam_calls::noted().empty());
  EXPECT_EQ(program_->root().get("").to_javascript(), "null");
}

TEST_F(peer_commands_test, whiteboard_texts_set_the_version_and_the_timeout) {
  add_stream(k_sharing, true);
  struct Case {
    std::vector<const char*> texts;
    uint32_t version;
  };
  const Case cases[] = {{{"module_whiteboard"}, 0},
                        {{"module_whiteboard_new", "module_whiteboard_new_2"}, 2},
                        {{"module_whiteboard_new_2", "module_whiteboard_new"}, 1}};
  for (const Case& c : cases) {
    socket_->peer_whiteboard_version = 0;
    for (const char* text : c.texts) EXPECT_EQ(handle(fields().s(text)), "no exception");
    EXPECT_EQ(socket_->peer_whiteboard_version, c.version);
  }
  const plugin_abi::state_ref& desktop = session_->desktop_node();
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::string>>{
           {"WhiteboardTimeout=15", "15"}, {"WhiteboardTimeout=abc", "0"}, {"WhiteboardTimeout= 7s", "7"}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(handle(fields().s(text)), "no exception");
    EXPECT_EQ(desktop.get("whiteboard_timeout").to_javascript(), value);
  }
  EXPECT_EQ(streams_.take(), (std::vector<std::string>{"1 ioctl whiteboard_timeout=15",
                                                       "1 ioctl whiteboard_timeout=abc",
                                                       "1 ioctl whiteboard_timeout= 7s"}));
}

TEST_F(peer_commands_test, status_and_monitor_commands_write_the_remote_values) {
  EXPECT_EQ(handle(fields().b(false).s("rfb_virtual").s("handles")), "no exception");
  EXPECT_EQ(handle(fields().b(true).s("clipboard").s("handles")), "no exception");
  EXPECT_EQ(handle(fields().i(0).l(0).l(0).l(800).l(600).u(1).i(0).u(1).s("my_monitors")), "no exception");
  quorjson::element resolutions;
  resolutions.make_array().emplace_back().make_string() = "1024x768";
  netbuf packet;
  resolutions.push(packet);
  vexa_packet<std::string>::push(packet, std::string("my_resolutions"));
  EXPECT_EQ(handle(packet), "no exception");

  EXPECT_TRUE(session_->caps().can_handle_clipboard);
  EXPECT_EQ(session_->desktop_node().get("").to_javascript(),
            R"({"monitors":[{"height":600,"id":"0","left":0,"top":0,"width":800}],)"
            R"("remote":{"can_handle_clipboard":"true","resolutions":["1024x768"]}})");
}

TEST_F(peer_commands_test, a_first_version_peer_turns_the_stream_channel_on_with_rfb_virtual) {
  open(1);
  EXPECT_FALSE(session_->stream_channel());
  EXPECT_EQ(handle(fields().b(true).s("rfb_virtual").s("handles")), "no exception");
  EXPECT_TRUE(session_->stream_channel());
}

TEST_F(peer_commands_test, stream_notices_stop_the_stream_and_restart_only_the_restarting_one) {
  struct Case {
    const char* description;
    netbuf packet;
    int32_t restarting;
    std::vector<std::string> streams;
    std::vector<std::string> lines;  // of the restart
  };
  // This side's settings refuse to share, which shows that the restart
  // reached the streaming start.
  const Case cases[] = {
      {"text notice 1 with nothing there", fields().s("desk_connection_closed_1"), -1, {}, {}},
      {"text notice 0 stops stream 0", fields().s("desk_connection_closed_0"), -1, {"0 stop"}, {}},
      {"an id stops that stream", fields().i(5).s("desk_connection_closed_0"), -1, {"5 stop"}, {}},
      {"a notice for another id drops the restart", fields().i(5).s("desk_connection_closed_0"), 3, {"5 stop"}, {}},
      {"a notice for the restarting id restarts it", fields().i(3).s("desk_connection_closed_0"), 3, {},
       {"handle_cmds: restarting stream", "desktop: streaming is disabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    add_stream(0, false);
    add_stream(5, false);
    {
      std::lock_guard<std::recursive_mutex> lock(socket_->lock());
      socket_->restarting_stream_id = c.restarting;
      socket_->saved_options = {{"best_quality", "true"}};
    }
    vexa_testing::log_catcher log({"handle_cmds: restarting", "desktop: "});
    EXPECT_EQ(handle(c.packet), "no exception");
    EXPECT_EQ(streams_.take(), c.streams);
    EXPECT_EQ(log.snapshot(), c.lines);
    EXPECT_EQ(socket_->restarting_stream_id, -1);
    if (c.restarting >= 0) {
      EXPECT_TRUE(socket_->saved_options.empty());
    }
  }
}

TEST_F(peer_commands_test, commands_that_start_socket_procedures) {
  EXPECT_EQ(handle(fields().s("restart_init")), "no exception");
  EXPECT_EQ(handle(fields().s("restart_stop")), "no exception");
  EXPECT_TRUE(desktop::seam_calls::noted().empty());
  desktop::seam_calls::clear();
  // Restart and resume starts by asking the host for the session's connect
  // information.
  ASSERT_TRUE(drained());
  const std::vector<std::string> host_calls = program_->notes();
  EXPECT_EQ(std::count(host_calls.begin(), host_calls.end(), "connect_info_create "), 1);

  // Not allowed: the requester hears why, nothing restarts.
  const vexa::refc_obj<message_box> box(new message_box);
  box->m_node = session_->program_root();
  ASSERT_TRUE(box->state_callback_add("message.remote"));
  socket_->restart_allowed = false;
  EXPECT_EQ(handle(fields().s("restart_init")), "no exception");
  box->state_callback_clear();
  ASSERT_TRUE(drained());
  EXPECT_EQ(program_->notes(), host_calls);
  ASSERT_EQ(box->shown.size(), 1u);
  EXPECT_NE(box->shown[0].find("Restart and Resume cannot be used during this session."), std::string::npos);

  desktop::seam_calls::clear();

  EXPECT_EQ(handle(fields().s("ready")), "no exception");
  EXPECT_TRUE(soon([&] { return session_->program_root().get("desktop.ready").to_javascript() == "1"; }));
  // The reboot request reaches the sharing stream from the pool.
  add_stream(k_sharing, true);
  EXPECT_EQ(handle(fields().b(true).s("normal").s("req_reboot")), "no exception");
  std::vector<std::string> heard;
  EXPECT_TRUE(soon([&] {
    heard = streams_.take();
    return !heard.empty();
  }));
  EXPECT_EQ(heard, std::vector<std::string>{"1 ioctl req_reboot=" + fields().b(true).s("normal").get().to_string()});
}

TEST_F(peer_commands_test, roads_route_by_channel_and_tag_and_handle_failures_their_way) {
  struct Case {
    const char* description;
    int32_t peer_version;
    netbuf message;
    std::vector<std::string> streams;
    std::vector<std::string> commands;  // "cmd" lines of the handler
  };
  const Case cases[] = {
      {"stream channel, r: the stream of the id", 10, fields().raw("data").i(0).s("r"), {"0 received data"}, {}},
      {"stream channel, c: the command handler", 10, fields().s("instant_view").s("c"), {},
       {"handle_cmds: cmd instant_view"}},
      {"stream channel, another tag: dropped", 10, fields().raw("data").s("x"), {}, {}},
      {"stream channel, rfb: dropped", 10, fields().raw("data").s("rfb"), {}, {}},
      {"stream channel, r without its id: dropped", 10, fields().s("r"), {}, {}},
      {"basic channel, rfb: the default stream", 5, fields().raw("data").s("rfb"), {"0 received data"}, {}},
      {"basic channel, c: dropped, never a command", 5, fields().s("instant_view").s("c"), {}, {}},
      {"no channel: all of it to the default stream", 1, fields().s("instant_view").s("c"),
       {"0 received " + fields().s("instant_view").s("c").get().to_string()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    open(c.peer_version);
    streams_.take();
    add_stream(0, false);
    vexa_testing::log_catcher log({"handle_cmds: ", "fwd_cmd: "});
    EXPECT_EQ(socket_->received(c.message), 0);
    EXPECT_EQ(streams_.take(), c.streams);
    EXPECT_EQ(log.snapshot(), c.commands);
  }

  open(10);
  vexa_testing::log_catcher log({"handle_cmds: ", "fwd_cmd: "});
  // A truncated command: silent on the socket road, one line on the
  // forwarded road.
  const netbuf truncated = fields().s("clipboard");
  EXPECT_EQ(socket_->received(fields().raw(truncated.to_string()).s("c")), 0);
  EXPECT_EQ(socket_->forwarded_command(truncated), 0);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"handle_cmds: cmd clipboard", "handle_cmds: cmd clipboard",
                                                      "fwd_cmd: err: error parsing packet"}));
}

TEST_F(peer_commands_test, sends_after_the_disconnect_do_nothing) {
  session_->set_ready();
  session_->disconnect();
  add_stream(k_sharing, true);
  EXPECT_EQ(handle(fields().i(k_sharing).s("desk_connection_closed_0")), "no exception");
  socket_->send_connection_closed(4);
  EXPECT_TRUE(wire_.sent().empty());
}

}  // namespace
