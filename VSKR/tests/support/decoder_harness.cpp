#include "decoder_harness.h"

#include <chrono>
#include <thread>
#include <variant>

#include "vskr/incomplete.h"
#include "vskr/rect_header.h"
#include "vskr/stream.h"
#include "vskr/vocabulary.h"

namespace vskr_testing {
namespace {

constexpr std::chrono::seconds k_bound{20};

// Version answer, security choice and ClientInit.
constexpr size_t k_handshake_answers = 12 + 1 + 1;

template <class F>
std::string written(F write) {
  netbuf out;
  vskr::stream_out_nb writer(&out);
  write(writer);
  writer.commit();
  return out.to_string();
}

recording_clipboard* g_hooked = nullptr;

vexa::refc_obj<vskr::clipboard_driver_ifc> hooked_driver() {
  return vexa::refc_obj<vskr::clipboard_driver_ifc>(g_hooked);
}

}  // namespace

recording_transport::recording_transport(int32_t frame_version) : frame_version_(frame_version) {}

void recording_transport::send(const netbuf& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  sends_.push_back(data.to_string());
  changed_.notify_all();
}

void recording_transport::disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++disconnects_;
  changed_.notify_all();
}

void recording_transport::message(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(text);
  changed_.notify_all();
}

void recording_transport::record(const netbuf&) {}

vexa_abi::refc_obj<vexa_abi::image_frame_ifc> recording_transport::create_frame(int32_t width, int32_t height,
                                                                                vexa_abi::input_event_ifc* input) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_with_input_ = frame_with_input_ || input;
  vexa_abi::refc_obj<memory_frame> frame = memory_frame::make(width, height);
  frame->set_version(frame_version_);
  frame->hold_completions(hold_completions_);
  frames_.push_back(frame);
  changed_.notify_all();
  return vexa_abi::refc_obj<vexa_abi::image_frame_ifc>(frame.raw());
}

void recording_transport::state_changed(uint32_t) {}

void recording_transport::update_area(const vexa_abi::Rect& area) {
  std::lock_guard<std::mutex> lock(mutex_);
  update_areas_.push_back(area);
}

void recording_transport::monitors(int32_t width, int32_t height, const vskr::desktop_regions& regions) {
  std::lock_guard<std::mutex> lock(mutex_);
  monitor_calls_.push_back({width, height, regions});
}

void recording_transport::clipboard_enabled(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  clipboard_states_.push_back(on);
}

void recording_transport::view_event(int32_t kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  view_events_.push_back(kind);
  changed_.notify_all();
}

void recording_transport::hold_completions(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_completions_ = on;
}

std::vector<std::string> recording_transport::sends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sends_;
}

std::vector<std::string> recording_transport::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<bool> recording_transport::clipboard_states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clipboard_states_;
}

std::vector<recording_transport::monitors_call> recording_transport::monitor_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return monitor_calls_;
}

std::vector<vexa_abi::Rect> recording_transport::update_areas() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return update_areas_;
}

std::vector<vexa_abi::refc_obj<memory_frame>> recording_transport::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

int recording_transport::disconnects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnects_;
}

bool recording_transport::wait_for_sends_above(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, k_bound, [&] { return sends_.size() > count; });
}

bool recording_transport::wait_for_disconnects(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, k_bound, [&] { return disconnects_ >= count; });
}

bool recording_transport::settle(vskr::decoder& d) {
  // Twice: the tasks that the first round's tasks post (a presented frame
  // reports itself that way) run before the second marker.
  for (int round = 0; round < 2; ++round) {
    int32_t marker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      marker = next_marker_++;
    }
    d.view_event(marker);
    std::unique_lock<std::mutex> lock(mutex_);
    const bool seen = changed_.wait_for(lock, k_bound, [&] {
      for (int32_t kind : view_events_)
        if (kind == marker) return true;
      return false;
    });
    if (!seen) return false;
  }
  return true;
}

bool recording_transport::frame_with_input() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_with_input_;
}

