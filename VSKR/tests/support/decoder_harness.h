#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/netbuf.h"
#include "base/refc.h"
#include "memory_frame.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "vskr/clipboard.h"
#include "vskr/decoder.h"
#include "vskr/messages.h"
#include "vskr/pixel_format.h"

// What a decoder test puts around a decoder: the view runner's transport,
// recording everything the decoder reports and drawing into memory frames,
// a clipboard driver that records what it is given, and the sharing side's
// bytes of a handshake.

namespace vskr_testing {

// The view runner's side. The decoder calls it on its executor; the test
// reads it from its own thread through the accessors, which take the lock.
class recording_transport final : public vskr::decoder::transport {
public:
  // The frames it creates report frame_version.
  explicit recording_transport(int32_t frame_version = vexa_abi::image_frame_ifc::k_version);

  void send(const netbuf& data) override;
  void disconnect() override;
  void message(const std::string& text) override;
  void record(const netbuf& data) override;
  vexa_abi::refc_obj<vexa_abi::image_frame_ifc> create_frame(int32_t width, int32_t height,
                                                             vexa_abi::input_event_ifc* input) override;
  void state_changed(uint32_t state) override;
  void update_area(const vexa_abi::Rect& area) override;
  void monitors(int32_t width, int32_t height, const vskr::desktop_regions& regions) override;
  void black_screen(bool) override {}
  void desktop_driver(uint32_t) override {}
  void server_name(const std::string&) override {}
  void clipboard_enabled(bool on) override;
  void control_view(bool) override {}
  void view_event(int32_t kind) override;

  // Frames created from now on hold their completions (memory_frame).
  void hold_completions(bool on);

  struct monitors_call {
    int32_t width;
    int32_t height;
    vskr::desktop_regions regions;
  };

  // Copies, under the lock.
  std::vector<std::string> sends() const;
  std::vector<std::string> messages() const;
  std::vector<bool> clipboard_states() const;
  std::vector<monitors_call> monitor_calls() const;
  std::vector<vexa_abi::Rect> update_areas() const;
  std::vector<vexa_abi::refc_obj<memory_frame>> frames() const;
  int disconnects() const;

  // Wait until there have been more than count sends, or count
  // disconnects, or a generous bound passes; false then.
  bool wait_for_sends_above(size_t count);
  bool wait_for_disconnects(int count);
  // Waits until every task posted to d before the call, and those they
  // post, have run.
  bool settle(vskr::decoder& d);
  // Whether a frame was made with the input proxy, which then holds the
  // decoder.
  bool frame_with_input() const;

  // The client messages of the sends from index first on; the bytes of
  // the handshake answers (version, security choice, ClientInit) are
  // skipped in the send that carries them.
  std::vector<vskr::client_message> client_messages(size_t first = 0) const;

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int32_t frame_version_;
  bool hold_completions_ = false;
  std::vector<std::string> sends_;
  std::vector<std::string> messages_;
  std::vector<bool> clipboard_states_;
  std::vector<monitors_call> monitor_calls_;
  std::vector<vexa_abi::Rect> update_areas_;
  std::vector<vexa_abi::refc_obj<memory_frame>> frames_;
  std::vector<int32_t> view_events_;
  int disconnects_ = 0;
  bool frame_with_input_ = false;
  int32_t next_marker_ = 1000;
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

// The sharing side's bytes from its version to ServerInit, at protocol
// 3.8 with security None.
std::string server_handshake(uint16_t width, uint16_t height, const vskr::pixel_format& format = vskr::k_bgr32,
                             const std::string& name = "desk");

// A FramebufferUpdate header (plain) and a rectangle header.
std::string update_header(uint16_t rect_count);
std::string rect_header(uint16_t x, uint16_t y, uint16_t width, uint16_t height, int32_t encoding);

// A whole FramebufferUpdate of one UnicodeKeys rectangle: the sharing side
// takes Unicode keys and Unicode clipboard text.
std::string unicode_keys_update();

// A ServerCutText as the sharing side writes it.
std::string server_cut_text(const std::string& text, uint8_t flags = 0);

netbuf netbuf_of(const std::string& bytes);

// A decoder over a recording transport and a recording clipboard, on the
// test clock, with focus changes applied at once (no combining window).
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

  vexa_testing::flag_switch combine{"2019-09-23 LIB-1043 combine focus events within 100ms", false};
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
