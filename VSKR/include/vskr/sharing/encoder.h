#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "base/core/refc.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/codec/rect_encoder.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/translator.h"
#include "vskr/engine/cpu_usage_monitor.h"
#include "vskr/frames/change_tracker.h"
#include "vskr/frames/region.h"
#include "vskr/protocol/messages.h"
#include "vskr/protocol/vocabulary.h"
#include "vskr/sharing/desktop_driver.h"
#include "vskr/sharing/encoder_ifc.h"
#include "vskr/sharing/stats_total.h"
#include "vskr/sharing/whiteboard_driver.h"

namespace vskr {

// The sharing side of the streaming protocol, one per shared desktop
// stream: it answers the viewer's handshake and messages, grabs the desktop
// through its driver and writes framebuffer updates to its transport. All
// its work runs on a thread of its own; the interface operations only post
// tasks there (each holding a reference), except call_proxy_function.
// The encoder is its own output stream: every commit sends what was
// written.
class encoder : public encoder_ifc, public stream_out_nb {
public:
  explicit encoder(vexa::refc_obj<encoder_ifc::transport> transport);
  encoder(const encoder&) = delete;
  encoder& operator=(const encoder&) = delete;

  void stop() override;
  void received(const netbuf& packet) override;
  void set_settings(const encoder_settings& settings) override;
  void start() override;
  void freeze() override;
  void set_local_whiteboard(uint8_t mode) override;
  void call_proxy_function(const netbuf& packet) override;

  // Sends what the stream holds.
  virtual void flush();
  // The next update attempt, 50 ms from now.
  virtual void wait_for_update();
  // The platform's desktop driver and whiteboards; tests give their own.
  virtual vexa::refc_obj<desktop_driver> create_desktop_driver();
  virtual vexa::refc_obj<whiteboard_driver> create_whiteboard(int index);

  void commit() override { flush(); }

  // The executor all the encoder's work runs on.
  const vexa::executor& executor() const { return executor_; }

protected:
  ~encoder() override;

private:
  // Lifecycle, settings and control prevention.
  void do_start();
  void do_stop();
  void apply_settings(const encoder_settings& settings);
  void check_user_active(bool from_input);
  void release_held_input();
  void read_encodings(const std::set<int32_t>& encodings);
  // Calls f and ignores what it throws: the steps of stopping and the
  // housekeeping calls on whiteboards and the transport each run on their
  // own.
  template <class F>
  static void quietly(F f) {
    try {
      f();
    } catch (...) {
    }
  }
  // Runs work(*this) on the executor, holding a reference until then.
  template <class F>
  void post(F work) {
    executor_.execute(vexa::runnable_of([self = vexa::refc_obj<encoder>(this), work]() mutable { work(*self); }));
  }
  void post_update_after(int64_t delay_ms);
  void run_update();
  void log_stop_statistics();

  // Viewer input.
  void received_(const netbuf& block);
  bool parse_one(stream_in_nb& in);
  void client_init(stream_in& in);
  void set_pixel_format(const pixel_format& format);
  void set_encodings(const std::vector<int32_t>& encodings);
  void request_statistics();
  void client_cut_text(clipboard_record record);
  void key_event(const key_event_message& event);
  void keyboard_event(bool down, uint16_t flags, uint32_t key);
  void pointer_event(const pointer_event_message& event);
  bool control_gate_open() const { return !last_user_active_ && last_allowed_app_; }
  bool paused() const { return resume_state_ != -1; }

  // The update loop.
  void update_request(const update_request& request);
  void schedule_update(int count);
  void send_update();
  void handle_grab_error(const desktop_frame::grab_error& error);
  void take_clipboard(desktop_frame& frame, bool options_due);
  void send_clipboard();
  void erase_cursor();
  void update_translators(desktop_frame& frame);
  struct update_plan;
  void plan_cursor(desktop_frame& frame, update_plan& plan);
  void write_update(desktop_frame* frame, update_plan& plan);
  void write_drawn_cursor(desktop_frame& frame, rect_context& context);

  const vexa::errlog log_{"vskr_encoder"};
  netbuf pending_;

  // Capabilities from the viewer's encodings.
  bool cap_cursor_pos_ = false;
  bool cap_cursor_shape_ = false;
  bool cap_focus_rect_ = false;
  bool cap_unicode_keys_ = false;
  bool cap_unicode_clipboard_ = false;
  bool cap_zip_clipboard_ = false;
  bool cap_pixel_format_ = false;
  bool cap_update_options_ = false;
  bool version_3_9_ = false;
  bool cap_back_buffer_ = false;
  bool cap_monitor_streams_ = false;
  bool cap_accept_encodings_ = false;
  bool cap_copy_rect_ = false;

