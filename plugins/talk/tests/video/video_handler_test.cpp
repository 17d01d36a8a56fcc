/*
 * Runs a whole video handler inside a test rig and watches what leaves it: talk node values,
 * calls, packets for recording, messages to the peer and log lines. Work started on the handler is
 * given time to finish with settle() before the results are read.
 */
#include "talk/video_handler.h"

#include <gtest/gtest.h>

#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "talk/video_settings.h"
#include "log_lines.h"
#include "video_rig.h"

namespace {

TEST(VideoHandler, StartsWithTheCameraOffAndTheFormatsOffered) {
  video_rig::side desk;
  EXPECT_EQ(desk.talk_text("video.camera.active"), "0");
  // The settings know the built-in rows as the "Video quality" choice, so
  // that a choice among them is stored.
  talk::video_settings::instance()->set_preferred_video_codec("2", &desk.program());
  EXPECT_EQ(talk::video_settings::instance()->video_codecs(&desk.program()), "2");
}

// The test program has no translator, so the text stays as the source has it.
TEST(VideoHandler, MessagesGoToTheTalkNodeWithAnOkButton) {
  video_rig::side desk;
  desk.handler().show_message("[]Camera device is not present");
  ASSERT_TRUE(desk.calls().wait_for(R"(message {"buttons":"ok","message":"[]Camera device is not present"})"))
      << ::testing::PrintToString(desk.calls().calls());
}

// No stream has been described to this handler yet, so there are no options to repeat and the
// recorder must receive nothing.
TEST(VideoHandler, RecordingOptionsAreResentOnlyOnceAStreamIsDescribed) {
  video_rig::side desk;
  desk.handler().resend_recording_options();
  desk.settle();
  EXPECT_TRUE(desk.recorded().packets().empty());
}

TEST(VideoHandler, RequestingAStreamAsksThePeerToPlayThePreferredFormat) {
  video_rig::side desk;
  desk.handler().request_stream();
  desk.settle();
  EXPECT_EQ(desk.sent_names(), (std::vector<std::string>{"set_playback_codec", "player_start"}));
}

TEST(VideoHandler, CamerasPresentAtStartAreListedOnlyWithTheEnumerationFix) {
  // The camera list is reached through get() and outlives each side, so the camera is plugged in
  // before any handler starts and unplugged at the end to keep it from other tests.
  video_rig::cameras::get().plug("cam-start", "Present at start");
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed);
    // The switch must be in place before the side is built and started, and it lasts for one pass
    // of the loop.
    vexa_testing::flag_switch enumerate("2020-08-12 LIB-1127 handle device enumeration after initialization", listed);
    vexa_testing::log_catcher lines({"talk plugin - video"});
    video_rig::side desk;
    desk.handler().start("");
    desk.settle();
    EXPECT_EQ(talk_fakes::logged(lines, "enumerate list of capture devices"), listed);
  }
  video_rig::cameras::get().unplug("cam-start");
}

}  // namespace
