#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "recording/counters.h"
#include "recording_sides.h"
#include "testing/manual_clock.h"

namespace {

using recording_testing::feed;
using recording_testing::has_line;
using recording_testing::rec_data;
using recording_testing::read_when;
using recording_testing::text_at;
using two_sides::eventually;
using two_sides::text;

class RecordingSession : public recording_testing::recording_sides {};

INSTANTIATE_TEST_SUITE_P(Recorders, RecordingSession, ::testing::Bool(), recording_testing::recorder_name);

TEST_P(RecordingSession, SelectingAFolderRecordsAndTellsThePluginsTheUserAndThePeer) {
  vexa_testing::log_catcher log({"session recording: "});
  add();
  ASSERT_TRUE(sides_.connect("recording"));
  feed(desk(), rec_data("before", "vnc", "desk", "0"));
  const std::string path = select(desk(), folder_.path());
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.rfind(folder_.path() + "/", 0), 0u) << path;
  EXPECT_TRUE(vexa::file_exists(path));
  EXPECT_EQ(text_at(desk().node("recording"), "destination_first"), path);
  EXPECT_EQ(desk().root().settings_get_string("recording.destination"), folder_.path());

  const std::vector<std::string> inits = probe_->calls();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].rfind(path + " ", 0), 0u) << inits[0];
  const std::vector<std::string> chat = desk().chat();
  EXPECT_TRUE(has_line(chat, "text=started recording."));
  EXPECT_TRUE(has_line(chat, "%1=" + path + " header=simple send=false text=[output=html] recording to file:"));
  EXPECT_TRUE(eventually([&] { return has_line(log.snapshot(), "remote toggled: true"); }));

  feed(desk(), rec_data("after", "vnc", "desk", "0"));
  feed(desk(), rec_data("audit line", "audit", "desk"));
  // The recorder's file is complete once the session let it go.
  desk().end_plugins();
  const quor_recording::recording_contents contents = read_when(path, 2);
  // Selecting a folder discards what waited before: a user's file begins
  // when the user chose it.
  ASSERT_EQ(contents.data.size(), 2u);
  EXPECT_EQ(contents.data[0].payload, "after");
  EXPECT_EQ(contents.stream_of(contents.data[1])->kind, "audit");
}

TEST_P(RecordingSession, StopNeedsTheSettingToBeTrue) {
  struct Case {
    const char* allow_stop;  // null: the shipped default
    bool stops;
  };
  const Case cases[] = {{"true", true}, {"false", false}, {"yes", false}, {nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow_stop ? c.allow_stop : "(missing)");
    vexa_testing::log_catcher log({"recording: ", "session recording: "});
    two_sides::pair sides;
    sides.add("recording", quor_recording::create_session);
    if (c.allow_stop) {
      ASSERT_TRUE(sides.desk.set_setting("recording.allow_stop", text(c.allow_stop)));
    }
    ASSERT_TRUE(sides.connect("recording"));
    const plugin_abi::state_ref node = sides.desk.node("recording");
    ASSERT_EQ(recording_testing::outcome_of(node.call("destination.select", text(folder_.path()))), "null");
    const std::string path = text_at(node, "destination");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(recording_testing::outcome_of(node.call("stop", {})), "null");
    EXPECT_EQ(text_at(node, "destination").empty(), c.stops);
    EXPECT_EQ(has_line(sides.desk.chat(), "text=stopped recording."), c.stops);
    EXPECT_EQ(has_line(log.snapshot(), "recording: not allowed to stop recording"), !c.stops);
    if (c.stops) {
      EXPECT_TRUE(eventually([&] { return has_line(log.snapshot(), "remote toggled: false"); }));
    }
    // The first file of the session stays the one to offer at its end.
    EXPECT_EQ(text_at(node, "destination_first"), path);
  }
}

