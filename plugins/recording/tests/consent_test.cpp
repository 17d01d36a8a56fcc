#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "recording/peer_messages.h"
#include "recording_sides.h"

namespace {

using recording_testing::consent_stub;
using recording_testing::has_line;
using recording_testing::outcome_of;
using recording_testing::text_at;
using two_sides::eventually;
using two_sides::text;

// The consent requests that went out through end so far.
int requests(two_sides::loopback& end) {
  int count = 0;
  for (const std::string& bytes : end.sent()) {
    count += quor_recording::parse_peer_message(netbuf::from_string(bytes)).what ==
             quor_recording::peer_message::kind::consent_request;
  }
  return count;
}

// Both sides in consent mode, their sessions started and the peers' host
// names known, so that nothing waits for the host name.
class Consent : public recording_testing::recording_sides {
protected:
  void SetUp() override {
    consent_mode(desk());
    consent_mode(client());
    setting(desk(), "recording.destination", folder_.path());
  }
  void start_sessions() {
    add();
    for (two_sides::side* side : {&desk(), &client()}) {
      side->node("sysinfo").set_string("simple.host", "peer-host");
      side->plugin("recording").session_started();
    }
  }
  // The client's consent question answering answer ("none": no handler).
  void answer(const std::string& answer) {
    if (answer != "none") stub_ = recording_testing::make_consent_stub(client().node("recording"), answer);
  }
  void TearDown() override {
    if (stub_) stub_->state_callback_clear();
  }

  vexa::refc_obj<consent_stub> stub_;
};

INSTANTIATE_TEST_SUITE_P(Recorders, Consent, ::testing::Bool(), recording_testing::recorder_name);

TEST_P(Consent, OnlyAnAllowGrants) {
  struct Case {
    const char* answer;
    const char* result;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"action":"allow"})", "1", R"(my consent: returning: {"action":"allow"})"},
      {R"({"action":"deny"})", "0", R"(my consent: returning: {"action":"deny"})"},
      {R"({"action":"Allow"})", "0", R"(my consent: returning: {"action":"Allow"})"},
      {"{}", "0", "my consent: returning: {}"},
      {"error", "0", "my consent: no consent handler: refusing"},
      {"none", "0", "my consent: no consent handler: refusing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    vexa_testing::log_catcher log({"my consent: ", "session recording: "});
    two_sides::pair sides;
    for (two_sides::side* side : {&sides.desk, &sides.client}) {
      ASSERT_TRUE(side->set_setting("customization.ask_for_recording_consent", text("true")));
      side->node("sysinfo").set_string("simple.host", "peer-host");
    }
    sides.add("recording", quor_recording::create_session);
    vexa::refc_obj<consent_stub> stub;
    if (std::string(c.answer) != "none") stub = recording_testing::make_consent_stub(sides.client.node("recording"), c.answer);
    ASSERT_TRUE(sides.connect("recording"));
    EXPECT_EQ(outcome_of(sides.desk.node("recording").call("start", {})), c.result);
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_TRUE(has_line(lines, "session recording: remote requesting consent"));
    EXPECT_TRUE(has_line(lines, c.logged));
    EXPECT_TRUE(has_line(lines, std::string("session recording: remote permission: ") +
                                    (std::string(c.result) == "1" ? "true" : "false")));
    // Consent alone records nothing: the GUI picks the folder next.
    EXPECT_EQ(text_at(sides.desk.node("recording"), "destination"), "");
    if (stub) stub->state_callback_clear();
  }
}

TEST_P(Consent, WithoutConsentModeStartAnswersAtOnce) {
  two_sides::pair sides;
  sides.add("recording", quor_recording::create_session);
  EXPECT_EQ(outcome_of(sides.desk.node("recording").call("start", {})), "1");
  EXPECT_EQ(sides.desk.transport("recording").count(), 0u);
}

TEST_P(Consent, ASecondStartEndsTheFirstAsRefused) {
  answer(R"({"action":"allow"})");
  start_sessions();
  ASSERT_TRUE(sides_.connect("recording"));
  two_sides::loopback& to_client = desk().transport("recording");
  to_client.hold();
  const vexa::fut<quorjson::element> first = call(desk(), "start");
  ASSERT_TRUE(to_client.wait_sent(1));
  const vexa::fut<quorjson::element> second = call(desk(), "start");
  EXPECT_EQ(outcome_of(first), "0");
  to_client.release_held();
  EXPECT_EQ(outcome_of(second), "1");
}

TEST_P(Consent, ARequestWithoutSocketGoesOutOnceTheSocketStarts) {
  vexa_testing::log_catcher log({"recording: "});
  answer(R"({"action":"allow"})");
  start_sessions();
  const vexa::fut<quorjson::element> result = call(desk(), "start");
  ASSERT_TRUE(eventually([&] { return desk().socket_enabled("recording"); }));
  EXPECT_TRUE(has_line(log.snapshot(), "recording: waiting for socket"));
  EXPECT_EQ(result.status(), vexa::fut_pending);
  ASSERT_TRUE(sides_.connect("recording"));
  EXPECT_EQ(outcome_of(result), "1");
  EXPECT_EQ(stub_->asked.load(), 1);
}

