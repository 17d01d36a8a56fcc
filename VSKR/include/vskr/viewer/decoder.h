#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/task.h"
#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/input_event_abi.h"
#include "vskr/codec/jpeg_codec.h"
#include "vskr/codec/mem_buf.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/zlib_stream.h"
#include "vskr/frames/desktop_regions.h"
#include "vskr/frames/mouse_cursor.h"
#include "vskr/protocol/clipboard.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/rect_payloads.h"
#include "vskr/protocol/transport.h"
#include "vskr/protocol/vocabulary.h"
#include "vskr/viewer/decoder_statistics.h"
#include "vskr/viewer/input_proxy.h"

// The viewing side's end of the streaming protocol. The view runner makes
// one decoder per viewed desktop, feeds it the sharing side's bytes and
// implements its transport; the viewer's input proxy drives it through the
// input_proxy operations. Every operation posts its work to the decoder's
// own serial executor over the process's decoder pool, so the fields below
// are only touched there (the few atomics excepted) and need no lock.
//
// The class is built from several source units, one per concern:
// decoder.cpp (object, receive state machine, stop), decoder_requests.cpp
// (requests, view control, input), decoder_clipboard.cpp,
// decoder_present.cpp (monitors, pointer shape and drawing, presentation,
// debug drawing) and decoder_stats.cpp (statistics, quality presets,
// keyboard mode texts).

namespace vskr {

class decoder : public sink_i, private stream_out_nb, public input_proxy {
public:
  enum decoder_keyboard_mode : int32_t {
    keyboard_remote = 0,  // keys travel as keysyms the remote layout interprets
    keyboard_local = 1,   // the local layout's characters may travel as Unicode
    keyboard_auto = 2,    // chosen by the decoder; stored as local
  };

  // Bits of the debug drawing of changed rectangles.
  enum debug_changes : uint32_t {
    debug_none = 0,
    debug_buffer_0 = 1,       // borders around rectangles drawn into buffer 0
    debug_other_buffers = 2,  // borders around rectangles drawn into any other buffer
  };

  // Indices of the statistics records; posted statistic reports carry them.
  using decoder_stats = decoder_stat;

  // Protocol states, reported through transport::state_changed.
  enum protocol : uint32_t {
    state_version = 0,          // expects the server's version
    state_security_types = 1,   // expects the offered security types
    state_security_result = 2,  // expects the security result
    state_server_init = 3,      // expects ServerInit
    state_messages = 4,         // between messages
    state_update = 5,           // inside a FramebufferUpdate
    state_stopped = 6,          // final; input is dropped
  };

  // The view runner's side of a decoder. The decoder calls it only from its
  // executor, one call at a time.
  class transport : public transport_rec_i {
  public:
    // A new frame of width x height for the decoder to draw into, or none.
    // input is the frame's input owner (frame 0 only), else null.
    virtual vexa_abi::refc_obj<vexa_abi::image_frame_ifc> create_frame(int32_t width, int32_t height,
                                                                       vexa_abi::input_event_ifc* input) = 0;
    virtual void state_changed(uint32_t state) = 0;
    // The area of the remote desktop that the view shows.
    virtual void update_area(const vexa_abi::Rect& area) = 0;
    // A monitor-streams rectangle is being read.
    virtual void monitor_streams_seen() {}
    virtual void monitors(int32_t width, int32_t height, const desktop_regions& regions) = 0;
    virtual void black_screen(bool on) = 0;
    // The sharing side's capture driver kind (desktop_driver_kind).
    virtual void desktop_driver(uint32_t kind) = 0;
    virtual void server_name(const std::string& name) = 0;
    virtual void input_state(bool /*unicode_keys*/, bool /*unicode_clipboard*/, decoder_keyboard_mode /*mode*/,
                             bool /*unicode_enabled*/) {}
    virtual void clipboard_enabled(bool on) = 0;
    virtual void control_view(bool on) = 0;
    // 0 full screen, 1 force the host's focus.
    virtual void view_event(int32_t kind) = 0;
  };

