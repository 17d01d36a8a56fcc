#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/tasks/task.h"
#include "camera/camera_host.h"
#include "pelnor/capture_device.h"
#include "pelnor/pixels.h"
#include "pelnor/video_format.h"
#include "talk/executors.h"
#include "talk/video_codec_table.h"
#include "talk/video_settings.h"
#include "talk/video_test.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "host_frames.h"
#include "log_lines.h"
#include "talk_fakes.h"
#include "two_sides.h"
#include "video_rig.h"

// The camera test: its frames by process-wide number, the frame drawn from
// the camera through the chosen codec, "camera.active" and "image.local",
// the starts that start nothing, and the "video_handler" callback.

namespace talk {

// Single steps of a test object, on the executor, for what the built-in
// formats cannot carry (a bad play size) and the callback's own answers.
struct video_test_probe {
  template <class F>
  static auto on_executor(F work) {
    auto done = vexa::start_call(get_executor(video_handler_work), std::move(work));
    done.wait(60000, true);
    return done.get();
  }
  static void start_player(talk_plugin_video_test& test, const std::string& size_text) {
    on_executor([&] {
      test.codec_name_ = "vp8-libvpx";
      test.video_size_ = size_text;
      test.start_local_player({});
      return 0;
    });
  }
  static void stop_player(talk_plugin_video_test& test) {
    on_executor([&] {
      test.stop_local_player({});
      return 0;
    });
  }
  static quorjson::element answer(talk_plugin_video_test& test, const std::string& name,
                                  const quorjson::element& args) {
    const vexa::fut<quorjson::element> answered = test.callback_->handle_callback_ex(name, args);
    return answered.get();
  }
};

}  // namespace talk

