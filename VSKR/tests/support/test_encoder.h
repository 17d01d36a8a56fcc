#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "scripted_desktop.h"
#include "vskr/sharing/encoder.h"
#include "vskr/sharing/whiteboard_driver_common.h"

namespace vskr_testing {

// A whiteboard that draws nothing and records the pointer events it got.
class quiet_whiteboard final : public vskr::whiteboard_driver_common {
public:
  explicit quiet_whiteboard(uint8_t kind) : whiteboard_driver_common(kind) {}
  void set_pointer(const vexa::refc_obj<vskr::whiteboard_pointer>&) override {}
  void set_screen_rect(const vexa_abi::Rect& rect) override { screen = rect; }

  vexa_abi::Rect screen{0, 0, -1, -1};

protected:
  void begin_draw() override {}
  void end_draw() override {}
  void clear() override {}
  void draw_pointer(const vexa_abi::Point&) override {}
  void draw_segment(const vexa_abi::Point&, const vexa_abi::Point&) override {}
  void close_window() override {}
  void open_window() override {}
  void start_timer() override {}
};

// The encoder of the tests: its desktop is a scripted one and its
// whiteboards draw nothing.
class test_encoder final : public vskr::encoder {
public:
  test_encoder(vexa::refc_obj<vskr::encoder_ifc::transport> transport, vexa::refc_obj<scripted_desktop> desktop)
      : encoder(std::move(transport)), desktop_(std::move(desktop)) {}

  vexa::refc_obj<vskr::desktop_driver> create_desktop_driver() override;
  vexa::refc_obj<vskr::whiteboard_driver> create_whiteboard(int index) override;

  // Set to make the driver's creation fail.
  std::string driver_failure;
  // Set for a platform without whiteboards.
  bool no_whiteboards = false;

private:
  vexa::refc_obj<scripted_desktop> desktop_;
};

// A transport that hands the encoder's bytes to a function and records the
// notices, on the encoder's thread.
class recording_encoder_transport final : public vskr::encoder_ifc::transport {
public:
  explicit recording_encoder_transport(std::function<void(const netbuf&)> bytes) : bytes_(std::move(bytes)) {}

  void send(const netbuf& packet) override { bytes_(packet); }
  void disconnect() override { note("disconnect"); }
  void message(const std::string& text) override { note("message " + text); }
  void user_active(bool active) override { note(std::string("user_active ") + (active ? "1" : "0")); }
  void notice() override { note("notice"); }
  void black_screen_end(int64_t& value) override { note("black_screen_end " + std::to_string(value)); }
  void desktop_driver_up(uint32_t kind) override { note("driver_up " + std::to_string(kind)); }
  void pause(int32_t& type) override { note("pause " + std::to_string(type)); }

  // Waits until the notice came; false after the bound.
  bool wait_for(const std::string& text);
  std::vector<std::string> notices();

private:
  void note(const std::string& text);

  std::function<void(const netbuf&)> bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> notices_;
};

}  // namespace vskr_testing
