#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "memory_frame.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/clipboard.h"
#include "vskr/protocol/messages.h"
#include "vskr/viewer/decoder.h"

// What a decoder test puts around a decoder: the view runner's transport,
// recording everything the decoder reports and drawing into memory frames,
// a clipboard driver that records what it is given, the sharing side's
// bytes of a handshake, and the pinned flags. The receive state machine's
// tests, the benchmarks and the x11vnc test drive a decoder_harness; the
// clipboard, presentation and statistics tests derive from decoder_test.

namespace vskr_testing {

// The bytes a writer puts into a fresh stream.
std::string bytes_of(const std::function<void(vskr::stream_out&)>& write);

// A sharing side's handshake: the version text for major.minor, the
// security type None, a successful result and ServerInit.
std::string server_handshake(int width, int height, const vskr::pixel_format& format = vskr::k_bgr32,
                             const std::string& name = "test\\desk", int major = 3, int minor = 8);
// The viewer's handshake answers for a 3.8 server: its version, None and
// the shared flag.
std::string viewer_handshake(int major = 3, int minor = 8);

// The viewer's messages in bytes, in order; throws when they do not parse
// whole.
std::vector<vskr::client_message> client_messages(const std::string& bytes);
// The update requests among them.
std::vector<vskr::update_request> update_requests(const std::string& bytes);

// The view runner's side: records what the decoder tells it. Calls come
// from the decoder's executor; the test reads the records under lock(),
// copies them with copy_of, or waits for them with wait().
class recording_transport final : public vskr::decoder::transport {
public:
  void send(const netbuf& data) override;
  void disconnect() override;
  void message(const std::string& text) override;
  void record(const netbuf& data) override;
  vexa_abi::refc_obj<vexa_abi::image_frame_ifc> create_frame(int32_t width, int32_t height,
                                                             vexa_abi::input_event_ifc* input) override;
  void state_changed(uint32_t state) override;
  void update_area(const vexa_abi::Rect& area) override;
  void monitors(int32_t width, int32_t height, const vskr::desktop_regions& regions) override;
  void black_screen(bool on) override;
  void desktop_driver(uint32_t kind) override;
  void server_name(const std::string& name) override;
  void input_state(bool unicode_keys, bool unicode_clipboard, vskr::decoder::decoder_keyboard_mode mode,
                   bool enabled) override;
  void clipboard_enabled(bool on) override;
  void control_view(bool on) override;
  void view_event(int32_t kind) override;

  // Waits up to a generous bound for condition, checked under the lock at
  // every call; false when it never held.
  bool wait(const std::function<bool()>& condition);
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  // A record copied under the lock.
  template <class T>
  T copy_of(const T& record) {
    auto l = lock();
    return record;
  }

  size_t send_count() {
    auto l = lock();
    return sends.size();
  }

  // Until there have been more than count sends, or count disconnects.
  bool wait_for_sends_above(size_t count);
  bool wait_for_disconnects(int count);
  // Returns once every task posted to d before the call has run: a view
  // event of a marker kind goes through the executor.
  bool sync(vskr::decoder& d);
  // Twice: the tasks that the first round's tasks post (a presented frame
  // reports itself that way) have run too.
  bool settle(vskr::decoder& d);
  // Runs work while d's executor is held, so that work may read the
  // frames the decoder draws while updates keep coming; false (work not
  // run) when the executor did not get there.
  bool while_held(vskr::decoder& d, const std::function<void()>& work);
  // Whether a frame was made with the input proxy, which then holds the
  // decoder.
  bool frame_with_input();
  // What the decoder sent after its handshake answers (3.8); the caller
  // holds the lock (inside wait, it does).
  std::string sent_after_answers() const;
  // The client messages of the sends from index first on; the viewer's
  // handshake answers are skipped in the send that carries them.
  std::vector<vskr::client_message> client_messages(size_t first = 0);

  // Where sent bytes go besides the record (a connection to a real
  // server); set before the decoder sends anything.
  std::function<void(const netbuf&)> forward;
  // A view event of this kind holds the decoder's executor until
  // release_block, so that a test can queue work behind it.
  void block_on(int32_t kind);
  void release_block();

  // Everything below is guarded by the lock.
  // The version new frames report, and whether they hold their
  // completions (memory_frame).
  int32_t frame_version = vexa_abi::image_frame_ifc::k_version;
  bool hold_completions = false;
  // The host has no frame to give: create_frame answers none.
  bool refuse_frames = false;
  // Each send, and all of them in one string.
  std::vector<std::string> sends;
  std::string sent;
  std::string recorded;
  int disconnects = 0;
  std::vector<std::string> messages;
  std::vector<uint32_t> states;
  std::vector<vexa_abi::Rect> areas;
  struct monitors_call {
    int32_t width;
    int32_t height;
    vskr::desktop_regions regions;
  };
  std::vector<monitors_call> monitor_calls;
  std::vector<bool> black_screens;
  std::vector<uint32_t> drivers;
  std::vector<std::string> names;
  struct input_state_call {
    bool unicode_keys;
    bool unicode_clipboard;
    vskr::decoder::decoder_keyboard_mode mode;
    bool enabled;
  };
  std::vector<input_state_call> input_states;
  std::vector<bool> clipboard_states;
  std::vector<bool> control_views;
  std::vector<int32_t> view_events;
  struct frame_call {
    int32_t width;
    int32_t height;
    bool with_input;
    vexa_abi::refc_obj<memory_frame> frame;
  };
  std::vector<frame_call> frames;

private:
  int32_t blocking_kind_ = -1;
  bool released_ = false;
  int32_t next_marker_ = 1000;

