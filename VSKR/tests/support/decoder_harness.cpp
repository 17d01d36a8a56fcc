#include "decoder_harness.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <variant>

#include "vskr/codec/stream.h"
#include "vskr/protocol/handshake.h"
#include "vskr/protocol/incomplete.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/rect_payloads.h"
#include "vskr/protocol/vocabulary.h"

namespace vskr_testing {
namespace {

constexpr std::chrono::seconds k_bound{30};

recording_clipboard* g_hooked = nullptr;

vexa::refc_obj<vskr::clipboard_driver_ifc> hooked_driver() {
  return vexa::refc_obj<vskr::clipboard_driver_ifc>(g_hooked);
}

}  // namespace

std::string bytes_of(const std::function<void(vskr::stream_out&)>& write) {
  netbuf buffer;
  {
    vskr::stream_out_nb out(&buffer);
    write(out);
    out.commit();
  }
  return buffer.to_string();
}

std::string server_handshake(int width, int height, const vskr::pixel_format& format, const std::string& name,
                             int major, int minor) {
  return bytes_of([&](vskr::stream_out& out) {
    vskr::write_version(out, major, minor);
    vskr::write_u8(out, 1);
    vskr::write_u8(out, 1);
    vskr::write_plain_u32(out, 0);
    vskr::server_write_init(
        out, vskr::server_init{static_cast<uint32_t>(width), static_cast<uint32_t>(height), format, name});
  });
}

std::string viewer_handshake(int major, int minor) {
  return bytes_of([&](vskr::stream_out& out) {
    vskr::write_version(out, major, minor);
    vskr::write_u8(out, 1);
    vskr::write_u8(out, 1);
  });
}

std::vector<vskr::client_message> client_messages(const std::string& bytes) {
  std::vector<vskr::client_message> messages;
  vskr::stream_in_mem in(bytes.data(), bytes.size());
  try {
    while (in.remaining() > 0) messages.push_back(vskr::read_client_message(in));
  } catch (const vskr::incomplete&) {
    throw std::runtime_error("viewer messages end in the middle of one");
  }
  return messages;
}

std::vector<vskr::update_request> update_requests(const std::string& bytes) {
  std::vector<vskr::update_request> requests;
  for (const vskr::client_message& m : client_messages(bytes)) {
    if (const auto* r = std::get_if<vskr::update_request>(&m)) requests.push_back(*r);
  }
  return requests;
}

bool recording_transport::wait(const std::function<bool()>& condition) {
  std::unique_lock<std::mutex> l(mutex_);
  return changed_.wait_for(l, k_bound, condition);
}

#define RECORD(statement)                 \
  do {                                    \
    std::lock_guard<std::mutex> l(mutex_); \
    statement;                            \
    changed_.notify_all();                \
  } while (0)

void recording_transport::send(const netbuf& data) {
  if (forward) forward(data);
  RECORD(sends.push_back(data.to_string()); sent += sends.back());
}
void recording_transport::disconnect() { RECORD(++disconnects); }
void recording_transport::message(const std::string& text) { RECORD(messages.push_back(text)); }
void recording_transport::record(const netbuf& data) { RECORD(recorded += data.to_string()); }

vexa_abi::refc_obj<vexa_abi::image_frame_ifc> recording_transport::create_frame(int32_t width, int32_t height,
                                                                                vexa_abi::input_event_ifc* input) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (refuse_frames) return {};
  }
  vexa_abi::refc_obj<memory_frame> frame = memory_frame::make(width, height);
  RECORD(frame->set_version(frame_version); frame->hold_completions(hold_completions);
         frames.push_back({width, height, input != nullptr, frame}));
  return vexa_abi::refc_obj<vexa_abi::image_frame_ifc>(frame.raw());
}

void recording_transport::state_changed(uint32_t state) { RECORD(states.push_back(state)); }
void recording_transport::update_area(const vexa_abi::Rect& area) { RECORD(areas.push_back(area)); }
void recording_transport::monitors(int32_t width, int32_t height, const vskr::desktop_regions& regions) {
  RECORD(monitor_calls.push_back({width, height, regions}));
}
void recording_transport::black_screen(bool on) { RECORD(black_screens.push_back(on)); }
void recording_transport::desktop_driver(uint32_t kind) { RECORD(drivers.push_back(kind)); }
void recording_transport::server_name(const std::string& name) { RECORD(names.push_back(name)); }
void recording_transport::input_state(bool unicode_keys, bool unicode_clipboard,
                                      vskr::decoder::decoder_keyboard_mode mode, bool enabled) {
  RECORD(input_states.push_back({unicode_keys, unicode_clipboard, mode, enabled}));
}
void recording_transport::clipboard_enabled(bool on) { RECORD(clipboard_states.push_back(on)); }
void recording_transport::control_view(bool on) { RECORD(control_views.push_back(on)); }
void recording_transport::view_event(int32_t kind) {
  {
    std::unique_lock<std::mutex> l(mutex_);
    view_events.push_back(kind);
    changed_.notify_all();
    if (kind == blocking_kind_) changed_.wait(l, [&] { return released_; });
  }
}

void recording_transport::block_on(int32_t kind) {
  std::lock_guard<std::mutex> l(mutex_);
  blocking_kind_ = kind;
  released_ = false;
}