TEST_P(RecordingSession, AStopAndANewFolderGiveAFileThatDefinesItsStreams) {
  add();
  setting(desk(), "recording.allow_stop", "true");
  ASSERT_TRUE(sides_.connect("recording"));
  const std::string first = select(desk(), folder_.path());
  feed(desk(), rec_data("one", "vnc", "desk", "0"));
  EXPECT_EQ(run(desk(), "stop"), "null");
  EXPECT_EQ(read_when(first, 1).data.at(0).payload, "one");
  feed(desk(), rec_data("between", "vnc", "desk", "0"));

  const std::string second = select(desk(), folder_.path());
  ASSERT_NE(second, first);
  feed(desk(), rec_data("two", "vnc", "desk", "0"));
  desk().end_plugins();
  const quor_recording::recording_contents contents = read_when(second, 1);
  ASSERT_FALSE(contents.data.empty());
  const quor_recording::recording_stream* stream = contents.stream_of(contents.data.back());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->kind, "vnc");
  EXPECT_EQ(contents.data.back().payload, "two");
  EXPECT_EQ(text_at(desk().node("recording"), "destination_first"), first);
  EXPECT_EQ(probe_->calls().size(), 2u);
}

TEST_P(RecordingSession, ARecreatedSessionAppendsToItsFile) {
  add();
  const std::string path = select(desk(), folder_.path());
  feed(desk(), rec_data("first", "vnc", "desk", "0"));
  feed(desk(), rec_data("first audit", "audit", "desk"));
  desk().end_plugins();
  const plugin_abi::state_ref node = desk().node("recording");
  EXPECT_EQ(node.get("released").to_javascript(), "1");
  EXPECT_NE(node.get("begin_timestamp").to_javascript(), "null");

  // The settings would start a new recording; a resumed one does not.
  setting(desk(), "recording.start_recording", "true");
  vexa_testing::log_catcher log({"session recording: "});
  desk().add("recording", quor_recording::create_session);
  EXPECT_EQ(node.get("released").to_javascript(), "0");
  desk().plugin("recording").session_started();
  EXPECT_TRUE(has_line(log.snapshot(), "resume recording"));
  feed(desk(), rec_data("second", "vnc", "desk", "0"));
  feed(desk(), rec_data("second audit", "audit", "desk"));
  desk().plugin("recording").release_session();
  const quor_recording::recording_contents contents = read_when(path, 4);

  ASSERT_EQ(contents.data.size(), 4u);
  EXPECT_EQ(contents.data[2].payload, "second");
  // The streams go on under numbers of their own, after the earlier ones,
  // and on the same time base.
  for (const size_t earlier : {size_t{0}, size_t{1}}) {
    const quor_recording::recording_data& before = contents.data[earlier];
    const quor_recording::recording_data& after = contents.data[earlier + 2];
    ASSERT_NE(contents.stream_of(after), nullptr);
    EXPECT_EQ(contents.stream_of(after)->kind, contents.stream_of(before)->kind);
    EXPECT_EQ(contents.stream_of(after)->source, contents.stream_of(before)->source);
    EXPECT_GT(after.stream, contents.data[1].stream);
  }
  EXPECT_GE(contents.data[2].time, contents.data[1].time);
  EXPECT_EQ(text_at(node, "destination"), path);
  EXPECT_EQ(probe_->calls().size(), 1u);
  EXPECT_FALSE(has_line(log.snapshot(), "failed to resume"));
}

TEST_P(RecordingSession, ADeletedFileGivesAFreshSession) {
  add();
  const std::string path = select(desk(), folder_.path());
  desk().end_plugins();
  vexa::delete_file(path);

  vexa_testing::log_catcher log({"session recording: "});
  desk().add("recording", quor_recording::create_session);
  desk().plugin("recording").session_started();
  EXPECT_TRUE(has_line(log.snapshot(),
                       "failed to resume recording: recording resume file does not exist"));
  const std::string fresh = select(desk(), folder_.path());
  feed(desk(), rec_data("new", "vnc", "desk", "0"));
  desk().plugin("recording").release_session();
  EXPECT_EQ(read_when(fresh, 1).data.at(0).payload, "new");
}