  int32_t resume_state_ = -2;
  bool update_scheduled_ = false;
  std::atomic<int32_t> pending_receive_{0};
  int32_t cpu_count_ = 1;
  int32_t cpu_bits_ = 1;
  vexa::cpu_usage_monitor* cpu_monitor_ = nullptr;
  // The encoder thread's last CPU shares; a sample that cannot tell leaves
  // them as they were.
  double cpu_system_ = 0;
  double cpu_user_ = 0;
  uint64_t update_options_ = 2;
  pixel_format desktop_format_;
  int32_t desktop_width_ = -1;
  int32_t desktop_height_ = -1;
  vexa_abi::Rect focus_rect_{0, 0, -1, -1};
  uint32_t driver_kind_ = 0;
  encoder_settings settings_;

  stats_window received_bytes_{stats_total::k_bucket_ms};
  stats_window request_intervals_{stats_total::k_bucket_ms};
  stats_window grab_ms_{stats_total::k_bucket_ms};
  stats_window analysis_ms_{stats_total::k_bucket_ms};
  stats_total encode_ms_;
  stats_total update_bytes_;
  stats_window wait_ms_{stats_total::k_bucket_ms};
  int64_t last_update_time_;
  int64_t last_stats_time_;

  uint8_t preferred_encoding_ = 0;
  std::set<int32_t> encodings_;
  Region requested_;
  bool lossless_ = false;
  uint32_t jpeg_level_ = 0;
  change_tracker tracker_;
  pixel_format client_format_;
  bool announce_pixel_format_ = false;
  // Set from the start: the first frame builds the translators even when
  // neither format ever changes.
  bool update_translation_ = true;

  vexa::executor executor_;
  vexa::refc_obj<encoder_ifc::transport> transport_;
  vexa::refc_obj<desktop_driver> driver_;
  vexa::refc_obj<whiteboard_driver> whiteboard0_;
  vexa::refc_obj<whiteboard_driver> whiteboard1_;

  std::set<uint32_t> pressed_keys_;
  std::set<uint32_t> filter_keys_;
  uint32_t switch_count_ = 0;

  uint32_t protocol_state_ = 0;
  bool started_ = false;
  bool clear_decoders_ = false;
  bool unicode_due_ = false;
  bool accept_encodings_due_ = false;
  bool first_input_ = false;
  stream_in_nb input_;

  bool last_user_active_ = false;
  bool last_allowed_app_ = true;
  bool first_user_active_ = true;
  bool whiteboard_notice_ = true;
  bool clipboard_notice_ = true;
  bool viewer_focused_ = true;
  bool viewer_clipboard_ = true;
  std::string pending_clipboard_;
  bool clipboard_pending_ = false;

  // The update's rectangles go here first, so that its header announces
  // exactly the rectangles written.
  netbuf body_buffer_;
  stream_out_nb body_{&body_buffer_};
  rect_encoder rects_{body_};
  bool colour_map_due_ = false;
  translator translate_;
  translator cursor_translate_;

  // Cursor state of the update loop.
  vexa_abi::Point cursor_position_;
  int64_t cursor_time_ = 0;
  vexa_abi::Point cursor_hot_spot_;
  int32_t cursor_width_ = -1;
  int32_t cursor_height_ = -1;
  std::vector<uint32_t> cursor_pixels_;
  std::vector<uint8_t> cursor_mask_;
  bool cursor_drawn_ = false;
  vexa_abi::Rect cursor_drawn_rect_{0, 0, -1, -1};
  bool cursor_marked_ = false;
  std::vector<uint32_t> cursor_buffer_;
  std::vector<monitor_entry> monitors_;
  std::vector<std::string> monitor_names_;

  // Pointer state.
  bool mouse_held_ = false;
  vexa_abi::Point last_pointer_;
  uint8_t last_mask_ = 0;
  vexa_abi::Point press_position_;
  vexa_abi::Point injected_position_;
  uint8_t injected_mask_ = 0;
  vexa_abi::Point viewer_pointer_;
  int64_t viewer_pointer_time_ = -1000000;

  uint32_t slow_grabs_ = 0;
};

}  // namespace vskr
