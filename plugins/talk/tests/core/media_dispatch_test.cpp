#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/tasks/fut.h"
#include "talk/media_dispatch.h"
#include "talk/talk_manager.h"
#include "talk/talk_session.h"
#include "talk_fakes.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "two_sides.h"

// The "audio_handler", "video_handler" and "check_handler" calls of a
// session: a medium's socket is switched on by its first call, which waits
// for the medium to register, bounded by the manual clock.

namespace {

using talk_fakes::json;
using talk_fakes::recording_sink;

constexpr char k_camera_flag[] = "2020-08-04 LIB-1121 request camera permission using avfoundation";

struct dispatch_side {
  dispatch_side() {
    talk_fakes::manager();
    side.add("talk", talk::create_session);
  }
  ~dispatch_side() {
    side.end_plugins();
    talk_fakes::quiesce();
    talk::set_camera_access({});
  }

  vexa::fut<quorjson::element> call(const std::string& handler, const std::string& value) {
    return side.root().call("talk." + handler, json(value), false);
  }
  void register_sink(const std::string& name) {
    talk::manage(&side.program(), name, vexa_abi::refc_obj<talk::sink>(new recording_sink(calls)), true);
  }
  // The outcome of a call once it has one, waiting a generous while: the
  // timer's end reaches the queue from the scheduler's thread.
  static std::string final_outcome(const vexa::fut<quorjson::element>& reply) {
    two_sides::eventually([&] { return reply.status() != vexa::fut_pending; });
    return outcome(reply);
  }
  // The outcome of a call: its reply as JSON, "error: TEXT" or "pending".
  static std::string outcome(const vexa::fut<quorjson::element>& reply) {
    talk_fakes::settle_queue();
    if (reply.status() == vexa::fut_pending) return "pending";
    return reply.exception() ? "error: " + reply.exception()->description() : reply.get().to_javascript();
  }

  recording_sink::log calls;
  two_sides::side side{false};
};

TEST(media_dispatch, a_first_call_switches_the_medium_on_and_waits_until_it_registers_or_its_time_ends) {
  struct Case {
    const char* handler;
    const char* socket;
    int64_t wait_ms;
    bool registers;
  };
  const Case cases[] = {
      {"audio_handler", "audio", 5000, true},
      {"audio_handler", "audio", 5000, false},
      {"video_handler", "video", 20000, true},
      {"video_handler", "video", 20000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.handler) + (c.registers ? " registers" : " times out"));
    vexa_testing::manual_clock clock;
    dispatch_side talk;
    vexa_testing::log_catcher log({"Talk plugin: c"});
    const auto first = talk.call(c.handler, R"({"action":"end_call"})");
    const auto second = talk.call(c.handler, R"({"action":"request","sound":"1"})");
    EXPECT_EQ(talk.outcome(first), "pending");
    EXPECT_TRUE(talk.side.socket_enabled(c.socket));
    const std::string handler(c.handler);
    // The calls' lines come from the calling thread, the enabling's from
    // the manager's queue, so only their numbers are fixed.
    std::vector<std::string> lines = log.snapshot();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Talk plugin: calling handler: " + handler,
                                               "Talk plugin: calling handler: " + handler,
                                               "Talk plugin: check enable " + std::string(c.socket) + ":1",
                                               "Talk plugin: check enable " + std::string(c.socket) + ":1"}));
    clock.advance(c.wait_ms - 1);
    EXPECT_EQ(talk.outcome(first), "pending") << "the time has not ended";
    if (c.registers) {
      talk.register_sink(c.handler);
      EXPECT_EQ(talk.outcome(first), R"("handled by sink")");
      EXPECT_EQ(talk.outcome(second), R"("handled by sink")");
      EXPECT_EQ(talk.calls.snapshot(), (std::vector<std::string>{handler + R"( {"action":"end_call"})",
                                                                 handler + R"( {"action":"request","sound":"1"})"}))
          << "both in order, the second without a timer of its own";
      clock.advance(1);
      EXPECT_EQ(talk.outcome(talk.call(c.handler, R"({"action":"end_call"})")), R"("handled by sink")");
    } else {
      clock.advance(1);
      EXPECT_EQ(talk.final_outcome(first), "error: :Error in 'get'");
      EXPECT_EQ(talk.outcome(second), "error: :Error in 'get'");
      EXPECT_EQ(talk.outcome(talk.call(c.handler, "{}")), "error: :Error in 'get'") << "later calls fail too";
    }
  }
}

