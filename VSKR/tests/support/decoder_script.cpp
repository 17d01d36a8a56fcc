/*
 * Makes and parses protocol bytes as strings, and runs a decoder against a transport that records
 * what it is told. A test delivers bytes, calls sync to let the executor catch up, and then reads
 * the records. The recording calls and the waiting test share one mutex and one condition
 * variable, so each recorded call wakes the waiters to check their condition again. Waits end
 * after 30 seconds, so a decoder that never answers does not hang the test run.
 */
#include "decoder_script.h"

#include <stdexcept>
#include <thread>

#include "vskr/handshake.h"

namespace vskr_testing::script {

std::string bytes_of(const std::function<void(vskr::stream_out&)>& write) {
  netbuf buffer;
  {
    // The inner scope ends the stream's life after the commit, so nothing still writes to the
    // buffer when it is turned into a string.
    vskr::stream_out_nb out(&buffer);
    write(out);
    out.commit();
  }
  return buffer.to_string();
}

std::string server_handshake(int width, int height, const vskr::pixel_format& format, const std::string& name,
                             int major, int minor) {
  // The two version numbers change only the version text; the fields after it keep this layout
  // whatever is passed.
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
  // Only a cut-off message is turned into the runtime_error, and the messages read before it are
  // lost with it; other exceptions pass through unchanged. Empty input gives an empty list.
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

// --- recording_transport ----------------------------------------------------

void recording_transport::notify() { changed_.notify_all(); }

// Returns the last value of condition, so false means the 30 seconds ran out. The condition runs
// with the mutex held and must read the fields directly: calling lock() or a recording method from
// it would deadlock.
bool recording_transport::wait(const std::function<bool()>& condition) {
  std::unique_lock<std::mutex> l(mutex_);
  return changed_.wait_for(l, std::chrono::seconds(30), condition);
}

// The notify comes after the guard's scope, so a woken waiter can take the mutex at once. The
// macro expands to two statements and leaves the last semicolon to the caller, so it must not be
// the unbraced body of an if.
#define RECORD(statement)                 \
  do {                                    \
    std::lock_guard<std::mutex> l(mutex_); \
    statement;                            \
  } while (0);                            \
  notify()

void recording_transport::send(const netbuf& data) {
  // Forwarded before the record and without the mutex, so a forward that leads back into this
  // transport does not deadlock, and bytes seen in sent have already been passed on.
  if (forward) forward(data);
  RECORD(sent += data.to_string(); ++sends);
}
void recording_transport::disconnect() { RECORD(++disconnects); }
void recording_transport::message(const std::string& text) { RECORD(messages.push_back(text)); }
void recording_transport::record(const netbuf& data) { RECORD(recorded += data.to_string()); }

vexa_abi::refc_obj<vexa_abi::image_frame_ifc> recording_transport::create_frame(int32_t width, int32_t height,
                                                                                vexa_abi::input_event_ifc* input) {
  vexa_abi::refc_obj<memory_frame> frame = memory_frame::make(width, height);
  frame->set_version(frame_version);
  // The record keeps its own reference, so a test can still inspect the frame after the decoder
  // has let go of it. Of input only its presence is kept.
  RECORD(frames.push_back({width, height, input != nullptr, frame}));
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
    // Waiters are woken before the hold begins, so a test can see that the executor has arrived
    // here. The wait gives up the mutex, which leaves the records readable meanwhile. Once
    // released, later events of the same kind pass until block_on is called again.
    changed_.notify_all();
    if (kind == blocking_kind_) changed_.wait(l, [&] { return released_; });
  }
  notify();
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

// --- decoder_harness --------------------------------------------------------

decoder_harness::decoder_harness()
    : transport(new recording_transport), decoder(new vskr::decoder(transport)) {}

decoder_harness::~decoder_harness() {
  decoder->stop();
  // The stop cuts the input proxy's hold on the decoder; once its state
  // notice came, the decoder ends with the last task that holds it.
  transport->wait([&] { return !transport->states.empty() && transport->states.back() == 6; });
}

void decoder_harness::sync() {
  // Each call takes a new number, 1000, 1001 and so on, so a marker recorded by an earlier sync
  // cannot satisfy this one.
  int32_t marker = next_marker_++;
  decoder->view_event(marker);
  transport->wait([&] {
    // The whole list is searched, since other view events may have been recorded after the marker.
    for (const int32_t kind : transport->view_events) {
      if (kind == marker) return true;
    }
    return false;
  });
}

void decoder_harness::settle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The one reference left is the harness's own. At the deadline this returns without reporting
  // that tasks still hold the decoder.
  while (decoder->refc_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string decoder_harness::sent_after_handshake() {
  auto l = transport->lock();
  // The length is that of the default 3.8 answers. As long as no more than that was sent, the
  // result is empty.
  const size_t skip = viewer_handshake().size();
  return transport->sent.size() > skip ? transport->sent.substr(skip) : std::string();
}

memory_frame& decoder_harness::frame(int index) {
  auto l = transport->lock();
  // Searched from the newest back, so after a resize the current frame is found and not its
  // predecessor. Index 0 means the newest frame made with an input proxy, any other index the
  // newest made without one.
  for (auto it = transport->frames.rbegin(); it != transport->frames.rend(); ++it) {
    if (it->with_input == (index == 0)) return *it->frame.raw();
  }
  throw std::runtime_error("no such frame");
}

}  // namespace vskr_testing::script
