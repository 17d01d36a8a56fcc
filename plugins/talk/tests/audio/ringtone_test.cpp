#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "talk/audio_system.h"
#include "talk/plugin_info.h"
#include "talk/settings.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "log_lines.h"
#include "virtual_audio.h"
#include "wav_file.h"

// The ring and call tones on the manual clock: a stop takes effect 300 ms
// after it was asked for, a second start while playing changes nothing, the
// audio test's tone plays one second, a start gives up on a device that
// does not open within 10000 ms, and each requester withdraws only its own
// request.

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

// Returns once the timed tasks due by now have handed their work to the
// queue, the scheduler taking them in time order, and the queue has run it
// and what it posted in turn.
void due_tasks_done() {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  vexa::schedule_task_executor(vexa::relative_time(), vexa::stt_absolute, system().queue(),
                               vexa::runnable_of([ran] { ran->set_value(); }));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  state();
}

// The program's playback device, stored where the plug-in stores its first
// device.
void choose_playback(const std::string& id) {
  const plugin_abi::state_ref root = two_sides::host_root();
  root.settings_init();
  ASSERT_TRUE(root.settings_set("talk.audio_playbacks", two_sides::text(id), plugin_abi::settings_origin::Binary));
}

class talk_ringtone : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    two_sides::add_schema("talk", &talk::plugin_info);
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

TEST_F(talk_ringtone, a_start_gives_up_on_a_device_that_does_not_open_within_10000_ms) {
  auto& audio = talk_fakes::audio();
  audio.host->add_device(talk_fakes::virtual_device("refusing", audio_host::direction::playback));
  ASSERT_TRUE(vexa_testing::eventually([] { return talk::settings::instance()->audio_device_count(1) == 2; }));
  audio.host->fail_at(audio_host::unit_step::start);
  choose_playback("refusing");
  vexa_testing::log_catcher logs;
  system().start_ringtone(&requester, false, false);
  ASSERT_TRUE(vexa_testing::eventually([] { return state().buffer; }));
  // The old device went for the refusing one, whose open failed and left
  // nothing open: the mixer's switch posts the open, so two rounds of its
  // executor see both through.
  for (int round = 0; round < 2; ++round) vexa::start_call(system().mixer()->executor(), [] { return 0; }).sync();
  EXPECT_EQ(audio.host->live_units(), 0);
  EXPECT_TRUE(talk_fakes::logged(logs, "playback device is set to Device refusing"));

  clock.advance(9999);
  due_tasks_done();
  EXPECT_EQ(talk_fakes::count_logged(logs, "start ringtone timer:"), 0u) << "still waiting for the device";
  clock.advance(1);
  ASSERT_TRUE(vexa_testing::eventually([&] { return talk_fakes::logged(logs, "/18446744073709551615"); }));
  EXPECT_FALSE(state().playing);
  EXPECT_EQ(state().timer, -1);

  // The device opening after the give-up starts nothing.
  audio.host->fail_at(std::nullopt);
  system().mixer()->set_playback_device(talk::settings::instance()->get_preferred_audio_playback_device());
  ASSERT_TRUE(vexa_testing::eventually([] { return system().device_formats().count("refusing") == 1; }));
  ASSERT_TRUE(vexa_testing::eventually([&] { return talk_fakes::logged(logs, "Audio playback device opened: refusing"); }));
  state();
  EXPECT_FALSE(state().playing);
  EXPECT_EQ(talk_fakes::count_logged(logs, "trying to play ringtone"), 0u);

  // The speaker back for the other tests.
  choose_playback("speaker");
  vexa::start_call(system().worker(), [] { return system().select_playback_device(); }).sync();
  EXPECT_TRUE(vexa_testing::eventually([&] { return audio.host->running_units("speaker") == 1; }));
  audio.host->remove_device(audio_host::direction::playback, "refusing");
  EXPECT_TRUE(vexa_testing::eventually([] { return talk::settings::instance()->audio_device_count(1) == 1; }));
}

}  // namespace
