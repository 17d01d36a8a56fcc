#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/netbuf.h"
#include "base/refc.h"
#include "decoder_harness.h"
#include "memory_frame.h"
#include "vskr/decoder.h"
#include "vskr/messages.h"
#include "vskr/pixel_format.h"
#include "vskr/stream.h"

// A decoder driven the way a sharing side drives it, for the tests of the
// receive state machine and the requests and for the benchmarks: the
// transport keeps every byte sent in one string and every call in order,
// can forward the bytes to a real server and can hold the executor; the
// frames are in-memory frames that keep which one carries the input proxy.

namespace vskr_testing::script {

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

// Records what the decoder tells its view runner. Calls come from the
// decoder's executor; the test reads under lock() or after wait().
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

  // Waits up to 30 s for condition, checked under the lock at every call.
  bool wait(const std::function<bool()>& condition);
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

  // The version new frames report.
  int32_t frame_version = vexa_abi::image_frame_ifc::k_version;
  // Where sent bytes go besides the record (a connection to a real
  // server); set before the decoder sends anything.
  std::function<void(const netbuf&)> forward;
  // A view event of this kind holds the decoder's executor until
  // release_block, so that a test can queue work behind it.
  void block_on(int32_t kind);
  void release_block();

  // Everything below is guarded by the lock.
  std::string sent;
  int sends = 0;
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
  void notify();

  int32_t blocking_kind_ = -1;
  bool released_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
};

// A decoder over a recording transport.
struct decoder_harness {
  decoder_harness();
  ~decoder_harness();

  // Returns once every task posted to the decoder before it has run.
  void sync();
  // Once the decoder has stopped, sync cannot reach it: returns once no
  // posted task holds it any more.
  void settle();
  void deliver(const std::string& bytes) { decoder->received(netbuf_of(bytes)); }
  // What the decoder sent after its handshake answers (3.8), from offset on.
  std::string sent_after_handshake();
  // The frame the decoder draws into as buffer index (the last one made).
  memory_frame& frame(int index = 0);

  vexa::refc_obj<recording_transport> transport;
  vexa::refc_obj<vskr::decoder> decoder;

private:
  int32_t next_marker_ = 1000;
};

}  // namespace vskr_testing::script