namespace {

using talk::video_test_probe;

constexpr char k_camera[] = "cam-test";

// Every frame of the process, so that the test frames' numbers can be read
// from the first one on.
host_frames::registry& frames() {
  static auto* made = new host_frames::registry;
  return *made;
}

// The video library with one camera the talk settings know, and the
// process's camera test.
talk::talk_plugin_video_test& camera_test() {
  static talk::talk_plugin_video_test* made = [] {
    frames();
    video_rig::cameras::get().plug(k_camera, "Test camera");
    const auto settings = talk::video_settings::instance();
    settings->set_video_stream_formats(talk::default_video_formats());
    settings->manage_video_devices(video_rig::cameras::get().device(k_camera), true);
    talk::ensure_camera_test();
    return talk::camera_test().raw();
  }();
  return *made;
}

// A camera of no host whose close tells that the video library's queue
// reached it: the library may run on a thread of its own, which the talk
// executors do not cover.
class library_mark final : public Pelnor::CaptureDevice {
public:
  library_mark() : Pelnor::CaptureDevice("mark", "mark") {}
  void close() override {
    const std::lock_guard<std::mutex> hold(mutex_);
    reached_ = true;
    changed_.notify_all();
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [this] { return reached_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
};

// Runs what the test, the talk executors and the video library were given
// so far, and what that gave each other in turn.
void settle() {
  for (int round = 0; round < 3; ++round) {
    video_rig::settle_video_executors();
    const vexa::refc_obj<library_mark> mark(new library_mark);
    mark->closeLater();
    ASSERT_TRUE(mark->wait_reached()) << "the video library's queue never ran";
  }
}

void prefer_codec(const std::string& id) { talk::video_settings::instance()->set_preferred_video_codec(id); }

plugin_abi::state_ref root_test_node() {
  return plugin_abi::state_ref(two_sides::host_root().child("talk.test.video"));
}

std::string value_at(const plugin_abi::state_ref& node, const std::string& key) {
  quorjson::element value;
  if (!node.try_get(key, value)) return "<missing>";
  return value.c_string() ? *value.c_string() : value.to_javascript();
}

std::string image_json(const std::string& path, int width, int height) {
  return "{\"height\":" + std::to_string(height) + ",\"path\":\"" + path + "\",\"width\":" + std::to_string(width) +
         "}";
}

void restart(plugin_abi::session_program_ifc* program = nullptr) {
  camera_test().restart(program);
  settle();
}

void stop(plugin_abi::session_program_ifc* program = nullptr) {
  camera_test().stop(program);
  settle();
}

// Whether the camera delivers a frame: one tick, which makes one frame.
bool capturing() { return video_rig::cameras::get().tick(); }

// One frame from the camera, encoded, decoded and drawn.
void tick_and_settle() {
  ASSERT_TRUE(capturing()) << "the camera does not capture";
  settle();
}

std::vector<uint8_t> drawn(host_frames::frame& frame) {
  const uint64_t size = frame.size();
  const int32_t width = vexa_abi::frame_width(size), height = vexa_abi::frame_height(size);
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  frame.read(vexa_abi::Rect{0, 0, width, height}, pixels.data(), width * 4);
  return pixels;
}

// The camera's bars of frame number as the codec takes them in: at the
// play size and, for VP8, through its planar colours and back, which alone
// costs the bars some 8 dB.
std::vector<uint8_t> expected_bars(uint32_t number, int width, int height, bool planar) {
  const std::vector<uint8_t> bars = quor::camera::numbered_bars(number, 320, 240);
  const uint32_t bgr4 = Pelnor::fourcc("BGR4");
  Pelnor::VideoFrameRef picture = Pelnor::scaleFrame(
      Pelnor::makeFrame(Pelnor::makeFormat(320, 240, bgr4), bars.data(), bars.size()), width, height);
  if (planar) picture = Pelnor::convertFrame(Pelnor::convertFrame(picture, Pelnor::fourcc("YU12")), bgr4);
  const Pelnor::FrameBytes bytes = Pelnor::frameBytes(*picture.get());
  return std::vector<uint8_t>(bytes.data, bytes.data + bytes.length);
}

using video_rig::psnr;

// Whether frame shows the camera's picture of that number. The codecs
// blur the bars' sharp edges (VP8 keeps about 27 dB of them, JPEG 23 dB);
// the bars of the next frame, 4 pixels on, score some 15 dB.
testing::AssertionResult shows_frame(host_frames::frame& frame, uint32_t number, bool vp8) {
  const uint64_t size = frame.size();
  const int width = vexa_abi::frame_width(size), height = vexa_abi::frame_height(size);
  const std::vector<uint8_t> shown = drawn(frame);
  const double own = psnr(shown, expected_bars(number, width, height, vp8));
  const double next = psnr(shown, expected_bars(number + 1, width, height, vp8));
  const double least = vp8 ? 25.0 : 21.0;
  if (own >= least && own > next + 5) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "PSNR " << own << " dB against frame " << number << ", " << next
                                     << " dB against the next";
}

// Holds the talk executor of video handler work until it ends, so that
// the camera's frames pile up in front of the encoder.
class held_executor {
public:
  held_executor() : state_(std::make_shared<state>()) {
    vexa::start_call(talk::get_executor(talk::video_handler_work), [held = state_] {
      std::unique_lock<std::mutex> hold(held->mutex);
      held->running = true;
      held->changed.notify_all();
      held->changed.wait(hold, [&] { return held->released; });
      return 0;
    });
    std::unique_lock<std::mutex> hold(state_->mutex);
    state_->changed.wait(hold, [this] { return state_->running; });
  }
  ~held_executor() {
    const std::lock_guard<std::mutex> hold(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  held_executor(const held_executor&) = delete;
  held_executor& operator=(const held_executor&) = delete;

private:
  // Shared with the holding task, which may wake after this has gone.
  struct state {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool released = false;
  };
  const std::shared_ptr<state> state_;
};

class talk_camera_check : public ::testing::Test {
protected:
  void SetUp() override {
    camera_test();
    prefer_codec("1");
  }
  // The process's test is left stopped for the next test.
  void TearDown() override { stop(); }
};

TEST(talk_camera_check_start, no_test_object_while_the_video_library_has_not_started) {
  if (Pelnor::System::instance()) GTEST_SKIP() << "the video library started earlier in this process";
  vexa_testing::log_catcher logs;
  try {
    const vexa::refc_obj<talk::talk_plugin_video_test> made(new talk::talk_plugin_video_test);
    ADD_FAILURE() << "made without a video system";
  } catch (const vexa::exception& e) {
    EXPECT_EQ(e.description(), "Video system is not initialized");
  }
  talk::ensure_camera_test();
  EXPECT_FALSE(talk::camera_test());
  EXPECT_TRUE(talk_fakes::logged(logs, "talk plugin - video: cannot create video test"));
  // Once the library runs, the next try makes it.
  video_rig::cameras::get();
  talk::ensure_camera_test();
  const vexa::refc_obj<talk::talk_plugin_video_test> made = talk::camera_test();
  ASSERT_TRUE(made);
  talk::ensure_camera_test();
  EXPECT_EQ(talk::camera_test().raw(), made.raw()) << "one per process";
}

TEST_F(talk_camera_check, test_frames_are_numbered_for_the_process_across_restarts_and_stops) {
  const size_t before = frames().allocations().size();
  restart();
  restart();  // a running test stops first and takes a new frame
  stop();
  restart();
  const std::vector<host_frames::allocation> made = frames().allocations();
  ASSERT_EQ(made.size(), before + 3);
  // Every frame of this process is a test frame, numbered from 0.
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(made[i].name, "vf_test_local_" + std::to_string(i));
    EXPECT_EQ(made[i].width, 320);
    EXPECT_EQ(made[i].height, 240);
  }
  EXPECT_EQ(made[before].made->unregistered(), 1) << "replaced by the restart";
  EXPECT_EQ(made[before + 1].made->unregistered(), 1) << "dropped by the stop";
  EXPECT_EQ(made[before + 2].made->unregistered(), 0);
  EXPECT_EQ(value_at(root_test_node(), "image.local"), image_json(made.back().name, 320, 240));
}

TEST_F(talk_camera_check, stop_ends_the_capture_and_clears_the_image) {
  restart();
  tick_and_settle();
  ASSERT_EQ(value_at(root_test_node(), "camera.active"), "1");
  vexa_testing::log_catcher logs;
  stop();
  EXPECT_FALSE(capturing()) << "the camera still captures";
  EXPECT_EQ(value_at(root_test_node(), "camera.active"), "0");
  EXPECT_EQ(value_at(root_test_node(), "image.local"), image_json("", 0, 0));
  EXPECT_EQ(frames().allocations().back().made->unregistered(), 1);
  EXPECT_TRUE(talk_fakes::logged(logs, "Talk plugin video test: local player stopped"));
}

TEST_F(talk_camera_check, camera_active_is_set_by_the_first_drawn_frame_which_shows_the_bars) {
  struct Case {
    const char* codec_id;
    bool through_session;  // a session's socket restarts it, else the GUI
    int width;
    int height;
    bool vp8;
  };
  const Case cases[] = {
      {"1", false, 320, 240, true},
      {"2", true, 160, 120, false},
      {"4", false, 160, 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec_id);
    two_sides::side session(false);
    plugin_abi::session_program_ifc* program = c.through_session ? &session.program() : nullptr;
    if (c.through_session) {
      // The session's choice counts, not the program's.
      ASSERT_TRUE(session.set_setting("talk.video_codecs", two_sides::text(c.codec_id)));
      prefer_codec("1");
    } else {
      prefer_codec(c.codec_id);
    }
    const plugin_abi::state_ref node = c.through_session ? session.node("talk.test.video") : root_test_node();
    // A snapshot is due once its interval has gone by since the encoder was
    // made.
    std::optional<vexa_testing::manual_clock> clock;
    if (!c.vp8) clock.emplace();

    restart(program);
    const vexa_abi::refc_obj<host_frames::frame> frame = frames().allocations().back().made;
    EXPECT_EQ(value_at(node, "image.local"), image_json(frames().allocations().back().name, c.width, c.height));
    EXPECT_EQ(frame->presents(), 0);
    EXPECT_NE(value_at(node, "camera.active"), "1") << "set while capturing, before any frame was drawn";

    if (clock) clock->advance(6000);
    tick_and_settle();
    EXPECT_EQ(frame->presents(), 1);
    EXPECT_EQ(value_at(node, "camera.active"), "1");
    EXPECT_TRUE(shows_frame(*frame.raw(), 0, c.vp8));

    stop(program);
    EXPECT_EQ(value_at(node, "camera.active"), "0");
    EXPECT_EQ(value_at(node, "image.local"), image_json("", 0, 0));
  }
}

TEST_F(talk_camera_check, a_slow_encoder_gets_the_two_newest_frames) {
  restart();
  const vexa_abi::refc_obj<host_frames::frame> frame = frames().allocations().back().made;
  {
    held_executor hold;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(capturing());
  }
  settle();
  EXPECT_EQ(frame->presents(), 2) << "frames 3 and 4; the older ones are dropped";
  EXPECT_TRUE(shows_frame(*frame.raw(), 4, true));
}

TEST_F(talk_camera_check, a_start_without_codec_or_camera_starts_nothing) {
  restart();
  stop();
  struct Case {
    const char* codec_id;
    bool camera_listed;
    const char* logged;
  };
  const Case cases[] = {
      {"5", true, "codec not found"},
      {"0", true, "codec not found"},
      {"01", true, "codec not found"},
      {" 1", true, "codec not found"},
      {"1", false, "capture device is not valid"},
  };
  const auto settings = talk::video_settings::instance();
  const talk::camera_ref camera = video_rig::cameras::get().device(k_camera);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec_id + std::string(c.camera_listed ? "" : ", no camera"));
    prefer_codec(c.codec_id);
    if (!c.camera_listed) settings->manage_video_devices(camera, false);
    const size_t before = frames().allocations().size();
    vexa_testing::log_catcher logs;
    restart();
    EXPECT_TRUE(talk_fakes::logged(logs, std::string("Talk plugin video test: ") + c.logged));
    EXPECT_FALSE(talk_fakes::logged(logs, "starting capturing with"));
    EXPECT_EQ(frames().allocations().size(), before);
    EXPECT_FALSE(capturing()) << "the camera captures";
    EXPECT_EQ(value_at(root_test_node(), "image.local"), image_json("", 0, 0));
    if (!c.camera_listed) settings->manage_video_devices(camera, true);
  }
}

TEST_F(talk_camera_check, a_stop_before_any_start_leaves_camera_active_alone) {
  // A test object of its own: the process's has held a camera since its
  // first start. Its callback name is taken, so only its calls reach it.
  const vexa::refc_obj<talk::talk_plugin_video_test> fresh(new talk::talk_plugin_video_test);
  root_test_node().set_string("camera.active", "untouched");
  vexa_testing::log_catcher logs;
  fresh->stop(nullptr);
  settle();
  EXPECT_TRUE(talk_fakes::logged(logs, "Talk plugin video test: no capture device"));
  EXPECT_FALSE(talk_fakes::logged(logs, "local player stopped"));
  EXPECT_EQ(value_at(root_test_node(), "camera.active"), "untouched");
}

TEST_F(talk_camera_check, a_second_stop_leaves_a_camera_the_test_no_longer_runs) {
  restart();
  stop();
  // A call opens the camera the test chose last.
  const talk::camera_ref camera = video_rig::cameras::get().device(k_camera);
  camera->configure({});
  camera->startLater();
  settle();
  ASSERT_TRUE(capturing());
  stop();
  EXPECT_TRUE(capturing()) << "the test stopped a capture that is not its own";
  EXPECT_EQ(value_at(root_test_node(), "camera.active"), "0");
  camera->stopLater();
  camera->closeLater();
  settle();
}

TEST_F(talk_camera_check, a_play_size_that_does_not_read_starts_no_player) {
  const vexa::refc_obj<talk::talk_plugin_video_test> fresh(new talk::talk_plugin_video_test);
  const size_t before = frames().allocations().size();
  struct Case {
    const char* size;
    const char* logged;  // empty: the player starts
  };
  // The size kept is the last good one; a new object's is -1 x -1.
  const Case cases[] = {
      {"320x240", "invalid play size (-1 - -1)"},
      {"320", "invalid play size (-1 - -1)"},
      {"320,240,1", "invalid play size (-1 - -1)"},
      {"", "invalid play size (-1 - -1)"},
      {"-320,240", "invalid play size (-1 - -1)"},
      {"320, 240", "invalid play size (-1 - -1)"},
      {"15,240", "invalid play size (-1 - -1)"},
      {"1921,240", "invalid play size (-1 - -1)"},
      {"320,1081", "invalid play size (-1 - -1)"},
      {"320,0", "invalid play size (-1 - -1)"},
      {"160,120", ""},
      {"160;120", "invalid play size (160 - 120)"},
  };
  size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    vexa_testing::log_catcher logs;
    video_test_probe::start_player(*fresh.raw(), c.size);
    if (*c.logged) {
      EXPECT_TRUE(talk_fakes::logged(logs, std::string("Talk plugin video test: ") + c.logged));
      EXPECT_FALSE(talk_fakes::logged(logs, "local player has started"));
    } else {
      ++started;
      EXPECT_TRUE(talk_fakes::logged(logs, "Talk plugin video test: local player has started"));
      // The numbers are the process's, not the object's.
      EXPECT_EQ(frames().allocations().back().name, "vf_test_local_" + std::to_string(before));
    }
    EXPECT_EQ(frames().allocations().size(), before + started);
  }
  video_test_probe::stop_player(*fresh.raw());
}

TEST_F(talk_camera_check, the_video_handler_callback_queues_restart_and_stop) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
    const char* logged;
    bool running_after;
  };
  const Case cases[] = {
      {"video_handler", R"({"action":"test_camera_restart"})", "", "", true},
      {"video_handler", R"({"action":"test_camera_stop"})", "", "", false},
      {"video_handler", R"({"action":"test_camera_restart","extra":"1"})", "", "", true},
      {"video_handler", R"({"action":"other"})", "", "", true},
      {"video_handler", R"({"value":"1"})", R"({"value":"1"})", "unspecified action for video_handler", true},
      {"video_handler", R"({"action":1})", R"({"action":1})", "unspecified action for video_handler", true},
      {"video_handler", R"({"action":"test_camera_stop"})", "", "", false},
      {"audio_handler", R"({"action":"test_camera_restart"})", "", "wrong handler name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const quorjson::element args = talk_fakes::json(c.args);
    vexa_testing::log_catcher logs;
    quorjson::element answer;
    if (std::string(c.name) == "video_handler") {
      // As the GUI calls it.
      const auto answered = two_sides::host_root().call("talk.video_handler", args, false);
      answered.wait(60000, true);
      answer = answered.get();
    } else {
      answer = video_test_probe::answer(camera_test(), c.name, args);
    }
    settle();
    EXPECT_EQ(answer.to_javascript(), *c.answer ? c.answer : "null");
    if (*c.logged) {
      EXPECT_TRUE(talk_fakes::logged(logs, std::string("handle_callback_ex: ") + c.logged));
    }
    EXPECT_EQ(capturing(), c.running_after);
  }
}

}  // namespace
