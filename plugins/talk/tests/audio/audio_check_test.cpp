/*
 * Sends actions to the audio test on the system's queue, waits for each answer and then looks at
 * the outcome, mostly from the system's worker. One test object serves all the cases, so a case
 * that takes the capture device gives it back before it ends. Sound comes from a virtual device,
 * and the recording case moves it on itself.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/tasks/task.h"
#include "talk/audio_test.h"
#include "talk/plugin_info.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "log_lines.h"
#include "two_sides.h"
#include "virtual_audio.h"

// The settings pages' audio test: its capture users, a recording heard
// back, the recording's cap, the microphone volume and the refusals.

namespace {

const char* const k_device_selection = "2022-03-28 QUORLUMVAR-5990 fix selecting the audio device from the settings";

// Made at the first call, which comes after SetUpTestSuite has put the schema and the virtual
// audio in place.
talk::talk_plugin_audio_test& test() {
  static const vexa::refc_obj<talk::talk_plugin_audio_test> made = talk::talk_plugin_audio_test::instance();
  return *made;
}

// Blocks until the handler has run; the result is whether it accepted the action.
bool run(const std::map<std::string, std::string>& args) {
  const auto done = vexa::start_call(test().system->queue(), [args] { return test().handle_test(args); });
  done.sync();
  return done.get();
}

// Blocks until the work is done, so a lambda may capture locals by reference. The result is passed
// back, which is why work with nothing to tell returns 0.
template <class F>
auto on_worker(F work) {
  const auto done = vexa::start_call(test().system->worker(), work);
  done.sync();
  return done.get();
}

bool capturing() {
  return on_worker([] { return static_cast<bool>(test().system->capture_device()); });
}

class talk_audio_check : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    two_sides::add_schema("talk", &talk::plugin_info);
    talk_fakes::audio();
  }
};

TEST_F(talk_audio_check, capture_users_keep_the_test_capture_until_the_last_and_never_go_below_zero) {
  for (const bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "5990 on" : "5990 off");
    const vexa_testing::flag_switch flag(k_device_selection, fix);
    // A new catcher each round, so the second round is not judged by lines of the first.
    vexa_testing::log_catcher logs;
    EXPECT_TRUE(run({{"action", "test_capture_device"}, {"value", "1"}}));
    EXPECT_TRUE(run({{"action", "test_capture_device"}, {"value", "1"}}));
    EXPECT_TRUE(capturing());
    EXPECT_TRUE(test().system->test_level);
    EXPECT_TRUE(run({{"action", "test_capture_device"}, {"value", "0"}}));
    EXPECT_TRUE(capturing()) << "one user is left";
    EXPECT_TRUE(run({{"action", "test_capture_device"}, {"value", "0"}}));
    EXPECT_FALSE(capturing());
    EXPECT_FALSE(test().system->test_level);
    // The users went 1, 2, 1, 0; this release has none left to take away. It is still accepted,
    // and the switch decides only whether the error is logged.
    EXPECT_TRUE(run({{"action", "test_capture_device"}, {"value", "0"}}));
    EXPECT_EQ(test().capture_users(), 0);
    EXPECT_EQ(talk_fakes::logged(logs, "error: ref count below zero"), fix);
  }
}

TEST_F(talk_audio_check, a_recording_is_heard_back_frame_by_frame_and_ends_with_a_concealed_frame) {
  ASSERT_TRUE(run({{"action", "test_capture_device"}, {"value", "1"}}));
  ASSERT_TRUE(run({{"action", "test_recording"}, {"value", "1"}}));
  // 150 frames are three seconds: more than one packet may decode to.
  ASSERT_TRUE(vexa_testing::eventually([] {
    talk_fakes::audio().run_period();
    // The bound allows 40 bytes a frame: 150 * 40 = 6000.
    return on_worker([] { return test().recorded_bytes(); }) > 150 * 40;
  }));
  ASSERT_TRUE(run({{"action", "test_recording"}, {"value", "0"}}));
  // Both values are read in one task, so they describe the same moment.
  const auto played = on_worker([] { return std::make_pair(test().voip_playback->started(), test().voip_playback->sequence()); });
  EXPECT_TRUE(played.first);
  EXPECT_GT(played.second, 150) << "every recorded frame and the concealed one";
  run({{"action", "test_capture_device"}, {"value", "0"}});
}

TEST_F(talk_audio_check, a_recording_stops_at_its_cap) {
  ASSERT_TRUE(run({{"action", "test_recording"}, {"value", "1"}}));
  // An empty task as a barrier: work already waiting on the worker gets its turn before the frames
  // are fed in.
  on_worker([] { return 0; });
  vexa_testing::log_catcher logs;
  const netbuf frame = netbuf::from_string(std::string(64 * 1024, 'f'));
  on_worker([&] {
    // 40 frames of 64 KiB are offered and 32 are kept, which makes 2097152 bytes. The recording
    // ends by itself at the cap, so this case sends no stop.
    for (int i = 0; i < 40; ++i) test().on_captured_frame(frame, true);
    return 0;
  });
  EXPECT_FALSE(test().recording());
  EXPECT_EQ(on_worker([] { return test().recorded_bytes(); }), size_t{32 * 64 * 1024});
  EXPECT_TRUE(talk_fakes::logged(logs, "test recording stopped at its size limit"));
}

TEST_F(talk_audio_check, the_microphone_volume_is_clamped_to_a_percentage) {
  ASSERT_TRUE(run({{"action", "test_capture_device"}, {"value", "1"}}));
  struct Case {
    const char* value;
    int32_t volume;
  };
  // Text that is not a number counts as 0 and, like the values out of range, is accepted rather
  // than refused.
  const Case cases[] = {{"40", 40}, {"150", 100}, {"-5", 0}, {"loud", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_TRUE(run({{"action", "value_changed_by_handle"}, {"value", c.value}}));
    EXPECT_EQ(on_worker([] { return test().system->capture_device()->volume(); }), c.volume);
  }
  run({{"action", "test_capture_device"}, {"value", "0"}});
}

TEST_F(talk_audio_check, an_action_without_a_value_or_unknown_is_refused) {
  vexa_testing::log_catcher logs;
  EXPECT_FALSE(run({{"action", "test_recording"}}));
  EXPECT_TRUE(talk_fakes::logged(logs, "need to provide value parameter for test_recording"));
  EXPECT_FALSE(run({{"action", "update_playback_device"}, {"value", "1"}})) << "with a value it is no action";
  EXPECT_FALSE(run({{"action", "foo"}, {"value", "1"}}));
  const auto sounds = two_sides::host_root().call("talk.sounds", two_sides::text("x"), false);
  sounds.sync();
  EXPECT_EQ(sounds.get().to_javascript(), "0");
}

}  // namespace
