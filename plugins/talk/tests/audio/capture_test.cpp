/*
 * Drives one audio system, shared by all the cases, over a virtual sound host. Captures are
 * started and stopped on the system's worker, while the test thread runs the virtual device's
 * periods and watches frame counters that stand in as capture callbacks. Devices open and close on
 * another executor, so the cases poll for the number of running units. Since the system outlives
 * each case, a case removes the callbacks it registered and puts back the flags it changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/tasks/task.h"
#include "talk/audio_engine.h"
#include "talk/audio_system.h"
#include "talk/plugin_info.h"
#include "talk/settings.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "log_lines.h"
#include "two_sides.h"
#include "virtual_audio.h"

// The capture pipeline: one capture device shared by every callback that
// joined it, reopened when the settings name another device, closed with
// the last callback; the mute, and the level for the settings page.

namespace {

using talk_fakes::frame_counter;

talk::audio_system& system() { return *talk_fakes::audio().system; }

// Returns only once work has run, so the lambdas passed here may capture locals by reference. With
// empty work it serves as a barrier behind what was queued on the worker earlier.
void on_worker(std::function<void()> work) {
  vexa::start_call(system().worker(), [work] {
    work();
    return 0;
  }).sync();
}

// Runs the microphone until counter got more frames than it had.
bool hears(frame_counter& counter) {
  // The count is compared with its value at entry, so a counter that already has frames must still
  // get a new one.
  const int before = counter.frames;
  return vexa_testing::eventually([&] {
    talk_fakes::audio().run_period();
    return counter.frames > before;
  });
}

bool units_on(const std::string& device, int count) {
  return vexa_testing::eventually([&] { return talk_fakes::audio().host->running_units(device) == count; });
}

class talk_audio_capture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    two_sides::add_schema("talk", &talk::plugin_info);
    talk_fakes::audio();
  }
  // The reopening case below leaves another device named in the settings; setting both values for
  // each case keeps the cases independent of their order.
  void SetUp() override {
    ASSERT_TRUE(session.set_setting("talk.system_audio_mode", two_sides::text("false")));
    ASSERT_TRUE(session.set_setting("talk.audio_captures", two_sides::text("mic")));
  }

  two_sides::side session{false};
};

TEST_F(talk_audio_capture, two_callbacks_share_one_device_that_closes_with_the_last) {
  const vexa::refc_obj<frame_counter> first(new frame_counter);
  const vexa::refc_obj<frame_counter> second(new frame_counter);
  on_worker([&] { system().start_capture_(&session.program(), first, true); });
  on_worker([&] { system().start_capture_(&session.program(), second, true); });
  // The mixer opens the device on its own executor.
  EXPECT_TRUE(units_on("mic", 1));
  EXPECT_TRUE(hears(*first));
  EXPECT_TRUE(hears(*second));

  vexa_testing::log_catcher logs;
  on_worker([&] { system().start_capture_(&session.program(), first, true); });
  EXPECT_TRUE(talk_fakes::logged(logs, "attempting to add duplicate capture transport"));

  // The refused duplicate did not count: one stop for each callback is enough to close the device
  // below.
  on_worker([&] { system().stop_capture(first); });
  EXPECT_TRUE(hears(*second)) << "the second keeps the device";
  const int first_frames = first->frames;
  on_worker([&] { system().stop_capture(second); });
  EXPECT_TRUE(units_on("mic", 0));
  // Lets the worker finish anything still queued, so a late frame for the removed callback would
  // show in the comparison.
  on_worker([] {});
  EXPECT_EQ(first->frames, first_frames);
}

TEST_F(talk_audio_capture, another_device_in_the_settings_reopens_the_capture_on_it) {
  talk_fakes::audio().host->add_device(talk_fakes::virtual_device("mic2", audio_host::direction::capture, 500));
  const vexa::refc_obj<frame_counter> counter(new frame_counter);
  on_worker([&] { system().start_capture_(&session.program(), counter, true); });
  ASSERT_TRUE(units_on("mic", 1));
  ASSERT_TRUE(session.set_setting("talk.audio_captures", two_sides::text("mic2")));
  // The settings learn of the added device some time later; the capture is started again only once
  // they count both.
  ASSERT_TRUE(vexa_testing::eventually([] { return talk::settings::instance()->audio_device_count(0) == 2; }));
  vexa_testing::log_catcher logs;
  // The callback is already registered, as in the duplicate case above, but now the settings name
  // another device, so the same call moves the capture to mic2. One stop at the end still removes
  // it.
  on_worker([&] { system().start_capture_(&session.program(), counter, true); });
  EXPECT_TRUE(talk_fakes::logged(logs, "opened capture: Device mic2 voip"));
  EXPECT_TRUE(units_on("mic", 0));
  EXPECT_TRUE(units_on("mic2", 1));
  EXPECT_TRUE(hears(*counter));
  on_worker([&] { system().stop_capture(counter); });
}

TEST_F(talk_audio_capture, muted_no_frame_goes_out_while_the_level_is_still_written) {
  const vexa::refc_obj<frame_counter> counter(new frame_counter);
  on_worker([&] { system().start_capture_(&session.program(), counter, true); });
  ASSERT_TRUE(hears(*counter));
  system().muted = true;
  system().test_level = true;
  // A marker value: once the setting no longer reads -5, the pipeline has written a level, which
  // proves that captured sound was processed while muted.
  two_sides::host_root().set_int("talk.capture_power", -5);
  // Frames queued before the mute are delivered here, ahead of the count that must then stand
  // still.
  on_worker([] {});
  const int before = counter->frames;
  ASSERT_TRUE(vexa_testing::eventually([] {
    talk_fakes::audio().run_period();
    return two_sides::host_root().get("talk.capture_power").to_javascript() != "-5";
  }));
  on_worker([] {});
  EXPECT_EQ(counter->frames, before);
  system().muted = false;
  system().test_level = false;
  // The callback was not started again, so frames arriving now show that the mute left it
  // registered.
  EXPECT_TRUE(hears(*counter));
  on_worker([&] { system().stop_capture(counter); });
}

TEST_F(talk_audio_capture, computer_sound_finds_no_device_and_registers_nothing) {
  // An earlier case's capture closes on the mixer's executor, after its
  // stop returned.
  ASSERT_TRUE(units_on("mic", 0));
  const vexa::refc_obj<frame_counter> counter(new frame_counter);
  vexa_testing::log_catcher logs;
  on_worker([&] { system().start_capture_(&session.program(), counter, false); });
  EXPECT_TRUE(talk_fakes::logged(logs, "no capture device info voip:0"));
  // Read once without polling, because the wait at the top already saw the microphone closed.
  EXPECT_EQ(talk_fakes::audio().host->running_units("mic"), 0);
  EXPECT_FALSE(system().capture_device());
}

}  // namespace