  std::mutex mutex_;
  std::condition_variable changed_;
};

// Waits until d holds exactly count references: posted and timed tasks each
// hold one until they have run, so this is how a test knows that a timed
// task has come and gone. False after a generous bound.
bool wait_for_references(const vskr::decoder& d, int32_t count);

// A clipboard driver that records the texts it is given and answers
// get_text from a local text the test sets. Thread-safe.
class recording_clipboard final : public vskr::clipboard_driver_ifc {
public:
  void set_text(const std::string& text) override;
  bool get_text(std::string& text) override;

  // A local copy: the next get_text answers it.
  void copy_locally(const std::string& text);
  std::vector<std::string> set_texts() const;
  int reads() const;

private:
  mutable std::mutex mutex_;
  std::string local_;
  bool changed_ = false;
  std::vector<std::string> set_texts_;
  int reads_ = 0;
};

// While it lives, vskr::clipboard_driver::create answers its driver.
class clipboard_hook {
public:
  clipboard_hook();
  ~clipboard_hook();
  clipboard_hook(const clipboard_hook&) = delete;
  clipboard_hook& operator=(const clipboard_hook&) = delete;

  recording_clipboard& driver() { return *driver_; }

private:
  vexa::refc_obj<recording_clipboard> driver_;
  vskr::clipboard_driver::create_fn saved_;
};

// A FramebufferUpdate header (plain) and a rectangle header.
std::string update_header(uint16_t rect_count);
std::string rect_header(uint32_t x, uint32_t y, uint32_t width, uint32_t height, int32_t encoding);

// One BGR32 pixel (the handshake's default format) of colour 0xRRGGBB.
std::string pixel32(uint32_t colour);
// A Raw rectangle of one BGR32 colour.
std::string raw_rect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour);
// A Cursor rectangle of one BGR32 colour with every mask byte as given.
std::string cursor_rect(int32_t hot_x, int32_t hot_y, int32_t width, int32_t height, uint32_t colour,
                        uint8_t mask_byte = 0xFF);

// A whole FramebufferUpdate of one UnicodeKeys rectangle: the sharing side
// takes Unicode keys and Unicode clipboard text.
std::string unicode_keys_update();

// A ServerCutText as the sharing side writes it.
std::string server_cut_text(const std::string& text, uint8_t flags = 0);

netbuf netbuf_of(const std::string& bytes);

// A decoder over a recording transport, on the real clock.
struct decoder_harness {
  decoder_harness();
  ~decoder_harness();

  // Returns once every task posted to the decoder before it has run.
  void sync();
  // Once the decoder has stopped, sync cannot reach it: returns once no
  // posted task holds it any more.
  void settle();
  void deliver(const std::string& bytes) { decoder->received(netbuf_of(bytes)); }
  // What the decoder sent after its handshake answers (3.8).
  std::string sent_after_handshake();
  // The frame the decoder draws into as buffer index (the last one made).
  memory_frame& frame(int index = 0);

  vexa::refc_obj<recording_transport> transport;
  vexa::refc_obj<vskr::decoder> decoder;
};

// The product table switches several of the decoder's fix flags on; while
// this lives they are at their built-in defaults (off), so that a test
// starts from those and switches on what it tests.
class product_flags_off {
  vexa_testing::flag_switch monitor_streams_{"2019-09-23 LIB-1043 decoder read monitor streams", false};
  vexa_testing::flag_switch combine_focus_{"2019-09-23 LIB-1043 combine focus events within 100ms", false};
  vexa_testing::flag_switch clipboard_status_{"2019-01-08 LIB-970 send viewer clipboard status", false};
  vexa_testing::flag_switch unicode_only_{"2019-01-24 LIB-984 type clipboard depends on unicode only", false};
  vexa_testing::flag_switch annotation_{
      "2018-07-17 QUORLUMVAR-5084 enable annotation tools when remote desktop control is disabled", false};
  vexa_testing::flag_switch forward_flags_{"2020-03-23 LIB-1091 forward flags to proxy", false};
};

// A decoder over a recording transport and a recording clipboard, on the
// test clock, with the product's flags off (focus changes then apply at
// once, without the combining window).
class decoder_test : public ::testing::Test {
protected:
  decoder_test();
  ~decoder_test() override;

  // Stops the decoder; timed tasks still waiting become due and let it go.
  void finish();
  // A new decoder over a new transport whose frames report frame_version.
  void restart(int32_t frame_version = vexa_abi::image_frame_ifc::k_version);

  void deliver(const std::string& bytes);
  // Waits until the tasks posted so far have run.
  void settle();
  // The handshake up to the first request, then settled.
  void connect(uint16_t width = 64, uint16_t height = 32);
  // Moves the clock on and waits until the timed tasks then due have run
  // (those still waiting keep their references).
  void pass(int64_t ms, int32_t still_waiting = 0);
  // Asks for an incremental update; the client messages of the sends from
  // index first on.
  std::vector<vskr::client_message> request_and_read(size_t first);

  product_flags_off flags;
  vexa_testing::manual_clock clock;
  clipboard_hook hook;
  recording_clipboard& local = hook.driver();
  vexa::refc_obj<recording_transport> transport;
  vexa::refc_obj<vskr::decoder> decoder;
};

// The client messages of one kind.
template <class T>
std::vector<T> only(const std::vector<vskr::client_message>& messages) {
  std::vector<T> found;
  for (const auto& m : messages)
    if (const T* t = std::get_if<T>(&m)) found.push_back(*t);
  return found;
}

}  // namespace vskr_testing
