#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "common/plugin-host/input_event_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "headless_frame.h"
#include "testing/support.h"
#include "x11_testing/x_servers.h"

// The session demo's screen: the frames the host hands out while it lives,
// their pictures, the input lines it feeds to a frame's owner, and the
// watch of a frame's pixels at each present.

namespace {

// A frame owner that notes the calls the screen makes, as text.
class noting_owner final : public vexa_abi::input_event_ifc {
public:
  void add_ref() override { ++count_; }
  void release() override {
    if (--count_ == 0) delete this;
  }
  int32_t version() override { return k_version; }
  void pointer_event(const vexa_abi::Point* at, int32_t mask) override { note("pointer", *at, mask); }
  void key_event(int32_t key, int32_t kind) override {
    calls.push_back("key " + std::to_string(key) + " " + std::to_string(kind));
  }
  void set_visible(bool) override {}
  void set_focused(bool) override {}
  void detach() override {}
  void qt_key_event_v1(int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t) override { calls.push_back("qt key"); }
  void qt_mouse_event(int32_t type, const vexa_abi::Point* at, int32_t buttons) override {
    note("mouse " + std::to_string(type), *at, buttons);
  }
  void key_command(int32_t command) override { calls.push_back("command " + std::to_string(command)); }
  void reserved_11() override {}
  void qt_key_event(int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t) override { calls.push_back("qt key"); }
  bool supports_method(int32_t) override { return true; }
  bool reserved_14() override { return false; }
  void set_keyboard_flags(uint32_t) override {}
  void reserved_16() override {}
  void release_all_keys() override { calls.push_back("release all"); }

  std::vector<std::string> calls;

private:
  ~noting_owner() override = default;
  void note(const std::string& what, const vexa_abi::Point& at, int32_t value) {
    calls.push_back(what + " " + std::to_string(at.x) + "," + std::to_string(at.y) + " " + std::to_string(value));
  }
  std::atomic<int32_t> count_{0};
};

class HeadlessScreen : public testing::Test {
protected:
  // A frame through the host's hook, as a plug-in's view allocates it; the
  // test's reference.
  vexa_abi::refc_obj<vexa_abi::image_frame_ifc> allocate(const std::string& name, int32_t width, int32_t height,
                                                         vexa_abi::input_event_ifc* owner) {
    const int32_t size[2] = {width, height};
    return vexa_abi::refc_obj<vexa_abi::image_frame_ifc>(
        g_plugin_abi_impl_frame_alloc(xapi_in<std::string>::local(), &name, size, owner));
  }
  x11_testing::x_image picture() {
    const std::string dump = vexa_testing::read_file(path_);
    return dump.empty() ? x11_testing::x_image{} : x11_testing::parse_xwd(dump);
  }

  vexa_testing::temp_folder folder_;
  const std::string path_ = folder_.file("frame.xwd");
  std::vector<std::string> reported_;
  headless_frame::screen screen_{[this](const std::string& line) { reported_.push_back(line); }};
};

TEST_F(HeadlessScreen, AFrameWithAnOwnerIsReportedStartsWithNoButtonDownAndItsPresentsAreWrittenOut) {
  const vexa_abi::refc_obj<noting_owner> owner(new noting_owner);
  ASSERT_NE(g_plugin_abi_impl_frame_alloc, nullptr) << "the screen is the host's frame factory";
  const auto cursor = allocate("cursor", 8, 8, nullptr);
  const auto shown = allocate("1_1", 4, 3, owner.raw());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->version(), 6);
  EXPECT_EQ(owner->calls, std::vector<std::string>{"mouse 1200 0,0 0"});

  screen_.poll(path_);
  EXPECT_EQ(reported_, std::vector<std::string>{"frame 1_1 4x3"}) << "only the frame that takes input is shown";
  EXPECT_TRUE(picture().pixels.empty()) << "nothing is written before the view presented";

  shown->fill({0, 0, 4, 3}, 0xFF102030);
  shown->fill({1, 1, 2, 1}, 0x00C0FFEE);
  shown->present();
  screen_.poll(path_);
  x11_testing::x_image written = picture();
  ASSERT_EQ(written.width, 4);
  ASSERT_EQ(written.height, 3);
  EXPECT_EQ(written.at(0, 0), 0x102030u);
  EXPECT_EQ(written.at(1, 1), 0xC0FFEEu) << "the fourth byte is not part of the picture";
  EXPECT_EQ(written.at(3, 2), 0x102030u);