std::vector<vskr::client_message> recording_transport::client_messages(size_t first) const {
  std::vector<vskr::client_message> messages;
  const std::vector<std::string> all = sends();
  for (size_t i = first; i < all.size(); ++i) {
    std::string bytes = all[i];
    if (bytes.rfind("RFB ", 0) == 0) bytes.erase(0, k_handshake_answers);
    vskr::stream_in_mem in(bytes.data(), bytes.size());
    while (in.remaining()) messages.push_back(vskr::read_client_message(in));
  }
  return messages;
}

bool wait_for_references(const vskr::decoder& d, int32_t count) {
  // Nothing signals a task's end; the count is polled.
  const auto deadline = std::chrono::steady_clock::now() + k_bound;
  while (d.refc_count() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void recording_clipboard::set_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  set_texts_.push_back(text);
}

bool recording_clipboard::get_text(std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++reads_;
  if (!changed_) return false;
  changed_ = false;
  text = local_;
  return true;
}

void recording_clipboard::copy_locally(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_ = text;
  changed_ = true;
}

std::vector<std::string> recording_clipboard::set_texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_texts_;
}

int recording_clipboard::reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

clipboard_hook::clipboard_hook()
    : driver_(new recording_clipboard), saved_(vskr::clipboard_driver::create) {
  g_hooked = driver_.raw();
  vskr::clipboard_driver::create = &hooked_driver;
}

clipboard_hook::~clipboard_hook() {
  vskr::clipboard_driver::create = saved_;
  g_hooked = nullptr;
}

std::string server_handshake(uint16_t width, uint16_t height, const vskr::pixel_format& format,
                             const std::string& name) {
  return written([&](vskr::stream_out& out) {
    vskr::write_version(out, 3, 8);
    vskr::write_u8(out, 1);  // one security type: None
    vskr::write_u8(out, 1);
    vskr::write_plain_u32(out, 0);  // security result: OK
    vskr::write_plain_u16(out, width);
    vskr::write_plain_u16(out, height);
    vskr::write_pixel_format(out, format);
    vskr::write_string(out, name);
  });
}

std::string update_header(uint16_t rect_count) {
  return written([&](vskr::stream_out& out) { vskr::write_update_header(out, rect_count); });
}

std::string rect_header(uint16_t x, uint16_t y, uint16_t width, uint16_t height, int32_t encoding) {
  return written([&](vskr::stream_out& out) {
    vskr::write_rect_header(out, {x, y, width, height, encoding});
  });
}

std::string unicode_keys_update() {
  return update_header(1) + rect_header(1, 1, 0, 0, vskr::encoding::unicode_keys);
}

std::string server_cut_text(const std::string& text, uint8_t flags) {
  return written([&](vskr::stream_out& out) {
    vskr::write_cut_text(out, {text, flags, vskr::cut_text_kind::server});
  });
}

netbuf netbuf_of(const std::string& bytes) {
  netbuf buffer;
  buffer.append(bytes);
  return buffer;
}

decoder_test::decoder_test() { restart(); }

decoder_test::~decoder_test() { finish(); }

void decoder_test::finish() {
  if (!decoder) return;
  decoder->stop();
  clock.advance(10000);
  EXPECT_TRUE(wait_for_references(*decoder, 1));
  decoder.reset();
}

void decoder_test::restart(int32_t frame_version) {
  finish();
  transport = vexa::refc_obj<recording_transport>(new recording_transport(frame_version));
  decoder = vexa::refc_obj<vskr::decoder>(new vskr::decoder(vexa::refc_obj<vskr::decoder::transport>(transport)));
}

void decoder_test::deliver(const std::string& bytes) { decoder->received(netbuf_of(bytes)); }

void decoder_test::settle() { ASSERT_TRUE(transport->settle(*decoder)); }

void decoder_test::connect(uint16_t width, uint16_t height) {
  deliver(server_handshake(width, height));
  settle();
}

void decoder_test::pass(int64_t ms, int32_t still_waiting) {
  clock.advance(ms);
  // The test's holder, and the input proxy made with frame 0.
  const int32_t resting = transport->frame_with_input() ? 2 : 1;
  ASSERT_TRUE(wait_for_references(*decoder, resting + still_waiting));
}

std::vector<vskr::client_message> decoder_test::request_and_read(size_t first) {
  decoder->request_update(true);
  EXPECT_TRUE(transport->settle(*decoder));
  return transport->client_messages(first);
}

}  // namespace vskr_testing