TEST(media_dispatch, check_handler_switches_a_socket_on_only_once_the_medium_is_allowed) {
  struct Case {
    const char* name;
    bool talk_socket;  // the peer's talk plug-in is linked
    const char* kind;
    const char* log;
    bool enabled;
  };
  const Case cases[] = {
      {"audio before the talk socket", false, "audio", "Talk plugin: check enable audio:0", false},
      {"audio after the talk socket", true, "audio", "Talk plugin: check enable audio:1", true},
      {"video after the talk socket", true, "video", "Talk plugin: check enable video:1", true},
      {"another name takes the video flag", true, "screen", "Talk plugin: check enable screen:1", true},
      {"another name before the talk socket", false, "screen", "Talk plugin: check enable screen:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch_side talk;
    if (c.talk_socket) {
      ASSERT_NE(talk.side.open_socket("talk", 10), nullptr);
    }
    vexa_testing::log_catcher log({"Talk plugin: check"});
    const std::string argument = std::string("\"") + c.kind + "\"";
    EXPECT_EQ(talk.outcome(talk.call("check_handler", argument)), argument) << "it answers its own argument";
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{c.log});
    EXPECT_EQ(talk.side.socket_enabled(c.kind), c.enabled);
  }
}

TEST(media_dispatch, a_call_that_asks_for_the_camera_goes_only_where_this_computer_allows_it) {
  struct Case {
    const char* name;
    const char* answer;  // "grant", "deny" or "later"
    const char* value;
    const char* outcome;
    bool enabled;
  };
  const Case cases[] = {
      {"granted", "grant", R"({"action":"request_call","video":"1"})", R"("handled by sink")", true},
      {"granted later", "later", R"({"action":"request","camera":"1"})", R"("handled by sink")", true},
      {"denied", "deny", R"({"action":"request_call","video":"1"})", "error: resource not allowed", false},
      {"denied camera request", "deny", R"({"action":"request","camera":"1"})", "error: resource not allowed",
       false},
      {"not asking for the camera", "deny", R"({"action":"request_call","video":"0"})", R"("handled by sink")",
       true},
  };
  const vexa_testing::flag_switch camera_flag(k_camera_flag, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch_side talk;
    vexa::fut<bool> answer;
    const std::string how = c.answer;
    if (how != "later") answer.set(how == "grant");
    int asked = 0;
    talk::set_camera_access([&] {
      ++asked;
      return answer;
    });
    talk.register_sink("video_handler");
    vexa_testing::log_catcher log({"Talk plugin: missing"});
    const auto reply = talk.call("video_handler", c.value);
    if (how == "later") {
      EXPECT_EQ(talk.outcome(reply), "pending");
      EXPECT_TRUE(talk.calls.snapshot().empty());
      answer.set(true);
    }
    EXPECT_EQ(talk.outcome(reply), c.outcome);
    EXPECT_EQ(talk.side.socket_enabled("video"), false) << "the sink was there: nothing to switch on";
    const bool forwarded = std::string(c.outcome) != "error: resource not allowed";
    EXPECT_EQ(talk.calls.snapshot().size(), forwarded ? 1u : 0u);
    EXPECT_EQ(log.snapshot().size(), forwarded ? 0u : 1u);
    if (!forwarded) {
      EXPECT_EQ(log.snapshot()[0], "Talk plugin: missing permission to access video resource, skip initialization");
    }
    // What it allowed decides what check_handler switches on.
    talk.outcome(talk.call("check_handler", R"("video")"));
    EXPECT_EQ(talk.side.socket_enabled("video"), c.enabled);
    EXPECT_EQ(asked, std::string(c.value).find("\"1\"") != std::string::npos ? 1 : 0);
  }
}

TEST(media_dispatch, a_name_without_the_handler_ending_is_refused) {
  dispatch_side talk;
  vexa_testing::log_catcher log({"Talk plugin: unknown"});
  const auto reply = talk.side.root().call("talk.foo", json("{}"), false);
  // The node takes only the three names; the proxy refuses the others when
  // asked directly.
  EXPECT_NE(dispatch_side::outcome(reply).rfind("error: ", 0), std::string::npos);
  talk_session::not_running_proxy& proxy = *new talk_session::not_running_proxy(talk.side.program(), "x.talk.");
  const vexa::refc_obj<talk_session::not_running_proxy> keep(&proxy);
  try {
    proxy.handle_callback_ex("foo", json("{}"));
    ADD_FAILURE() << "foo was taken";
  } catch (const vexa::exception& e) {
    EXPECT_EQ(e.description(), ":Error in 'handle_callback_ex'");
  }
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"Talk plugin: unknown request: foo"});
}

}  // namespace
