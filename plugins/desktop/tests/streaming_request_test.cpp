#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "daemon_script.h"
#include "desktop/desktop_socket.h"
#include "peer_fixture.h"
#include "sharing_support.h"
#include "testing/log_catcher.h"

// The local user's answer to the peer's request, the restart of the
// sharing stream, administrator mode and requests to the sharing stream.

namespace {

using peer_fakes::fields;
using strings = std::vector<std::string>;
using option_map = desktop_socket::option_map;

const char k_denied[] = "chat header=simple text=request for desktop sharing has been denied translate=true";

using peer_fakes::parsed;

class streaming_request_test : public sharing_testing::sharing_test {
protected:
  size_t denials() {
    const strings notes = program_notes();
    return static_cast<size_t>(std::count(notes.begin(), notes.end(), k_denied));
  }
};

TEST_F(streaming_request_test, an_answer_shares_only_on_an_explicit_continue) {
  struct Case {
    const char* answer;
    bool shares;
    option_map options;
    bool denied;
  };
  const Case cases[] = {
      {R"({"action":"continue","control":"true"})", true, {{"control", "true"}}, false},
      {R"({"action":"continue","best_quality":"true","select_monitor":"1"})", true,
       {{"best_quality", "true"}, {"select_monitor", "1"}}, false},
      {R"({"action":"continue"})", true, {}, false},
      {R"({"action":"cancel","control":"true"})", false, {}, true},
      // Answers that say nothing are refusals, never a share with control.
      {"{}", false, {}, true},
      {"null", false, {}, true},
      {R"("continue")", false, {}, true},
      {R"(["continue"])", false, {}, true},
      {R"({"action":1})", false, {}, true},
      // Other actions, or none beside other members, do nothing.
      {R"({"action":"Continue"})", false, {}, false},
      {R"({"action":"later"})", false, {}, false},
      {R"({"control":"true"})", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    reopen(11);
    socket_->handle_streaming_request_response(parsed(c.answer));
    const vexa::refc_obj<desktop::sink> stream = sharing();
    EXPECT_EQ(static_cast<bool>(stream), c.shares);
    if (stream && c.shares) {
      EXPECT_EQ(stream->m_options, c.options);
    }
    EXPECT_EQ(denials(), c.denied ? 1u : 0u);
  }
}

TEST_F(streaming_request_test, an_answer_after_the_socket_stopped_starts_nothing) {
  socket_->stop();
  vexa_testing::log_catcher log({"desktop: "});
  socket_->handle_streaming_request_response(parsed(R"({"action":"continue","control":"true"})"));
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_FALSE(sharing());
  EXPECT_TRUE(made_.empty()) << "no encoder, no capture";
}

// Whatever keys the answer carries, the peer controls this desktop only
// through "control", and only while the local setting allows it.
TEST_F(streaming_request_test, control_follows_the_stream_control_setting_whatever_the_answer_holds) {
  struct Case {
    const char* answer;
    const char* stream_control;
    bool controlled;
  };
  const Case cases[] = {
      {R"({"action":"continue","control_keyboard":"true"})", "false", false},
      {R"({"action":"continue","control_keyboard":"true","control_mouse":"true","control_clipboard":"true"})", "true",
       false},
      {R"({"action":"continue","control":"true","control_keyboard":"true"})", "false", false},
      {R"({"action":"continue","control":"true"})", "true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " with stream_control " + c.stream_control);
    reopen(11);
    set("desktop.stream_control", c.stream_control);
    socket_->handle_streaming_request_response(parsed(c.answer));
    ASSERT_TRUE(sharing());
    const vskr::encoder_settings& s = encoder_->last_settings;
    EXPECT_EQ(s.control_keyboard, c.controlled);
    EXPECT_EQ(s.control_mouse, c.controlled);
    EXPECT_EQ(s.control_clipboard, c.controlled);
    // A restart keeps control only where it was given.
    option_map kept;
    sharing()->options(kept);
    EXPECT_EQ(kept.count("control"), c.controlled ? 1u : 0u);
  }
}

TEST_F(streaming_request_test, a_restart_without_a_sharing_stream_sends_nothing) {
  add_stream(2, false);
  vexa_testing::log_catcher log({"desktop: "});
  socket_->signal_restart();
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_TRUE(wire_.sent().empty());
  EXPECT_TRUE(streams_.take().empty());
  EXPECT_EQ(socket_->restarting_stream_id, -1);
}

// The whole restart: the peer is told, the stream stops, its transport
// closes it and keeps its options, and the peer's own closed notice for
// that id starts it again with them.
TEST_F(streaming_request_test, a_restart_starts_the_stream_again_with_its_options_once_the_viewer_closed) {
  set("desktop.stream_control", "true");
  socket_->streaming_start({{"control", "true"}, {"select_monitor", "1"}, {"best_quality", "true"}});
  const int32_t id = sharing_id();
  const vexa::refc_obj<stream_runner_testing::recording_encoder> first = encoder_;
  peer_commands();
  calls_.take();

  vexa_testing::log_catcher log({"desktop: signaling", "handle_cmds: restarting"});
  socket_->handle_cmds(fields().s("restart_streaming"));
  EXPECT_EQ(socket_->restarting_stream_id, id);
  EXPECT_EQ(peer_commands(), strings{"socket restart_streaming_view"});
  EXPECT_EQ(calls_.take(), strings{"stop"});
  EXPECT_TRUE(sharing()) << "the stream stays until its link ends";

  // The stream process ends the link once it has stopped.
  first->end_link();
  EXPECT_EQ(sharing_id(), -1);
  EXPECT_EQ(socket_->saved_options,
            (option_map{{"best_quality", "true"}, {"control", "true"}, {"select_monitor", "1"}}));
  EXPECT_EQ(peer_commands(), strings{"socket desk_connection_closed_0"});

  socket_->handle_cmds(fields().i(id).s("desk_connection_closed_0"));
  EXPECT_EQ(log.snapshot(), (strings{"desktop: signaling restart ...", "handle_cmds: restarting stream"}));
  EXPECT_EQ(socket_->restarting_stream_id, -1);
  EXPECT_TRUE(socket_->saved_options.empty());
  ASSERT_TRUE(sharing());
  EXPECT_EQ(sharing_id(), id + 2);
  EXPECT_NE(encoder_.raw(), first.raw());
  EXPECT_EQ(sharing()->m_options,
            (option_map{{"best_quality", "true"}, {"control", "true"}, {"select_monitor", "1"}}));
  EXPECT_TRUE(encoder_->last_settings.control_keyboard);
  EXPECT_EQ(encoder_->last_settings.select_monitor, 1);
}

// Administrator mode: a runtime from the daemon's service and a package
// that checks out restart the sharing stream; anything less is logged.
TEST_F(streaming_request_test, admin_mode_restarts_the_sharing_stream_once_the_package_checks_out) {
  struct Case {
    const char* label;
    std::string runtime;
    bool sharing;
    std::string package_id;
    strings daemon_calls;
    strings lines;
    bool restarts;
  };
  const std::string check = "check_package_async /daemon/vskr_daemon.json";
  const Case cases[] = {
      {"no runtime", "", true, "pkg", {}, {"desktop: enabling admin mode failed"}, false},
      {"not sharing", "runtime", false, "pkg", {}, {}, false},
      {"no package", "runtime", true, "", {check}, {"desktop: enabling admin mode failed"}, false},
      {"a package", "runtime", true, "pkg", {check}, {"desktop: signaling restart ..."}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    daemon_script::daemon daemon;
    daemon.package_id = c.package_id;
    reopen(11);
    if (c.sharing) socket_->streaming_start({});
    peer_commands();
    vexa_testing::log_catcher log({"desktop: enabling", "desktop: signaling"});
    socket_->admin_mode_step1(c.runtime);
    drain();
    EXPECT_EQ(daemon.calls.take(), c.daemon_calls);
    EXPECT_EQ(log.snapshot(), c.lines);
    EXPECT_EQ(peer_commands(), c.restarts ? strings{"socket restart_streaming_view"} : strings{});
    EXPECT_EQ(socket_->restarting_stream_id, c.restarts ? sharing_id() : -1);
  }
}

TEST_F(streaming_request_test, stream_ioctl_task_asks_the_sharing_stream_and_ignores_failures) {
  const std::string reboot = fields().b(true).s("normal").get().to_string();
  // No stream, a refusing stream (no administrator mode) and a stream that
  // answers: none of them throws.
  EXPECT_NO_THROW(socket_->stream_ioctl_task("req_reboot", reboot));
  socket_->streaming_start({});
  calls_.take();
  vexa_testing::log_catcher log({"stream_runner: "});
  EXPECT_NO_THROW(socket_->stream_ioctl_task("req_reboot", reboot));
  EXPECT_EQ(calls_.take(), strings{}) << "nothing reaches the encoder outside administrator mode";
  EXPECT_NO_THROW(socket_->stream_ioctl_task("select_monitor", "2"));
  EXPECT_EQ(log.snapshot(), strings{"stream_runner: setting select_monitor:2"});
  EXPECT_EQ(encoder_->last_settings.select_monitor, 2);
}

}  // namespace
