#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/input_event_abi.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "memory_frame.h"

// A headless stand-in for the GUI's frame registry: while a host_frames
// lives, the host's frame hook hands out in-memory frames, keeps them by
// name as the registry does (the returned pointer carries no reference for
// the caller), tells each owner that no button is down and keeps it until
// the frame is unregistered, and lets the test (or the session demo, which
// feeds the owner its keys and clicks) read the pixels. The frames are drawn
// on the decoder's threads and read on another, so each one serialises its
// slots behind a lock.

namespace host_frames {

class frame final : public vexa_abi::image_frame_ifc {
public:
  // owner, when given, is the frame's input owner.
  frame(int32_t width, int32_t height, vexa_abi::input_event_ifc* owner)
      : inner_(vskr_testing::memory_frame::make(width, height)), owner_(owner) {}

  int32_t add_ref() override { return ++count_; }
  int32_t release() override {
    const int32_t left = --count_;
    if (left == 0) destroy();
    return left;
  }
  int32_t version() override { return k_version; }
  // The owner is let go as the GUI lets it go; the frame stays listed, for
  // the test to read.
  void unregister() override {
    vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ++unregistered_;
      owner = std::move(owner_);
    }
  }
  void fill(const vexa_abi::Rect& area, uint32_t colour) override { locked([&] { inner_->fill(area, colour); }); }
  void write(const vexa_abi::Rect& area, const uint8_t* source, int32_t stride) override {
    locked([&] { inner_->write(area, source, stride); });
  }
  void copy_rect(const vexa_abi::Rect& area, const vexa_abi::Point& from) override {
    locked([&] { inner_->copy_rect(area, from); });
  }
  // Frames of this stand-in draw from each other's memory only.
  void copy_from_frame(const vexa_abi::Rect& area, image_frame_ifc* other) override {
    frame* source = dynamic_cast<frame*>(other);
    if (!source || source == this) return;
    std::vector<uint8_t> pixels(static_cast<size_t>(area.width > 0 ? area.width : 0) *
                                (area.height > 0 ? area.height : 0) * 4);
    source->read(area, pixels.data(), area.width * 4);
    write(area, pixels.data(), area.width * 4);
  }
  void present() override { present_with(nullptr); }
  uint64_t size() override { return inner_->size(); }
  void read(const vexa_abi::Rect& area, uint8_t* destination, int32_t stride) override {
    locked([&] { inner_->read(area, destination, stride); });
  }
  void set_flag(int32_t on) override { locked([&] { inner_->set_flag(on); }); }
  void set_cursor(const int32_t* size, const vexa_abi::Point* hot_spot, const uint8_t* pixels) override {
    locked([&] { inner_->set_cursor(size, hot_spot, pixels); });
  }
  void present_with(vexa_abi::image_frame_presented* completion) override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      inner_->present_with(completion);
    }
    changed_.notify_all();
  }
  void image_changed() override { locked([&] { inner_->image_changed(); }); }
  void destroy() override { delete this; }

  // The pixel's word, 0xAARRGGBB.
  uint32_t pixel(int32_t x, int32_t y) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return inner_->pixel(x, y);
  }
  int unregistered() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return unregistered_;
  }
  int presents() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return inner_->presents();
  }
  // The input owner, none without one or once unregistered.
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return owner_;
  }
  // Waits, up to a generous bound, until a present shows what the test
  // expects; false when none did.
  bool wait_for_present(const std::function<bool(vskr_testing::memory_frame&)>& shown) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20),
                             [&] { return inner_->presents() > 0 && shown(*inner_.raw()); });
  }

private:
  ~frame() override = default;
  template <class F>
  void locked(F work) {
    const std::lock_guard<std::mutex> hold(mutex_);
    work();
  }

  std::atomic<int32_t> count_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  vexa_abi::refc_obj<vskr_testing::memory_frame> inner_;  // mutex_
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner_;   // mutex_
  int unregistered_ = 0;                                  // mutex_
};

struct allocation {
  std::string name;
  int32_t width;
  int32_t height;
  bool with_owner;
  vexa_abi::refc_obj<frame> made;
};

class registry {
public:
  registry() {
    the() = this;
    g_plugin_abi_impl_frame_alloc = &allocate;
  }
  ~registry() {
    g_plugin_abi_impl_frame_alloc = nullptr;
    the() = nullptr;
  }
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;

  std::vector<allocation> allocations() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return allocations_;
  }
  // The frame allocated under name, or none.
  vexa_abi::refc_obj<frame> named(const std::string& name) {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (const allocation& a : allocations_)
      if (a.name == name) return a.made;
    return {};
  }

private:
  static registry*& the() {
    static registry* current = nullptr;
    return current;
  }
  static vexa_abi::image_frame_ifc* allocate(const xapi_in<std::string>* name_t, const void* name, const int32_t* size,
                                             void* options) {
    registry* self = the();
    if (!self) return nullptr;
    auto* owner = static_cast<vexa_abi::input_event_ifc*>(options);
    const vexa_abi::refc_obj<frame> made(new frame(size[0], size[1], owner));
    if (owner) {
      // The owner starts with no button down.
      const vexa_abi::Point origin{0, 0};
      owner->qt_mouse_event(1200, &origin, 0);
    }
    const std::lock_guard<std::mutex> hold(self->mutex_);
    self->allocations_.push_back({xapi_in<std::string>::str(name_t, name), size[0], size[1], owner != nullptr, made});
    return made.raw();
  }

  std::mutex mutex_;
  std::vector<allocation> allocations_;
};

}  // namespace host_frames
