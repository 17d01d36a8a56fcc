#pragma once

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/input_event_abi.h"
#include "qml_lumvar/video/frame_registry.h"
#include "frame_testing.h"

#include <gtest/gtest.h>

// What the video item's tests share: frames registered for a test, an
// owner and a completion that record what the items call.

namespace video_output_testing {

constexpr int k_bound_ms = 30000;

// Turns the GUI thread's loop until done() holds, within a generous bound.
template <class F>
bool process_until(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_bound_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A frame owner of one version that records the input calls with their
// arguments.
class recording_owner final : public frame_testing::recording_owner {
public:
  explicit recording_owner(int32_t version) : frame_testing::recording_owner(version) {}

  void pointer_event(const vexa_abi::Point* at, int32_t mask) override {
    record("pointer " + point(at) + " " + std::to_string(mask));
  }
  void key_event(int32_t key, int32_t kind) override {
    record("key " + std::to_string(key) + " " + std::to_string(kind));
  }
  void qt_key_event_v1(int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t) override { record("qt_key_v1"); }
  void key_command(int32_t command) override { record("command " + std::to_string(command)); }
  void qt_key_event(int32_t type, int32_t key, int32_t modifiers, uint32_t character, int32_t native_key,
                    int32_t native_modifiers) override {
    record("qt_key " + std::to_string(type) + " " + std::to_string(key) + " " + std::to_string(modifiers) + " " +
           std::to_string(character) + " " + std::to_string(native_key) + " " + std::to_string(native_modifiers));
  }

private:
  static std::string point(const vexa_abi::Point* at) { return std::to_string(at->x) + "," + std::to_string(at->y); }
};

using frame_testing::recording_completion;

// A registered frame that the test holds and unregisters at its end.
class test_frame {
public:
  test_frame(const std::string& name, int32_t width, int32_t height, vexa_abi::input_event_ifc* owner = nullptr)
      : frame_(frame_registry::instance()->allocate(name, width, height, owner)) {
    if (frame_) frame_->add_ref();
  }
  ~test_frame() {
    if (!frame_) return;
    if (registered_) frame_->unregister();
    frame_->release();
  }
  test_frame(const test_frame&) = delete;
  test_frame& operator=(const test_frame&) = delete;

  vexa_abi::image_frame_ifc* operator->() const { return frame_; }
  explicit operator bool() const { return frame_ != nullptr; }
  void unregister() {
    frame_->unregister();
    registered_ = false;
  }

private:
  vexa_abi::image_frame_ifc* frame_;
  bool registered_ = true;
};

// A threaded render loop swaps a frame, then synchronises the next one,
// which shows a present, before the GUI thread hears of the swap. That late
// report must leave the present's completion held until its own frame is
// swapped. The item is in `window`, which is never shown, so that only the
// test's signals drive its clock; `holds` tells when the present reached
// the item, `paint` runs its paint pass.
inline void expect_completion_outlives_a_late_swap_report(QQuickWindow& window, test_frame& frame,
                                                          const std::function<bool(void*)>& holds,
                                                          const std::function<void()>& paint) {
  recording_completion completion;
  frame->present_with(&completion);
  ASSERT_TRUE(process_until([&] { return holds(&completion); }));
  const auto swap_on_another_thread = [&] { std::thread([&] { emit window.frameSwapped(); }).join(); };
  swap_on_another_thread();
  emit window.beforeSynchronizing();
  paint();
  ASSERT_EQ(completion.presents, 1);
  QCoreApplication::processEvents();
  EXPECT_GT(completion.count, 0) << "the swap of the frame before let it go";
  swap_on_another_thread();
  EXPECT_TRUE(process_until([&] { return completion.count == 0; })) << "its own frame's swap lets it go";
}

// An item whose present was shown in one window moves to another, whose
// frames count from the start again: the completion goes at the new
// window's first swap, not once that window has counted as many frames as
// the old one.
inline void expect_completion_follows_the_item_to_another_window(QQuickItem& item, QQuickWindow& first,
                                                                 QQuickWindow& second, test_frame& frame,
                                                                 const std::function<bool(void*)>& holds,
                                                                 const std::function<void()>& paint) {
  for (int frames = 0; frames < 3; ++frames) {
    emit first.beforeSynchronizing();
    emit first.frameSwapped();
  }
  recording_completion completion;
  frame->present_with(&completion);
  ASSERT_TRUE(process_until([&] { return holds(&completion); }));
  emit first.beforeSynchronizing();
  paint();
  ASSERT_EQ(completion.presents, 1);
  item.setParentItem(second.contentItem());
  emit second.beforeSynchronizing();
  emit second.frameSwapped();
  EXPECT_TRUE(process_until([&] { return completion.count == 0; })) << "the new window's swap lets it go";
}

// The two cases above for an item in `window`: moved to another window, or
// left where it is with its swap reported late.
inline void expect_completion_goes_at_its_own_swap(bool moved, QQuickItem& item, QQuickWindow& window,
                                                  test_frame& frame, const std::function<bool(void*)>& holds,
                                                  const std::function<void()>& paint) {
  if (!moved) {
    expect_completion_outlives_a_late_swap_report(window, frame, holds, paint);
    return;
  }
  QQuickWindow other;
  expect_completion_follows_the_item_to_another_window(item, window, other, frame, holds, paint);
}

}  // namespace video_output_testing