void recording_transport::release_block() {
  RECORD(released_ = true);
}

#undef RECORD

bool recording_transport::wait_for_sends_above(size_t count) {
  return wait([&] { return sends.size() > count; });
}

bool recording_transport::wait_for_disconnects(int count) {
  return wait([&] { return disconnects >= count; });
}

bool recording_transport::sync(vskr::decoder& d) {
  int32_t marker;
  {
    auto l = lock();
    marker = next_marker_++;
  }
  d.view_event(marker);
  return wait([&] {
    for (const int32_t kind : view_events)
      if (kind == marker) return true;
    return false;
  });
}

bool recording_transport::while_held(vskr::decoder& d, const std::function<void()>& work) {
  int32_t marker;
  {
    auto l = lock();
    marker = next_marker_++;
    blocking_kind_ = marker;
    released_ = false;
  }
  d.view_event(marker);
  const bool held = wait([&] {
    for (const int32_t kind : view_events)
      if (kind == marker) return true;
    return false;
  });
  if (held) work();
  release_block();
  return held;
}

bool recording_transport::frame_with_input() {
  auto l = lock();
  for (const frame_call& f : frames)
    if (f.with_input) return true;
  return false;
}

std::string recording_transport::sent_after_answers() const {
  const size_t skip = viewer_handshake().size();
  return sent.size() > skip ? sent.substr(skip) : std::string();
}

bool recording_transport::settle(vskr::decoder& d) { return sync(d) && sync(d); }

std::vector<vskr::client_message> recording_transport::client_messages(size_t first) {
  const std::vector<std::string> all = copy_of(sends);
  const std::string answers = viewer_handshake();
  std::vector<vskr::client_message> messages;
  for (size_t i = first; i < all.size(); ++i) {
    std::string bytes = all[i];
    if (bytes.rfind(answers, 0) == 0) bytes.erase(0, answers.size());
    for (vskr::client_message& m : vskr_testing::client_messages(bytes)) messages.push_back(std::move(m));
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

std::string update_header(uint16_t rect_count) {
  return bytes_of([&](vskr::stream_out& out) { vskr::write_update_header(out, rect_count); });
}

std::string rect_header(uint32_t x, uint32_t y, uint32_t width, uint32_t height, int32_t encoding) {
  return bytes_of([&](vskr::stream_out& out) {
    vskr::write_rect_header(out, {x, y, width, height, encoding});
  });
}

std::string pixel32(uint32_t colour) {
  return std::string{static_cast<char>(colour & 0xFF), static_cast<char>(colour >> 8 & 0xFF),
                     static_cast<char>(colour >> 16 & 0xFF), 0};
}

std::string raw_rect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour) {
  std::string out = rect_header(uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height), vskr::encoding::raw);
  for (int32_t i = 0; i < width * height; ++i) out += pixel32(colour);
  return out;
}

std::string cursor_rect(int32_t hot_x, int32_t hot_y, int32_t width, int32_t height, uint32_t colour,
                        uint8_t mask_byte) {
  vskr::cursor_shape shape;
  for (int32_t i = 0; i < width * height; ++i) shape.pixels += pixel32(colour);
  shape.mask.assign(static_cast<size_t>((width + 7) / 8 * height), static_cast<char>(mask_byte));
  return bytes_of([&](vskr::stream_out& out) {
    vskr::write_s16_rect_header(out, hot_x, hot_y, uint32_t(width), uint32_t(height), vskr::encoding::cursor);
    vskr::write_cursor(out, shape);
  });
}

std::string unicode_keys_update() {
  return update_header(1) + rect_header(1, 1, 0, 0, vskr::encoding::unicode_keys);
}

std::string server_cut_text(const std::string& text, uint8_t flags) {
  return bytes_of([&](vskr::stream_out& out) {
    vskr::write_cut_text(out, {text, flags, vskr::cut_text_kind::server});
  });
}

netbuf netbuf_of(const std::string& bytes) {
  netbuf buffer;
  buffer.append(bytes);
  return buffer;
}

decoder_harness::decoder_harness()
    : transport(new recording_transport), decoder(new vskr::decoder(transport)) {}

decoder_harness::~decoder_harness() {
  decoder->stop();
  // The stop cuts the input proxy's hold on the decoder; once its state
  // notice came, the decoder ends with the last task that holds it.
  EXPECT_TRUE(transport->wait([&] { return !transport->states.empty() && transport->states.back() == 6; }));
}

void decoder_harness::sync() { EXPECT_TRUE(transport->sync(*decoder)); }

void decoder_harness::settle() { EXPECT_TRUE(wait_for_references(*decoder, 1)); }

std::string decoder_harness::sent_after_handshake() {
  auto l = transport->lock();
  return transport->sent_after_answers();
}

memory_frame& decoder_harness::frame(int index) {
  auto l = transport->lock();
  for (auto it = transport->frames.rbegin(); it != transport->frames.rend(); ++it) {
    if (it->with_input == (index == 0)) return *it->frame.raw();
  }
  throw std::runtime_error("no such frame");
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
  transport = vexa::refc_obj<recording_transport>(new recording_transport);
  transport->frame_version = frame_version;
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
  settle();
  return transport->client_messages(first);
}

}  // namespace vskr_testing