  // Takes a counted reference to t. The decoder starts with the quality
  // "high_speed", keyboard mode auto, and reports the clipboard as enabled,
  // control as allowed, no black screen and capture driver 0.
  explicit decoder(const vexa::refc_obj<transport>& t);

  // --- sink_i: any thread, return at once ---------------------------------
  void stop() override;
  void received(const netbuf& data) override;

  // --- input_proxy: any thread, return at once (see decoder_requests.cpp) ---
  void pointer(int32_t x, int32_t y, uint32_t mask) override;
  void key(int32_t method, bool down, uint32_t key) override;
  void visible(bool on) override;
  void focus(bool on) override;
  // Exchanges the layout state on the caller's thread; a change posts the
  // input state report.
  void layout_changed(uint32_t value) override;
  // On the caller's thread: Unicode keys are confirmed and the keyboard
  // mode is local.
  bool unicode_enabled() override;
  void view_event(int32_t& kind) override;

  // The platform's clipboard driver, or none; called once, at ServerInit.
  virtual vexa::refc_obj<clipboard_driver_ifc> create_clipboard_driver();

  // --- View runner operations: any thread, return at once -----------------
  // Logs "request2:%1%" here, then sends a request on the executor.
  void request_update(bool incremental);
  void set_focus_rect(const vexa_abi::Rect& rect);
  void set_direct_keys(const std::string& keys);
  void set_keyboard_mode(decoder_keyboard_mode mode);
  void set_control_allowed(bool allowed);
  void set_debug_flags(debug_changes flags);
  // Clipboard (decoder_clipboard.cpp).
  void set_clipboard_enabled(bool enabled);
  void type_clipboard();
  // Quality request by preset id (decoder_stats.cpp).
  void set_pixel_format(const std::string& id);

  // --- Statistics, presets, keyboard mode texts (decoder_stats.cpp) --------
  // Caller's thread, no decoder state.
  static decoder_keyboard_mode keyboard_mode_from_string(const std::string& text);
  static std::string keyboard_mode_to_string(decoder_keyboard_mode mode);
  static void quality_list(quorjson::element& list);
  static void stats_descriptions(std::map<std::string, std::string>& out);
  // On the executor: the reported statistics' current values.
  void stats(std::map<std::string, int32_t>& out);

  // The decoder's serial executor, for the view runner's work that must
  // not run beside the decoder's own (stats above). Valid while the decoder
  // lives.
  vexa::executor executor() { return executor_.as_executor(); }

  // The completion callback of a presented frame (decoder_present.cpp).
  class frame_presented;

protected:
  // Runs the stop directly, so that a decoder never stopped still
  // unregisters its frames and disconnects its transport.
  ~decoder() override;

private:
  // Posts member m with copies of args; the task holds a reference to the
  // decoder and its result (or exception) is dropped.
  template <class M, class... A>
  void post(M m, A... args) {
    vexa::start_member_call(executor_.as_executor(), vexa::refc_obj<decoder>(this), m, std::move(args)...);
  }
  // Posts member m to run once the relative clock reaches now + delay_ms.
  void post_after(int64_t delay_ms, void (decoder::*m)(int32_t));

