#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "talk/talk_manager.h"
#include "talk_fakes.h"
#include "testing/log_catcher.h"
#include "two_sides.h"

// The talk manager: media sockets register and leave under their session's
// key while handler calls wait for them.

namespace {

using talk_fakes::on_queue;
using talk_fakes::recording_sink;

// The readiness of a record as a word: "pending", "true", "false" or the
// error's text.
std::string readiness(const vexa::refc_obj<talk_manager::data>& record) {
  switch (record->ready.status()) {
    case vexa::fut_pending:
      return "pending";
    case vexa::fut_set:
      return record->ready.get() ? "true" : "false";
    default:
      return record->ready.exception()->description();
  }
}

TEST(talk_manager, registrations_waits_and_releases_of_a_session) {
  talk_fakes::manager();
  recording_sink::log calls;
  const vexa_abi::refc_obj<talk::sink> a(new recording_sink(calls));
  const vexa_abi::refc_obj<talk::sink> b(new recording_sink(calls));
  const std::map<std::string, vexa_abi::refc_obj<talk::sink>> sinks{{"A", a}, {"B", b}};
  struct Case {
    const char* name;
    // "add X", "remove X" (through talk::manage), "wait" (a handler call's
    // lookup), "release" (the session's release).
    std::vector<std::string> steps;
    const char* sink;       // what the record holds at the end: "A", "B", "" (none), "gone" (no record)
    const char* readiness;  // of the record the first step made or found
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"an add completes the readiness", {"add A"}, "A", "true", {}},
      {"a second add replaces the sink and says so", {"add A", "add B"}, "B", "true", {"socket already set: KEY"}},
      {"a remove with another sink keeps the registration", {"add A", "remove B"}, "A", "true",
       {"invalid socket: KEY"}},
      {"a remove with the registered sink erases the record", {"add A", "remove A"}, "gone", "true", {}},
      {"a remove of unknown key does nothing", {"remove A"}, "gone", "", {}},
      {"a media remove leaves a waiting call's record", {"wait", "remove A"}, "", "pending", {"invalid socket: KEY"}},
      {"the session's release fails a waiting call", {"wait", "release"}, "gone", ":Error in 'erase'", {}},
      {"an add after the release makes a fresh record", {"wait", "release", "add B"}, "B", ":Error in 'erase'", {}},
      {"an add serves a call that waits", {"wait", "add A"}, "A", "true", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    two_sides::side side(false);
    const std::string key = side.path() + ".talk.audio_handler";
    vexa_testing::log_catcher log({"talk::manage: "});
    vexa::refc_obj<talk_manager::data> first;
    for (const std::string& step : c.steps) {
      if (step == "wait") {
        const auto [record, existed] = on_queue([&] { return talk_fakes::manager()->find_or_create(key); });
        EXPECT_FALSE(existed);
        if (!first) first = record;
      } else if (step == "release") {
        on_queue([&] {
          talk_fakes::manager()->release_session(side.path() + ".talk.");
          return 0;
        });
      } else {
        const bool add = step.rfind("add ", 0) == 0;
        talk::manage(&side.program(), "audio_handler", sinks.at(step.substr(step.find(' ') + 1)), add);
        talk_fakes::settle_queue();
      }
      if (!first) first = on_queue([&] { return talk_fakes::manager()->find(key); });
    }
    const auto record = on_queue([&] { return talk_fakes::manager()->find(key); });
    if (std::string(c.sink) == "gone") {
      EXPECT_FALSE(record);
    } else {
      ASSERT_TRUE(record);
      const std::string held = !record->sink ? "" : record->sink.raw() == a.raw() ? "A" : "B";
      EXPECT_EQ(held, c.sink);
    }
    EXPECT_EQ(first ? readiness(first) : "", c.readiness);
    std::vector<std::string> expected;
    for (const std::string& line : c.log) expected.push_back("talk::manage: " + line.substr(0, line.size() - 3) + key);
    EXPECT_EQ(log.snapshot(), expected);
    on_queue([&] {
      talk_fakes::manager()->release_session(side.path() + ".talk.");
      return 0;
    });
  }
  EXPECT_TRUE(calls.snapshot().empty()) << "registering hands nothing to a sink";
}

TEST(talk_manager, a_release_spares_a_session_whose_path_merely_starts_the_same) {
  recording_sink::log calls;
  const vexa_abi::refc_obj<talk::sink> sink(new recording_sink(calls));
  const std::vector<std::string> keys{"s1.talk.audio_handler", "s1.talk.video_handler", "s10.talk.audio_handler",
                                      "s1.talkative.audio_handler"};
  on_queue([&] {
    for (const std::string& key : keys) talk_fakes::manager()->manage_(key, sink, true);
    talk_fakes::manager()->release_session("s1.talk.");
    return 0;
  });
  std::vector<std::string> left;
  on_queue([&] {
    for (const std::string& key : keys) {
      if (talk_fakes::manager()->find(key)) left.push_back(key);
    }
    talk_fakes::manager()->release_session("s10.talk.");
    talk_fakes::manager()->release_session("s1.talkative.");
    return 0;
  });
  EXPECT_EQ(left, (std::vector<std::string>{"s10.talk.audio_handler", "s1.talkative.audio_handler"}));
}

TEST(talk_manager, a_registration_without_a_session_is_logged_and_changes_nothing) {
  recording_sink::log calls;
  const vexa_abi::refc_obj<talk::sink> sink(new recording_sink(calls));
  vexa_testing::log_catcher log({"talk::manage: "});
  talk_fakes::manager();
  talk::manage(nullptr, "video_handler", sink, true);
  talk_fakes::settle_queue();
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"talk::manage: null session !! on: video_handler"});
}

}  // namespace