TEST_P(RecordingSession, AFailingWriteEndsTheRecording) {
  add();
  // A file that takes no bytes: "/dev/full" as the file a reconnect left.
  const plugin_abi::state_ref node = desk().node("recording");
  desk().end_plugins();
  node.set_string("destination", "/dev/full");
  desk().add("recording", quor_recording::create_session);
  desk().plugin("recording").session_started();
  for (int i = 0; i < 64; ++i) feed(desk(), rec_data(std::string(4096, 'x'), "vnc", "desk", "0"));
  EXPECT_TRUE(eventually([&] { return has_line(desk().chat(), "text=stopped recording."); }));
  EXPECT_TRUE(text_at(node, "destination").empty());
  desk().plugin("recording").release_session();
}

TEST_P(RecordingSession, AFolderThatCannotHoldFilesStartsNothing) {
  vexa_testing::log_catcher log({"recording: "});
  add();
  const std::string blocked = folder_.file("not_a_folder");
  vexa::put_file(blocked, "");
  EXPECT_EQ(select(desk(), blocked + "/inside"), "");
  EXPECT_TRUE(has_line(log.snapshot(), "recording: opened file: false"));
  EXPECT_TRUE(probe_->calls().empty());
  EXPECT_FALSE(has_line(desk().chat(), "started recording."));
}

TEST_P(RecordingSession, TheHostsVersionsAreThoseOfThisPlugin) {
  add();
  plugin_abi::session_plugin_ifc& session = desk().plugin("recording");
  EXPECT_EQ(session.plugin_version(), 10);
  for (const int32_t version : {1, 10}) EXPECT_TRUE(session.remote_version(version)) << version;
  for (const int32_t version : {0, 2, 9, 11}) EXPECT_FALSE(session.remote_version(version)) << version;
}

TEST_P(RecordingSession, EveryObjectEndsWithTheSession) {
  using quor_recording::g_recording_options_count;
  using quor_recording::g_recording_remote_host_notify_count;
  using quor_recording::g_recording_session_count;
  using quor_recording::g_recording_socket_count;
  {
    two_sides::pair sides;
    sides.add("recording", quor_recording::create_session);
    ASSERT_TRUE(sides.desk.set_setting("recording.file_template", text("rec")));
    for (two_sides::side* side : {&sides.desk, &sides.client}) side->plugin("recording").session_started();
    ASSERT_TRUE(sides.connect("recording"));
    EXPECT_EQ(g_recording_session_count.load(), 2);
    EXPECT_EQ(g_recording_socket_count.load(), 2);
    EXPECT_EQ(g_recording_options_count.load(), 2);
    EXPECT_EQ(g_recording_remote_host_notify_count.load(), 2);
    EXPECT_EQ(recording_testing::outcome_of(
                  sides.desk.node("recording").call("destination.select", text(folder_.path()))),
              "null");
    feed(sides.desk, rec_data("data", "vnc", "desk", "0"));
  }
  EXPECT_TRUE(eventually([] {
    return g_recording_session_count.load() == 0 && g_recording_socket_count.load() == 0 &&
           g_recording_options_count.load() == 0 && g_recording_remote_host_notify_count.load() == 0;
  }));
}

// The automatic start at the session's start, on a clock of the test's.
class AutomaticStart : public recording_testing::recording_sides {
protected:
  // The desk's session started with start_recording as the value from
  // origin (none when value is null), and the peer's host name known or not.
  void start(const char* value, plugin_abi::settings_origin origin, bool host_known) {
    if (value) {
      ASSERT_TRUE(desk().root().settings_set("recording.start_recording", text(value), origin));
    }
    setting(desk(), "recording.destination", folder_.path());
    add();
    if (host_known) desk().node("sysinfo").set_string("simple.host", "peer-host");
    desk().plugin("recording").session_started();
  }
  ~AutomaticStart() override {
    desk().root().settings_erase("recording.start_recording", plugin_abi::settings_origin::Binary);
  }

  vexa_testing::manual_clock clock_;
};

INSTANTIATE_TEST_SUITE_P(Recorders, AutomaticStart, ::testing::Bool(), recording_testing::recorder_name);