  // === Object and receive state machine (decoder.cpp) ======================
  // The output stream's commit: what the handlers wrote goes out in one send.
  void commit() override;
  void received_(const netbuf& data);
  void stop_();
  void set_state(uint32_t state);
  // One message, one rectangle or one handshake step; throws
  // vskr::incomplete when its bytes have not all arrived.
  void step(stream_in& in);
  void read_server_init(stream_in& in);
  void read_message(stream_in& in);
  void read_rectangle(stream_in& in);
  void read_back_buffer_rect(stream_in& in, const rect_header& header);
  void read_cursor_rect(stream_in& in, const rect_header& header);
  void read_desktop_size(const rect_header& header);
  void read_focus_rect(const rect_header& header);
  void read_unicode_keys(const rect_header& header);
  void read_update_options(const rect_header& header);
  void read_monitor_streams_rect(stream_in& in);
  // Checks a pixel rectangle against the desktop and removes the drawn
  // pointer it would overlap; throws "invalid update sizes".
  void rect_prologue(const vexa_abi::Rect& rect);
  void end_update();
  // Frame 0 carries the input proxy wrapper (made when missing). Throws
  // "frame allocation failed" when the transport gives no frame, which
  // stops the stream.
  void create_frame(int index);
  void release_frames();
  vexa_abi::image_frame_ifc& current_frame();
  void colour_map_entries(const colour_map_message& message);

  // === Requests and view control (decoder_requests.cpp) ====================
  void send_update_request(bool incremental);
  void build_update_request(stream_out& out);
  void request_if_visible(int32_t ignored);
  void report_update_area();
  void report_input_state();
  void send_input(stream_out_nb& out, netbuf& buffer);
  void flush_held_input();
  void build_colour_table();
  void set_focus_rect_(const vexa_abi::Rect& rect);
  void set_direct_keys_(const std::string& keys);
  void set_keyboard_mode_(decoder_keyboard_mode mode);
  void set_control_allowed_(bool allowed);
  void set_debug_flags_(debug_changes flags);
  void handle_visible(bool on);
  void handle_focus(bool on, bool combine, int32_t timer);
  void handle_pointer(vexa_abi::Point position, uint32_t mask);
  void handle_key(uint32_t method, bool down, uint32_t key);
  void release_mouse_hold(int32_t ignored);
  void report_input_state_task();
  void forward_view_event(int32_t kind);
  // Sends a finished message (or nothing when empty), counting its bytes.
  void send_now(netbuf& data);

  // === Clipboard (decoder_clipboard.cpp) ===================================
  void set_clipboard_enabled_(bool enabled);
  void type_clipboard_();
  // A received ServerCutText: kept for the local clipboard while the
  // exchange and control are allowed, else dropped.
  void clipboard_received(clipboard_record record);
  // Appends the pending outgoing text as ClientCutText.
  void append_clipboard(stream_out& out);
  // The clipboard step of a real focus change.
  void clipboard_focus_changed(bool gained);
  void check_local_clipboard(int32_t ignored);
  // The exchange is on, control allowed and a driver exists.
  bool clipboard_available() const;

  // === Monitors, pointer, presentation, debug drawing (decoder_present.cpp)
  void set_regions(const desktop_regions& regions);
  void render_pointer(bool show);
  void update_pointer_flag(bool outside);
  void log_bug_check(const std::string& text);
  // Takes a received visible shape; false when it equals the current one.
  bool take_pointer_shape(int32_t hot_x, int32_t hot_y, const rect_header& header, const cursor_shape& shape);
  // Whether rect meets the area of the drawn pointer.
  bool pointer_overlaps(const vexa_abi::Rect& rect) const;
  // Presents the frame of current_buffer with a completion callback.
  void present_frame();
  void choose_debug_colour();
  void draw_change_border(const vexa_abi::Rect& rect);

  // === Statistics and quality presets (decoder_stats.cpp) ==================
  // The body of the quality request.
  void set_pixel_format_(const std::string& id);
  void apply_pixel_format(const pixel_format& format, int32_t encoding);
  // Any thread: posts add_statistic.
  void post_statistic(decoder_stats index, unsigned long value);
  void add_statistic(decoder_stats index, unsigned long value);