TEST_P(Consent, TheStartSettingAsksThePeerAtSocketStartUnlessItSaysToRecord) {
  struct Case {
    const char* start_recording;
    const char* answer;
    bool asked;
    bool records;
    bool silent;
  };
  const Case cases[] = {
      {"true", "none", false, true, false},
      {"silent", "none", false, true, true},
      {"ask", R"({"action":"allow"})", true, true, false},
      {"ask", R"({"action":"deny"})", true, false, false},
      {"ask", "none", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start_recording) + " " + c.answer);
    two_sides::pair sides;
    for (two_sides::side* side : {&sides.desk, &sides.client}) {
      ASSERT_TRUE(side->set_setting("customization.ask_for_recording_consent", text("true")));
      ASSERT_TRUE(side->set_setting("recording.file_template", text("rec")));
      side->node("sysinfo").set_string("simple.host", "peer-host");
    }
    ASSERT_TRUE(sides.desk.set_setting("recording.start_recording", text(c.start_recording)));
    ASSERT_TRUE(sides.desk.set_setting("recording.destination", text(folder_.path())));
    sides.add("recording", quor_recording::create_session);
    vexa::refc_obj<consent_stub> stub;
    if (std::string(c.answer) != "none") stub = recording_testing::make_consent_stub(sides.client.node("recording"), c.answer);
    for (two_sides::side* side : {&sides.desk, &sides.client}) side->plugin("recording").session_started();
    ASSERT_TRUE(sides.connect("recording"));

    const plugin_abi::state_ref node = sides.desk.node("recording");
    const auto answered = [&] {
      return sides.client.transport("recording").wait_for([](const std::string& bytes) {
        return quor_recording::parse_peer_message(netbuf::from_string(bytes)).what ==
               quor_recording::peer_message::kind::consent_answer;
      });
    };
    if (c.records) {
      ASSERT_TRUE(eventually([&] { return !text_at(node, "destination").empty(); }));
      EXPECT_EQ(text_at(node, "destination_first").empty(), c.silent);
    } else {
      ASSERT_TRUE(answered());
      EXPECT_EQ(outcome_of(node.call("destination.select", text(""))), "null");
      EXPECT_EQ(text_at(node, "destination"), "");
    }
    // Only a request reaches the client's question.
    EXPECT_EQ(requests(sides.desk.transport("recording")), c.asked ? 1 : 0);
    if (stub) {
      EXPECT_EQ(stub->asked.load(), c.asked ? 1 : 0);
    }
    if (stub) stub->state_callback_clear();
  }
}

TEST_P(Consent, ForbiddenRecordingEndsAtSocketStart) {
  start_sessions();
  const std::string path = select(desk(), folder_.path());
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(vexa::file_exists(path));
  setting(desk(), "recording.allow_recording", "false");
  ASSERT_TRUE(sides_.connect("recording"));
  EXPECT_TRUE(eventually([&] { return !vexa::file_exists(path); }));
  EXPECT_EQ(desk().root().settings_get_string("recording.destination"), "");
  EXPECT_TRUE(has_line(desk().chat(), "text=[output=html]Session recording has been disabled."));

  // A file opened while forbidden is removed again and changes nothing.
  EXPECT_EQ(select(desk(), folder_.path()), path);
  EXPECT_EQ(vexa::read_dir(folder_.path()).next(), "");
}

TEST_P(Consent, APeerMessageThatCannotBeReadIsDropped) {
  vexa_testing::log_catcher log({"session recording: "});
  start_sessions();
  ASSERT_TRUE(sides_.connect("recording"));
  netbuf truncated;
  vexa_packet<std::string>::push(truncated, "recording");
  vexa_packet<std::string>::push(truncated, "notify");
  netbuf unknown;
  vexa_packet<std::string>::push(unknown, "hello");
  netbuf wrong_type;
  vexa_packet<std::string>::push(wrong_type, "maybe");
  vexa_packet<std::string>::push(wrong_type, "recording");
  vexa_packet<std::string>::push(wrong_type, "notify");
  for (netbuf* message : {&truncated, &unknown, &wrong_type}) {
    desk().transport("recording").send(message->get_ptr());
  }
  netbuf notice = quor_recording::recording_notice_message(true);
  desk().transport("recording").send(notice.get_ptr());
  ASSERT_TRUE(eventually([&] { return has_line(log.snapshot(), "remote toggled: true"); }));
  int dropped = 0;
  for (const std::string& line : log.snapshot()) dropped += line.find("dropped malformed message") != std::string::npos;
  EXPECT_EQ(dropped, 2);
}

}  // namespace