TEST_P(AutomaticStart, StartsByOriginAndSilentlyOnlyForSilent) {
  struct Case {
    const char* value;
    plugin_abi::settings_origin origin;
    bool starts;
    bool silent;
  };
  using origin = plugin_abi::settings_origin;
  const Case cases[] = {
      {"true", origin::Binary, false, false},         {nullptr, origin::RunningSession, false, false},
      {"", origin::RunningSession, false, false},     {"true", origin::GridSession, true, false},
      {"true", origin::RunningSession, true, false},  {"silent", origin::ConfigurationIni, true, true},
      {"silent", origin::RegistryCurrentUser, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "(none)") + " from " + std::to_string(static_cast<int>(c.origin)));
    two_sides::pair sides;
    if (c.value) {
      ASSERT_TRUE(sides.desk.root().settings_set("recording.start_recording", text(c.value), c.origin));
    }
    ASSERT_TRUE(sides.desk.set_setting("recording.destination", text(folder_.path())));
    sides.desk.add("recording", quor_recording::create_session);
    feed(sides.desk, rec_data("cached", "vnc", "desk", "0"));
    sides.desk.node("sysinfo").set_string("simple.host", "peer-host");
    sides.desk.plugin("recording").session_started();
    const plugin_abi::state_ref node = sides.desk.node("recording");
    if (c.starts) {
      ASSERT_TRUE(eventually([&] { return !text_at(node, "destination").empty(); }));
      EXPECT_EQ(text_at(node, "destination_first").empty(), c.silent);
      // The automatic start keeps what waited in the cache.
      const std::string path = text_at(node, "destination");
      sides.desk.end_plugins();
      EXPECT_EQ(read_when(path, 1).data.at(0).payload, "cached");
    } else {
      EXPECT_EQ(recording_testing::outcome_of(node.call("destination.select", text(""))), "null");
      EXPECT_EQ(text_at(node, "destination"), "");
    }
    sides.desk.root().settings_erase("recording.start_recording", plugin_abi::settings_origin::Binary);
  }
}

TEST_P(AutomaticStart, WaitsFiveSecondsForThePeersHostName) {
  vexa_testing::log_catcher log({"recording: "});
  start("true", plugin_abi::settings_origin::RunningSession, false);
  clock_.advance(4999);
  flush(desk());
  EXPECT_EQ(destination(desk()), "");
  clock_.advance(1);
  ASSERT_TRUE(eventually([&] { return !destination(desk()).empty(); }));
  EXPECT_TRUE(has_line(log.snapshot(), "recording: don't have info about remote host"));
  EXPECT_TRUE(has_line(log.snapshot(), "recording: start recording: true"));
}

TEST_P(AutomaticStart, AKnownHostStartsAtOnce) {
  vexa_testing::log_catcher log({"recording: ", "remote_host notify: "});
  start("true", plugin_abi::settings_origin::RunningSession, true);
  ASSERT_TRUE(eventually([&] { return !destination(desk()).empty(); }));
  EXPECT_TRUE(has_line(log.snapshot(), "remote_host notify: remote host changed: peer-host"));
  EXPECT_FALSE(has_line(log.snapshot(), "don't have info about remote host"));
}

TEST_P(AutomaticStart, ASessionThatEndsFirstStartsNothing) {
  vexa_testing::log_catcher log({"recording: ", "session recording: "});
  start("true", plugin_abi::settings_origin::RunningSession, false);
  desk().end_plugins();
  const plugin_abi::state_ref node = desk().node("recording");
  EXPECT_EQ(node.get("released").to_javascript(), "1");
  clock_.advance(5000);
  // The stop ends the wait at once, and the session, whichever recorder it
  // uses, sees that it stopped: it neither reads the start setting nor
  // opens a file.
  // The current recorder's session runs the stop's last job after the
  // wait's; the legacy one's stop is done at once, so the wait's end shows.
  ASSERT_TRUE(eventually([&] { return has_line(log.snapshot(), "session recording: release done"); }));
  if (!GetParam()) {
    ASSERT_TRUE(eventually([&] { return has_line(log.snapshot(), "recording: don't have info about remote host"); }));
  }
  EXPECT_FALSE(has_line(log.snapshot(), "start recording: true"));
  EXPECT_EQ(destination(desk()), "");
}

}  // namespace
