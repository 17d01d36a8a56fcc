#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_lines.h"
#include "talk/video_codec_table.h"
#include "talk/video_handler.h"
#include "talk/video_settings.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "video_rig.h"

namespace {

constexpr char k_retain_fix[] = "2020-08-05 LIB-1125 fix memory retain counts on active and preferred devices";
constexpr char k_named_cameras[] = "2020-02-06 LIB-1078 use localized description for naming video capture device";
constexpr char k_missing_camera[] = "Camera device is not present";

// Waits (generously bounded) until a "message" box with text was asked
// for; the host's translation may or may not strip the "[]" mark.
bool message_shown(video_rig::side& side, const std::string& text) {
  return video_rig::wait_until([&] {
    for (const std::string& call : side.calls().calls()) {
      if (call.rfind("message ", 0) == 0 && call.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

// A handler that runs, with cameras "Cam A", "Cam B", ... plugged after its
// start (so that it hears of them) under ids of this fixture's own, and
// unplugged again while it still lives. The clock stands still, so the
// camera check of a capture never fires here.
class camera_side {
public:
  explicit camera_side(int cameras) {
    static int serial = 0;
    const std::string suffix = "-" + std::to_string(++serial);
    side_.handler().start("");
    side_.settle();
    for (int i = 0; i < cameras; ++i) {
      const std::string letter(1, static_cast<char>('a' + i));
      ids_.push_back("cam-" + letter + suffix);
      names_.push_back("Cam " + std::string(1, static_cast<char>('A' + i)));
      plug(i);
    }
  }
  ~camera_side() {
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (plugged(static_cast<int>(i))) unplug(static_cast<int>(i));
    }
  }
  camera_side(const camera_side&) = delete;
  camera_side& operator=(const camera_side&) = delete;

  video_rig::side& side() { return side_; }
  talk::video_handler& handler() { return side_.handler(); }
  int count() const { return static_cast<int>(ids_.size()); }
  const std::string& id(int i) const { return ids_[static_cast<size_t>(i)]; }
  const std::string& name(int i) const { return names_[static_cast<size_t>(i)]; }
  // "[Cam A - cam-a-3]", as the log lines name a camera.
  std::string named(int i) const { return "[" + name(i) + " - " + id(i) + "]"; }
  talk::camera_ref camera(int i) { return video_rig::cameras::get().device(id(i)); }

  void plug(int i) {
    video_rig::cameras::get().plug(id(i), name(i));
    side_.settle();
  }
  bool plugged(int i) { return static_cast<bool>(camera(i)); }
  void unplug(int i) {
    video_rig::cameras::get().unplug(id(i));
    side_.settle();
  }
  void prefer(int i) { talk::video_settings::instance()->set_preferred_video_capture_device(id(i), &side_.program()); }
  // The user agreed to video, and the peer asks for the built-in VP8 row.
  void start_encoder() {
    handler().request_stream();
    handler().start_encoder(talk::encoder_start_message{talk::default_video_formats()[0]});
    side_.settle();
  }

private:
  vexa_testing::manual_clock clock_;
  // The cameras go by the names their files give, not by their position.
  vexa_testing::flag_switch named_cameras_{k_named_cameras, true};
  video_rig::side side_;
  std::vector<std::string> ids_;
  std::vector<std::string> names_;
};

TEST(VideoDevices, AddedCamerasAreListedOnceAndOfferedOnlyWhileCapturing) {
  vexa_testing::log_catcher lines({"talk plugin - video"});
  camera_side desk(2);
  // The same camera object reported again stays one entry: a single
  // removal takes it out.
  video_rig::cameras::get().system()->deviceAdded.emit(desk.camera(0));
  desk.side().settle();
  EXPECT_TRUE(talk_fakes::logged(lines, "device " + desk.named(0) + " already added"));
  const talk::camera_ref first = desk.camera(0);
  video_rig::cameras::get().system()->deviceRemoved.emit(first);
  desk.side().settle();
  video_rig::cameras::get().system()->deviceRemoved.emit(first);
  desk.side().settle();
  EXPECT_EQ(talk_fakes::count_logged(lines, "capture device " + desk.named(0) + " does not exist"), 1u);
  video_rig::cameras::get().system()->deviceAdded.emit(first);
  desk.side().settle();

  // Idle, a new camera is only listed; while capturing the GUI hears of it.
  desk.unplug(1);
  desk.side().calls().clear();
  desk.plug(1);
  EXPECT_TRUE(desk.side().calls().calls().empty());
  desk.prefer(0);
  desk.start_encoder();
  ASSERT_TRUE(desk.handler().is_capturing());
  desk.unplug(1);
  desk.plug(1);
  EXPECT_TRUE(desk.side().calls().wait_for(R"(new_video_dev {"dev_id":")" + desk.id(1) + R"(","dev_name":"Cam B"})"))
      << ::testing::PrintToString(desk.side().calls().calls());
}

enum class before_removal {
  nothing,    // no encoder ever started: no current camera
  capturing,  // capturing with the preferred camera
  idle,       // captured with the preferred camera, then stopped: it stays current
};

struct removal_case {
  const char* name;
  bool guarded;
  int cameras;
  before_removal before;
  int preferred;
  int removed;  // -1: a camera the library never reported
  std::vector<std::string> sent;
  bool capturing_after;
  // Lines with "%A%", "%B%", "%C%" for the cameras' "[name - id]" and
  // "%G%" for the unknown one; none logged.
  std::vector<std::string> logged;
  std::vector<std::string> not_logged;
};

std::string with_cameras(std::string line, camera_side& desk) {
  const auto replace = [&](const std::string& mark, const std::string& text) {
    for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark)) {
      line.replace(at, mark.size(), text);
    }
  };
  for (int i = 0; i < desk.count(); ++i) replace("%" + std::string(1, static_cast<char>('A' + i)) + "%", desk.named(i));
  replace("%G%", "[Ghost - ghost]");
  return line;
}

TEST(VideoDevices, RemovalsFollowTheVariantTheRetainFixPicks) {
  const std::vector<std::string> restarted = {"player_stop", "player_start"};
  const auto legacy = [](const std::string& removed, const std::string& current) {
    return "capture device " + removed + " was removed ... using new device " + current;
  };
  const std::vector<removal_case> cases = {
      {"capturing camera, another left", true, 2, before_removal::capturing, 0, 0, restarted, false,
       {"capture device will be removed %A%", "capture is still active on this device", "using new device %B%"},
       {}},
      {"capturing camera, another left", false, 2, before_removal::capturing, 0, 0, restarted, false,
       {legacy("%A%", "%B%")}, {"capture is still active"}},
      {"only camera while capturing", true, 1, before_removal::capturing, 0, 0, restarted, false,
       {"capture is still active on this device"}, {"using new device"}},
      {"only camera while capturing", false, 1, before_removal::capturing, 0, 0, restarted, false,
       {legacy("%A%", "[null - null]")}, {}},
      {"idle current camera stays, another removed", true, 3, before_removal::idle, 1, 2, {}, false,
       {"using new device %A%"}, {"capture is still active"}},
      {"idle current camera stays, another removed", false, 3, before_removal::idle, 1, 2, {}, false,
       {legacy("%C%", "%B%")}, {}},
      {"idle second camera, none current", true, 2, before_removal::nothing, 0, 1, {}, false,
       {"using new device %A%"}, {}},
      {"idle second camera, none current", false, 2, before_removal::nothing, 0, 1, {}, false,
       {legacy("%B%", "[null - null]")}, {}},
      // The capture goes on with the camera it opened.
      {"another camera while capturing", true, 3, before_removal::capturing, 1, 2, {}, true,
       {"using new device %B%"}, {"capture is still active"}},
      {"another camera while capturing", false, 3, before_removal::capturing, 1, 2, {}, true,
       {legacy("%C%", "%B%")}, {}},
      {"unknown camera", true, 1, before_removal::capturing, 0, -1, {}, true,
       {"capture device %G% does not exist"}, {"will be removed"}},
      {"unknown camera", false, 1, before_removal::capturing, 0, -1, {}, true,
       {"capture device %G% does not exist"}, {"was removed"}},
  };
  for (const removal_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.guarded ? " (guarded)" : " (legacy)"));
    vexa_testing::flag_switch variant(k_retain_fix, c.guarded);
    camera_side desk(c.cameras);
    if (c.before != before_removal::nothing) {
      desk.prefer(c.preferred);
      desk.start_encoder();
      ASSERT_TRUE(desk.handler().is_capturing());
      if (c.before == before_removal::idle) {
        desk.handler().stop_encoder();
        desk.side().settle();
        ASSERT_FALSE(desk.handler().is_capturing());
      }
    }
    desk.side().transport().clear();
    vexa_testing::log_catcher lines({"talk plugin - video"});
    if (c.removed < 0) {
      video_rig::cameras::get().system()->deviceRemoved.emit(
          talk::camera_ref(new Pelnor::CaptureDevice("ghost", "Ghost")));
      desk.side().settle();
    } else {
      desk.unplug(c.removed);
    }
    EXPECT_EQ(desk.side().sent_names(), c.sent);
    EXPECT_EQ(desk.handler().is_capturing(), c.capturing_after);
    for (const std::string& line : c.logged) {
      EXPECT_TRUE(talk_fakes::logged(lines, with_cameras(line, desk))) << with_cameras(line, desk);
    }
    for (const std::string& line : c.not_logged) EXPECT_FALSE(talk_fakes::logged(lines, line)) << line;
  }
}

TEST(VideoDevices, AfterTheOnlyCameraWentAStartTellsTheUserOnceAndThePeer) {
  for (const bool guarded : {true, false}) {
    SCOPED_TRACE(guarded);
    vexa_testing::flag_switch variant(k_retain_fix, guarded);
    camera_side desk(1);
    desk.prefer(0);
    desk.start_encoder();
    ASSERT_TRUE(desk.handler().is_capturing());
    desk.unplug(0);
    desk.side().transport().clear();
    desk.side().calls().clear();

    vexa_testing::log_catcher lines({"talk plugin - video"});
    desk.start_encoder();
    EXPECT_TRUE(talk_fakes::logged(lines, "cannot get preferred video capture device"));
    EXPECT_FALSE(desk.handler().is_capturing());
    ASSERT_TRUE(message_shown(desk.side(), k_missing_camera));
    // "set_playback_codec" and "player_start" are the stream request.
    EXPECT_EQ(desk.side().sent_names(),
              (std::vector<std::string>{"set_playback_codec", "player_start", "player_stop"}));

    // The next start without a camera tells only the peer.
    desk.side().calls().clear();
    desk.start_encoder();
    desk.side().settle();
    EXPECT_TRUE(desk.side().calls().calls().empty()) << ::testing::PrintToString(desk.side().calls().calls());
  }
}

struct choice_case {
  const char* name;
  int cameras;
  // The settings no longer list the handler's cameras.
  bool settings_forgot;
  bool auto_start;
  std::vector<std::string> logged;
  bool capturing;
  bool peer_told_stop;
};

TEST(VideoDevices, TheCameraIsChosenAtEncoderStart) {
  const std::vector<choice_case> cases = {
      {"preferred camera", 2, false, false, {"starting capturing with Cam B"}, true, false},
      {"none preferred: the first listed", 2, true, false,
       {"cannot get preferred video capture device. will use Cam A", "starting capturing with Cam A"}, true, false},
      {"no camera", 0, false, false, {"cannot get preferred video capture device"}, false, true},
      {"no camera, automatic start", 0, false, true, {"no capture device"}, false, false},
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.name);
    camera_side desk(c.cameras);
    if (c.cameras > 0) desk.prefer(1);
    if (c.settings_forgot) {
      for (int i = 0; i < c.cameras; ++i) talk::video_settings::instance()->manage_video_devices(desk.camera(i), false);
    }
    desk.handler().set_auto_start(c.auto_start);
    vexa_testing::log_catcher lines({"talk plugin - video"});
    desk.start_encoder();
    for (const std::string& line : c.logged) EXPECT_TRUE(talk_fakes::logged(lines, line)) << line;
    EXPECT_EQ(desk.handler().is_capturing(), c.capturing);
    const std::vector<std::string> sent = desk.side().sent_names();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "player_stop"), c.peer_told_stop ? 1 : 0)
        << ::testing::PrintToString(sent);
    // A first attempt without a camera does not tell the user.
    desk.side().settle();
    EXPECT_TRUE(desk.side().calls().calls().empty()) << ::testing::PrintToString(desk.side().calls().calls());
  }
}

}  // namespace
