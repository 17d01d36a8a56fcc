#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "platform_x11/capture_image.h"
#include "platform_x11/capture_watch.h"
#include "platform_x11/display.h"
#include "platform_x11/serial_queue.h"
#include "vskr/frames/region.h"
#include "vskr/sharing/desktop_driver.h"
#include "vskr/sharing/mouse_tracker.h"
#include "vskr_x11/background_hold.h"
#include "vskr_x11/capture_frame.h"
#include "vskr_x11/clipboard_access.h"
#include "vskr_x11/keyboard_input.h"
#include "vskr_x11/monitors_list.h"
#include "vskr_x11/power_state.h"

// The capture and input driver of an X display: it captures one monitor, or
// all of them, into an x11_desktop_frame, posts the viewer's pointer input
// through XTest and hands its keys to x11_input. While it lives it keeps
// the display awake (x11_power_state) and, as its settings say, holds the
// plain-background optimisation; the clipboard goes through its own
// clipboard_access.
//
// All X work runs on the driver's capture queue over a connection of its
// own; the encoder's calls hand it over and wait. The server collects what
// was drawn (DAMAGE) between grabs, and a grab reads those areas, at most
// once per 0.1 s, straight into the frame. Without DAMAGE (or with the
// settings' driver kind 1) a grab reads the whole capture area and compares
// it with the frame instead. Without MIT-SHM pixels come through XGetImage.
// A new screen size (RandR) or a changed monitor list rebuilds the
// configuration at the next grab, possibly with a new frame.

namespace vskr {

// In the engine's namespace, beside desktop_driver: vskr::x11::x11_driver
// is the hook that makes one.
class x11_driver : public desktop_driver {
public:
  // Opens its connection to $DISPLAY. Throws vexa::exception when none
  // opens or the screen cannot be captured. The driver needs no executor
  // of the encoder's: everything it does it does inside the encoder's
  // calls. power is what keeps the display awake.
  explicit x11_driver(std::unique_ptr<x11::power_facility> power = x11::make_x11_power_facility());

  // "" for all monitors, else "monitor:" and an index.
  void open_device(const std::string& device) override;
  // False until the first open_device.
  bool screen_info(vexa_abi::Rect* rect, pixel_format* format) override;
  // Stops collecting changes; grabs still return the last pixels.
  void close() override;
  // Bits 0 to 2 the left, middle and right buttons, bit 3 one wheel step
  // up, bit 4 one down; position in capture coordinates, clamped to the
  // capture rectangle.
  void mouse_event(uint8_t buttons, const vexa_abi::Point& position) override;
  // type 0: key is an X key symbol; 1: a Unicode character (x11_input).
  void key_event(bool down, uint16_t type, uint32_t key) override;
  void set_clipboard(const clipboard_record& record) override;
  void reset_clipboard() override;
  // A change of disable_background or disable_effects takes or releases
  // its optimisation hold (what the background hook throws reaches the
  // caller); a new driver kind restarts a started capture.
  void set_settings(const encoder_settings& settings) override;
  // Throws vexa::exception::function("get") before the first open, and
  // desktop_frame::grab_error (the stream cannot go on) once the X
  // connection is lost.
  vexa::refc_obj<desktop_frame> grab_frame(const grab_request& request) override;
  bool local_user_active() override;

  // The pointer in capture coordinates; the last one known when the server
  // does not answer.
  vexa_abi::Point cursor_position();
protected:
  ~x11_driver() override;

private:
  // Each runs on the capture queue.
  // The driver kind the frames report: 6 while the server reports damage,
  // 2 while the driver compares pixels itself.
  uint32_t kind() const;
  void update_screen_configuration();
  void update_frame_monitors();
  void handlers_start();
  void handlers_stop();
  void capture_step();
  void read_changes(Region& fresh);
  void compare_all(Region& fresh);
  bool monitors_moved();
  void cursor_step(x11_desktop_frame& frame);
  vexa_abi::Point pointer_now();
  void post_mouse(uint8_t buttons, const vexa_abi::Point& position);

  std::unique_ptr<platform_x11::serial_queue> queue_;
  std::unique_ptr<platform_x11::display> display_;
  std::unique_ptr<platform_x11::screen_reader> reader_;
  std::unique_ptr<platform_x11::screen_watch> watch_;

  x11_monitor_list monitors_;
  vexa::refc_obj<x11_desktop_frame> frame_;
  std::string device_;
  vexa_abi::Rect capture_{0, 0, -1, -1};
  bool started_ = false;
  bool use_damage_ = true;

  // Areas (root coordinates) to read at the next capture step whatever the
  // server reports: the whole capture after a start or a new configuration,
  // and what a refused read left behind.
  Region pending_;
  bool configuration_due_ = false;
  bool stepped_ = false;
  int64_t last_step_ = 0;
  // The whole capture area, read for the comparison without DAMAGE.
  std::vector<uint8_t> scratch_;

  bool cursor_due_ = true;
  std::vector<uint32_t> cursor_cache_;
  vexa_abi::Point pointer_;

  mouse_tracker mouse_;
  vexa_abi::Point last_position_;
  uint8_t last_buttons_ = 0;
  // The X buttons 1 to 3 this driver holds pressed, bit n - 1 for button n.
  uint8_t posted_buttons_ = 0;
  bool xtest_ = false;

  x11::x11_power_state power_;
  // For disable_background and disable_effects.
  x11::optimisation_hold background_hold_;
  x11::optimisation_hold effects_hold_;
  x11::x11_input input_;
  x11::clipboard_access clipboard_;
};

}  // namespace vskr

namespace vskr::x11 {

// A new driver for the encoder, ignoring its executor. The hook x11_driver
// is meant to point here. Throws vexa::exception as the constructor does.
vexa::refc_obj<desktop_driver> create_x11_driver(const vexa::executor& executor);

}  // namespace vskr::x11
