#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/tasks/task.h"
#include "talk/audio_system.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "log_lines.h"
#include "virtual_audio.h"
#include "wav_file.h"

// The ring and call tones on the manual clock: a stop takes effect 300 ms
// after it was asked for, a second start while playing changes nothing, the
// audio test's tone plays one second, and each requester withdraws only its
// own request.

namespace {

talk::audio_system& system() { return *talk_fakes::audio().system; }

// The tone's state, read on the queue it belongs to.
struct tone_state {
  bool playing;
  bool buffer;
  int64_t timer;
};
tone_state state() {
  const auto read = vexa::start_call(system().queue(), [] {
    const auto& tone = system().tones();
    return tone_state{tone->playing, static_cast<bool>(tone->buffer), tone->timer};
  });
  read.sync();
  return read.get();
}

bool playing() {
  return vexa_testing::eventually([] {
    const tone_state now = state();
    return now.playing && now.buffer && now.timer != -1;
  });
}

class talk_ringtone : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    talk_fakes::audio();
    // Tones of their own: the format is usable either way, the samples
    // show that the feeder writes them.
    const auto& tone = system().tones();
    vexa::start_call(system().queue(), [tone] {
      tone->tones.call_tone = netbuf::from_string(std::string(3200, 'c'));
      tone->tones.ring_tone = netbuf::from_string(std::string(3200, 'r'));
      return 0;
    }).sync();
  }
  void TearDown() override {
    system().stop_ringtone(&requester);
    state();
    clock.advance(300);
    EXPECT_TRUE(vexa_testing::eventually([] { return !state().playing; }));
  }

  vexa_testing::manual_clock clock;
  const int requester = 0;
};

TEST_F(talk_ringtone, a_stop_within_300_ms_of_the_start_removes_the_tone_300_ms_after_it_was_asked_for) {
  system().start_ringtone(&requester, true, false);
  system().stop_ringtone(&requester);
  ASSERT_TRUE(playing());
  clock.advance(299);
  EXPECT_TRUE(state().playing);
  clock.advance(1);
  EXPECT_TRUE(vexa_testing::eventually([] { return !state().playing && !state().buffer && state().timer == -1; }));
}

TEST_F(talk_ringtone, a_second_start_while_playing_changes_nothing) {
  vexa_testing::log_catcher logs;
  system().start_ringtone(&requester, false, false);
  ASSERT_TRUE(playing());
  const int64_t timer = state().timer;
  system().start_ringtone(&requester, false, false);
  ASSERT_TRUE(vexa_testing::eventually([&] { return talk_fakes::count_logged(logs, "start ringtone timer:") == 2; }));
  state();
  EXPECT_EQ(talk_fakes::count_logged(logs, "trying to play ringtone"), 1u);
  EXPECT_EQ(state().timer, timer) << "the second start leaves the timer alone";
}

TEST_F(talk_ringtone, the_test_tone_plays_one_second) {
  system().start_ringtone(&requester, true, true);
  ASSERT_TRUE(playing());
  clock.advance(999);
  EXPECT_TRUE(state().playing);
  clock.advance(1);
  EXPECT_TRUE(vexa_testing::eventually([] { return !state().playing; }));
}

TEST_F(talk_ringtone, one_requester_stopping_leaves_the_tone_of_another) {
  const int other = 0;
  system().start_ringtone(&requester, false, false);
  system().start_ringtone(&other, false, false);
  ASSERT_TRUE(playing());
  system().stop_ringtone(&requester);
  state();
  clock.advance(300);
  state();
  EXPECT_TRUE(state().playing);
  system().stop_ringtone(&other);
  state();
  clock.advance(300);
  EXPECT_TRUE(vexa_testing::eventually([] { return !state().playing; }));
}

}  // namespace
