#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/host/api_table.h"
#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/input_event_abi.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "qml_lumvar/app/posted_events.h"
#include "qml_lumvar/video/frame_registry.h"
#include "testing/flag_switch.h"

// What the frame tests share: the GUI application, a view that records the
// registry's events, a frame owner and a completion that record their
// calls.

namespace frame_testing {

// One GUI application per test program, as in the program.
inline QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "frame_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = new QGuiApplication(argc, argv);
  return *instance;
}

// The fix flags that select the shared frames.
inline const char* const k_selection_flags[] = {
    "2019-10-05 QUORLUMVAR-5378 show single frame buffer in multiple windows",
    "2018-11-26 QUORLUMVAR-5194 change focus window",
    "2018-08-23 QUORLUMVAR-5110 win implement ime keyboard input",
    "2018-09-27 QUORLUMVAR-5153 update ime on mouse in,out",
    "2018-09-27 QUORLUMVAR-5153 update ime on ime request",
    "2018-11-26 LIB-962 win hook focus window",
    "2018-12-05 QUORLUMVAR-5204 use cpp hook in decoder",
};

// Every selection flag on, except the one at index off (-1: none), while
// the result lives.
inline std::vector<std::unique_ptr<vexa_testing::flag_switch>> select_shared_frames(int off = -1) {
  std::vector<std::unique_ptr<vexa_testing::flag_switch>> switches;
  for (int i = 0; i < 7; ++i)
    switches.push_back(std::make_unique<vexa_testing::flag_switch>(k_selection_flags[i], i != off));
  return switches;
}

// The program's host, started once.
inline plugin_abi::init_ifc& host() {
  static vexa::init::api_table services{};
  plugin::init_base(&services);
  return *plugin_abi::g_init_ifc;
}

// A frame allocated as a plug-in does, through the host's frame hook.
inline vexa_abi::image_frame_ifc* allocate_through_host(const std::string& name, int32_t width, int32_t height,
                                                        vexa_abi::input_event_ifc* owner = nullptr) {
  auto* api = static_cast<plugin::frame_alloc_ifc*>(host().query_api(plugin::k_frame_alloc_api));
  const int32_t size[2] = {width, height};
  return api->frame_alloc(xapi_in<std::string>::local(), &name, size, owner);
}

// Turns the GUI thread's loop until done() holds, within a generous bound.
template <class F>
bool process_until(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A view: keeps the registry's events in the order they arrived.
class recording_view : public QObject {
public:
  struct entry {
    int type = 0;
    uint32_t mask = 0;
    dirty_region rects;
    vexa_abi::image_frame_presented* completion = nullptr;
    vexa::refc_obj<image_ref> image;
    vexa::refc_obj<mouse_ref> cursor;
    bool on_gui_thread = false;
  };
  std::vector<entry> events;

  bool event(QEvent* e) override {
    lumvar_qml::take_posts();
    entry got{static_cast<int>(e->type()), 0, {}, nullptr, {}, {}, QThread::currentThread() == thread()};
    switch (static_cast<int>(e->type())) {
      case QtPresentMouse::k_type:
        got.cursor = static_cast<QtPresentMouse*>(e)->cursor();
        break;
      case QtPresentTiled::k_type:
        got.mask = static_cast<QtPresentTiled*>(e)->dirty_mask();
        got.rects = static_cast<QtPresentTiled*>(e)->dirty_rects();
        got.completion = static_cast<QtPresentTiled*>(e)->completion().raw();
        break;
      case QtFrameChanged::k_type:
        got.image = static_cast<QtFrameChanged*>(e)->image();
        break;
      case QtImChanged::k_type:
        break;
      default:
        return QObject::event(e);
    }
    events.push_back(std::move(got));
    return true;
  }
};

// A frame owner of a given version that records the calls the registry and
// the views make, as text.
class recording_owner : public vexa_abi::input_event_ifc {
public:
  explicit recording_owner(int32_t version = k_version) : version_(version) {}

  void add_ref() override { ++count; }
  void release() override { --count; }
  int32_t version() override { return version_; }
  void pointer_event(const vexa_abi::Point*, int32_t) override { record("pointer"); }
  void key_event(int32_t, int32_t) override { record("key_event"); }
  void set_visible(bool visible) override { record(std::string("shown ") + (visible ? "on" : "off")); }
  void set_focused(bool focused) override { record(std::string("focus ") + (focused ? "on" : "off")); }
  void detach() override { record("detach"); }
  void qt_key_event_v1(int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t) override { record("key_v1"); }
  void qt_mouse_event(int32_t type, const vexa_abi::Point* at, int32_t buttons) override {
    record("mouse " + std::to_string(type) + " " + std::to_string(at->x) + "," + std::to_string(at->y) + " " +
           std::to_string(buttons));
  }
  void key_command(int32_t) override { record("key_command"); }
  void reserved_11() override {}
  void qt_key_event(int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t) override { record("key"); }
  bool supports_method(int32_t) override { return true; }
  bool reserved_14() override { return false; }
  void set_keyboard_flags(uint32_t) override {}
  void reserved_16() override {}
  void release_all_keys() override { record("release_all_keys"); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }
  // The calls so far, which are forgotten.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(calls_, {});
  }

  // References held by others; the test's object lives on the stack.
  std::atomic<int32_t> count{0};

protected:
  void record(std::string call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(std::move(call));
  }

private:
  int32_t version_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A completion that counts its presented calls and the references on it,
// and remembers the thread that gave back the last one.
class recording_completion final : public vexa_abi::image_frame_presented {
public:
  void add_ref() override { ++count; }
  void release() override {
    if (--count == 0) last_released_on = QThread::currentThread();
  }
  void presented() override { ++presents; }

  std::atomic<int32_t> count{0};
  std::atomic<int32_t> presents{0};
  std::atomic<QThread*> last_released_on{nullptr};
};

// Drops every event still queued for the GUI thread, so that their
// references go before a test checks counts.
inline void drain() { QCoreApplication::processEvents(); }

}  // namespace frame_testing
