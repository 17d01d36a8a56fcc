#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "vskr/frames/desktop_frame.h"
#include "vskr/sharing/desktop_driver.h"
#include "vskr/sharing/platform_hooks.h"

namespace vskr_testing {

// A desktop in plain memory: 32-bit pixels of the capture format, row
// after row, which a test paints and a scripted driver hands out as frames.
class scripted_frame : public vskr::desktop_frame {
public:
  scripted_frame(int32_t width, int32_t height, uint32_t fill = 0);

  uint8_t* pixels(int32_t& stride) override;
  uint32_t& at(int32_t x, int32_t y) { return words_[size_t(y) * size_t(width) + size_t(x)]; }
  void fill(const vexa_abi::Rect& area, uint32_t colour);

private:
  std::vector<uint32_t> words_;
};

// A desktop driver that plays a script: the monitors it lists, the screen
// it reports and the frames it grabs come from the test, and every call
// that reaches the platform is recorded in order.
class scripted_desktop : public vskr::desktop_driver {
public:
  struct mouse { uint8_t buttons; vexa_abi::Point position; };
  struct key { bool down; uint16_t flags; uint32_t key; };

  scripted_desktop() = default;

  void open_device(const std::string& device) override { opened_devices.push_back(device); }
  bool screen_info(vexa_abi::Rect* rect, vskr::pixel_format* format) override;
  void close() override { ++closes; }
  void mouse_event(uint8_t buttons, const vexa_abi::Point& position) override;
  void key_event(bool down, uint16_t flags, uint32_t key) override;
  void set_clipboard(const vskr::clipboard_record& record) override { clipboard.push_back(record); }
  void reset_clipboard() override { ++clipboard_resets; }
  vexa::refc_obj<vskr::desktop_frame> grab_frame(const vskr::grab_request& request) override;
  bool local_user_active() override { return user_active; }
  int32_t raise_allowed_app(uint32_t count) override {
    raises.push_back(count);
    return 0;
  }

  // The frame that every grab returns (none when empty).
  vexa::refc_obj<scripted_frame> frame;
  vskr::pixel_format format = vskr::k_bgr32;
  bool user_active = false;

  std::vector<std::string> opened_devices;
  std::vector<mouse> mice;
  std::vector<key> keys;
  std::vector<vskr::clipboard_record> clipboard;
  std::vector<vskr::grab_request> grabs;
  std::vector<uint32_t> raises;
  int closes = 0;
  int clipboard_resets = 0;
};

// Sets the platform's monitor list for as long as it lives.
class scripted_monitors {
public:
  explicit scripted_monitors(std::vector<vskr::monitor_info> monitors);
  ~scripted_monitors();
  scripted_monitors(const scripted_monitors&) = delete;
  scripted_monitors& operator=(const scripted_monitors&) = delete;

private:
  vskr::x11::list_monitors_fn previous_;
};

}  // namespace vskr_testing