  // Drawn but not presented: the picture stays as the view last showed it.
  shown->fill({0, 0, 4, 3}, 0x00FFFFFF);
  screen_.poll(path_);
  EXPECT_EQ(picture().at(0, 0), 0x102030u);

  // A view's next frame (after a resize) takes over the picture.
  const vexa_abi::refc_obj<noting_owner> next_owner(new noting_owner);
  const auto next = allocate("1_2", 2, 2, next_owner.raw());
  next->fill({0, 0, 2, 2}, 0x00445566);
  next->present();
  screen_.poll(path_);
  EXPECT_EQ(reported_, (std::vector<std::string>{"frame 1_1 4x3", "frame 1_2 2x2"}));
  written = picture();
  EXPECT_EQ(written.width, 2);
  EXPECT_EQ(written.at(1, 1), 0x445566u);
}

TEST_F(HeadlessScreen, InputLinesReachTheNewestFramesOwnerAsTheGuisEventsWould) {
  EXPECT_FALSE(screen_.feed("key 0x61")) << "with no frame yet the line waits";
  const vexa_abi::refc_obj<noting_owner> owner(new noting_owner);
  const auto shown = allocate("2_1", 64, 48, owner.raw());
  owner->calls.clear();

  struct Case {
    const char* line;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"move 10 20", {"mouse 5 10,20 0"}},
      {"click 30 40", {"mouse 5 30,40 0", "mouse 2 30,40 1", "mouse 3 30,40 0"}},
      {"key 0x61", {"key 97 1", "key 97 0"}},
      {"key 65293", {"key 65293 1", "key 65293 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    owner->calls.clear();
    reported_.clear();
    EXPECT_TRUE(screen_.feed(c.line));
    EXPECT_EQ(owner->calls, c.calls);
    EXPECT_EQ(reported_, std::vector<std::string>{std::string("input ") + c.line});
  }

  owner->calls.clear();
  for (const char* bad : {"jump 1 2", "click 1", "move 1 2 3", "key", "key 0xZZ", "move -1 2", "key 0x100000000",
                          "key 99999999999", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(screen_.feed(bad), vexa::exception);
  }
  EXPECT_TRUE(owner->calls.empty()) << "a line that is not understood sends nothing";

  // Once the view takes its frame off the host's list, its owner is gone
  // and a line waits for the next frame.
  shown->unregister();
  EXPECT_FALSE(screen_.feed("key 0x61"));
  EXPECT_TRUE(owner->calls.empty());
}

// The lines a pixel watch reports from its thread.
class watched_lines {
public:
  void add(const std::string& line) {
    const std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
    added_.notify_all();
  }
  // The lines once there are count of them, waiting a generous while;
  // those there are then otherwise.
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    added_.wait_for(hold, std::chrono::seconds(30), [&] { return lines_.size() >= count; });
    return lines_;
  }

private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "pixels T ..." as T and the rest.
std::pair<int64_t, std::string> split_pixels_line(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  int64_t time = -1;
  words >> word >> time;
  EXPECT_EQ(word, "pixels") << line;
  std::string rest;
  std::getline(words, rest);
  return {time, rest};
}

TEST_F(HeadlessScreen, APixelWatchReportsTheWatchedPixelsOfEachPresentWithTheTimeItSawIt) {
  watched_lines lines;
  const int64_t start = monotonic_us();
  const headless_frame::pixel_watch watch(screen_, {{0, 0}, {3, 2}, {4, 0}, {0, 3}},
                                          [&](const std::string& line) { lines.add(line); });
  const vexa_abi::refc_obj<noting_owner> owner(new noting_owner);
  const auto shown = allocate("3_1", 4, 3, owner.raw());
  shown->fill({0, 0, 4, 3}, 0xFF102030);
  shown->fill({3, 2, 1, 1}, 0x00C0FFEE);
  shown->present();
  const std::vector<std::string> first = lines.wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  const auto [first_time, first_pixels] = split_pixels_line(first[0]);
  EXPECT_EQ(first_pixels, " 102030 c0ffee - -") << "the fourth byte is left out and points off the frame are '-'";
  EXPECT_GE(first_time, start);
  EXPECT_LE(first_time, monotonic_us());

  shown->fill({0, 0, 1, 1}, 0x00ABCDEF);
  shown->present();
  const std::vector<std::string> both = lines.wait_for(2);
  ASSERT_EQ(both.size(), 2u) << "one line a present";
  const auto [second_time, second_pixels] = split_pixels_line(both[1]);
  EXPECT_EQ(second_pixels, " abcdef c0ffee - -");
  EXPECT_GE(second_time, first_time);
}

}  // namespace
