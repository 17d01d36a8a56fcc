#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "base/core/refc.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/frames/desktop_frame.h"
#include "vskr/protocol/clipboard.h"
#include "vskr/protocol/vocabulary.h"

namespace vskr {

// One monitor as the platform lists it, in the order the monitor index of
// the settings counts.
struct monitor_info {
  std::string device;
  vexa_abi::Rect rect;
};

// A cursor image as a platform driver captures it, made ready for the
// viewer by desktop_driver::prepare_cursor.
struct cursor_image {
  int32_t hot_x = 0;
  int32_t hot_y = 0;
  int32_t width = 0;
  int32_t height = 0;
  // Set when no pixel was opaque and the built-in arrow stands in.
  bool empty = false;
  // width x height pixels, row after row, alpha in the fourth byte.
  std::vector<uint32_t> pixels;
  // One bit per pixel, (width + 7) / 8 bytes per row, most significant
  // bit first.
  std::vector<uint8_t> mask;
};

// What the update loop asks of a grab: how long the platform may take and
// the area the viewer asked for.
struct grab_request {
  int32_t timeout_ms = 1000;
  vexa_abi::Rect requested;
};

// The sharing side's capture and input driver. The encoder creates one per
// stream and calls it only on its own executor; a platform driver that
// captures on other threads guards its own state. The base keeps the
// settings and the selection rules: the first open fixes which of monitor,
// application window and region may change later, and an accepted change
// makes the next grab reopen the driver.
class desktop_driver : public vexa::refc_obj_class {
public:
  desktop_driver();
  desktop_driver(const desktop_driver&) = delete;
  desktop_driver& operator=(const desktop_driver&) = delete;

  // Normalises the selection on the first call, then opens the device of
  // the chosen monitor (none for the whole desktop). Throws vexa::exception
  // "application/region already selected" for a monitor chosen beside a
  // window or region, and "invalid monitor specified" for an index past
  // the platform's monitor list.
  virtual void open();
  virtual void open_device(const std::string& device) = 0;
  // The captured screen and its pixel format; either may be null. False
  // while no screen is available.
  virtual bool screen_info(vexa_abi::Rect* rect, pixel_format* format) = 0;
  virtual void close() {}
  virtual void mouse_event(uint8_t buttons, const vexa_abi::Point& position) = 0;
  virtual void key_event(bool down, uint16_t flags, uint32_t key) = 0;
  virtual void set_clipboard(const clipboard_record& record) = 0;
  virtual void reset_clipboard() {}
  // Takes the settings, keeping a guarded selection as it is (logged, not
  // refused). Platform drivers that override it call this one.
  virtual void set_settings(const encoder_settings& settings);
  // Reopens first when a selection change is pending, then grab_frame.
  virtual vexa::refc_obj<desktop_frame> grab(const grab_request& request);
  // A frame, none when nothing could be grabbed, or
  // desktop_frame::grab_error.
  virtual vexa::refc_obj<desktop_frame> grab_frame(const grab_request& request) = 0;
  // Whether the local user moved the pointer recently.
  virtual bool local_user_active() = 0;
  virtual void freeze() {}
  virtual void slow_grab() {}
  virtual void pixel_format_changed() {}
  // Whether the foreground application may be controlled.
  virtual bool allowed_app_active() { return true; }
  // Whether both positions lie in an application that may be controlled.
  virtual bool allowed_app_at(const vexa_abi::Point& from, const vexa_abi::Point& to);
  virtual int32_t raise_allowed_app(uint32_t switch_count);

  // Makes a captured cursor image ready to send: pixels with alpha below 51
  // become transparent, the others opaque (their colour multiplied by
  // alpha / 256 when premultiply is set); the image is cropped to its
  // opaque pixels and the hotspot, or replaced by the built-in arrow when
  // nothing is opaque; the mask is built from what remains.
  static void prepare_cursor(cursor_image& cursor, bool premultiply);

  const encoder_settings& settings() const { return settings_; }
  bool opened() const { return opened_; }
  bool reopen_pending() const { return reopen_pending_; }
  // Whether the selection changed since the update loop last took it;
  // taking it clears it.
  bool take_selection_changed();

protected:
  ~desktop_driver() override;

  // What a platform driver keeps for the current selection; dropped when
  // the first open narrows the selection to a window or a region.
  vexa::refc_obj<vexa::refc_obj_class> selection;

private:
  encoder_settings settings_;
  bool opened_ = false;
  bool reopen_pending_ = false;
  bool selection_changed_ = false;
  bool prevent_monitor_switch_ = false;
  bool prevent_window_switch_ = false;
  bool prevent_region_switch_ = false;
};

}  // namespace vskr