  // === Fields of the object and the receive state machine ==================
  vexa::refc_obj<transport> transport_;
  vexa::queued_executor executor_;
  uint32_t protocol_state_ = state_version;
  stream_in_nb input_;
  netbuf output_;
  bool compact_allowed_ = false;
  bool update_compact_ = false;
  int32_t update_left_ = 0;
  int32_t update_rect_count_ = 0;
  // The current update draws no new frame (a repeated pointer shape).
  bool update_no_frame_ = false;
  bool stream_paused_ = false;
  // Buffer 0 is shown, buffer 1 is the back buffer.
  std::array<vexa_abi::refc_obj<vexa_abi::image_frame_ifc>, 2> frames_;
  int32_t current_buffer_ = 0;
  bool old_frame_ = false;
  int32_t desktop_width_ = -1;
  int32_t desktop_height_ = -1;
  pixel_format server_pixel_format_;
  std::string desktop_name_;
  desktop_regions regions_;
  bool peer_sends_pixel_format_ = false;
  vexa::refc_obj<clipboard_driver_ifc> clipboard_driver_;
  vexa::refc_obj<stream_decompress> zrle_decompressor_;
  std::unique_ptr<jpeg_decoder> jpeg_decoder_;
  int32_t presented_frames_ = 0;
  int32_t present_backoff_ = 0;
  bool bug_check_logged_ = false;
  bool black_screen_on_ = false;
  bool zip_clipboard_ = false;
  bool unicode_keys_ = false;
  bool unicode_clipboard_ = false;

  // === Fields of requests and view control =================================
  bool full_update_needed_ = true;
  int64_t last_request_time_ = 0;
  vexa_abi::Rect viewer_rect_{0, 0, -1, -1};
  vexa_abi::Rect server_focus_rect_{0, 0, -1, -1};
  pixel_format pending_pixel_format_{};
  int32_t pending_encoding_ = 0;
  bool preset_flag_ = false;
  uint32_t preset_level_ = 0;
  std::array<colour_map_colour, 256> colour_map_{};
  std::array<uint32_t, 256> colour_table_{};
  bool visible_ = true;
  bool focused_ = false;
  bool request_deferred_ = false;
  decoder_keyboard_mode keyboard_mode_ = keyboard_local;
  std::atomic<int32_t> layout_state_{1};
  bool control_allowed_ = true;
  bool annotation_forwarding_ = false;
  std::atomic<int32_t> pending_pointer_events_{0};
  uint32_t last_pointer_mask_ = 0xFFFFFFFF;
  vexa_abi::Point pointer_position_{0, 0};
  int32_t input_hold_ = 0;
  netbuf held_input_;
  // The task id of the pending focus window, 0 for none.
  int64_t focus_timer_ = 0;
  std::string direct_keys_;
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> input_proxy_wrapper_;
  uint32_t debug_draw_ = debug_none;

  // === Fields of the clipboard =============================================
  // The exchange is switched on.
  bool clipboard_active_ = true;

  // The last local text taken for sending, and whether it still has to go.
  std::string outgoing_text_;
  bool outgoing_pending_ = false;
  // The last text from the sharing side, and whether it still has to go
  // onto the local clipboard.
  std::string received_text_;
  bool received_pending_ = false;
  // Each notice is shown once per decoder.
  bool size_notice_allowed_ = true;
  bool typing_notice_allowed_ = true;

  // === Fields of monitors, pointer and presentation ========================
  mouse_cursor pointer_shape_;
  // Where a received shape is decoded; it keeps the old buffers for reuse.
  mouse_cursor incoming_shape_;
  bool pointer_shape_known_ = false;
  // The decoder's own pointer is drawn into frame 0 (frames below version 4).
  bool pointer_drawn_ = false;
  vexa_abi::Rect drawn_area_{0, 0, -1, -1};
  // The frame pixels under the drawn pointer, shape-sized; the drawn area's
  // first pixel is at save_offset_.
  mem_buf save_under_;
  int32_t save_offset_ = 0;
  // The last value given to frame 0's flag.
  bool pointer_flag_ = false;
  uint32_t debug_colour_ = 0;

  // === Fields of the statistics ============================================
  decoder_statistics statistics_;
};

}  // namespace vskr
