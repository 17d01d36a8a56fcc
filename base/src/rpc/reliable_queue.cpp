#include "base/rpc/reliable_queue.h"

#include <cstdlib>
#include <string>

#include "base/core/exception.h"
#include "base/crash/crash.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/threads/time.h"

int64_t vexa_rqueue_report_state_size_limit = 65536;
int64_t vexa_rqueue_report_state_time_limit = 5000;

namespace vexa {

namespace {

const errlog log_channel("Reconnect queue");

constexpr int k_flags_state_report = 0;
constexpr int k_flags_report_request = 1;

class library_rqueue_api final : public rqueue_api {
public:
  int64_t relative_time() override { return vexa::relative_time(); }
  [[noreturn]] void drop_dead() override { vexa::drop_dead(); }
};

library_rqueue_api g_library_api;

}  // namespace

rqueue_api* default_rqueue_api = &g_library_api;

bool rqueue::g_log = true;

rqueue::rqueue(bool, rqueue_api* api) : api_(api), last_report_time_(api->relative_time()) {}

rqueue::~rqueue() = default;

void rqueue::push_by_user(netbuf& packet, netmt_packet_handled& token) {
  const int length = packet.size();
  if (length > k_max_frame_length) throw exception::function("push_by_user");
  vint_push(packet, static_cast<uint64_t>(length) + 1, false);
  sent_.emplace(last_queued_ + 1, entry{std::move(packet), std::move(token)});
  ++last_queued_;
  packet = netbuf();
}

bool rqueue::report_due() const {
  if (bytes_since_report_ == 0) return false;
  return bytes_since_report_ > vexa_rqueue_report_state_size_limit ||
         api_->relative_time() - last_report_time_ > vexa_rqueue_report_state_time_limit;
}

bool rqueue::pop_for_network(netbuf& out, netmt_packet_handled& token) {
  const auto next = sent_.find(last_sent_ + 1);
  if (next == sent_.end()) {
    if (!report_requested_ || bytes_since_report_ == 0) return false;
    flush_packet(out, false);
    token.reset();
    return true;
  }
  if (report_due()) {
    flush_packet(out, false);
    out.append(next->second.packet);
  } else {
    out = next->second.packet;
  }
  token = std::move(next->second.token);
  last_sent_ = next->first;
  return true;
}

void rqueue::flush_packet(netbuf& out, bool append) {
  netbuf control;
  vexa_packet<unsigned long long>::push(control, received_state_);
  vexa_packet<int>::push(control, k_flags_state_report);
  vint_push(control, static_cast<uint64_t>(control.size()), false);
  vint_push(control, 0, false);
  if (append) {
    out.append_move(control);
  } else {
    out = std::move(control);
  }
  bytes_since_report_ = 0;
  report_requested_ = false;
  last_report_time_ = api_->relative_time();
}

bool rqueue::cut_frame(netbuf& frame) {
  uint64_t announced = 0;
  int count = 0;
  if (!vint_read_front(input_, announced, count)) return false;
  if (!control_pending_ && announced == 0) {
    input_.erase_front(count);
    control_pending_ = true;
    return cut_frame(frame);
  }
  const uint64_t length = control_pending_ ? announced : announced - 1;
  if (length > static_cast<uint64_t>(k_max_frame_length)) {
    exception e = exception::function("push_by_network");
    e.stream() << " frame too long";
    throw e;
  }
  if (static_cast<uint64_t>(input_.size() - count) < length) return false;
  input_.erase_front(count);
  frame = netbuf(input_, 0, static_cast<int>(length));
  input_.erase_front(static_cast<int>(length));
  return true;
}

void rqueue::process_control(netbuf& body) {
  int flags = 0;
  vexa_packet<int>::pop(body, flags);
  if (flags == k_flags_state_report) {
    unsigned long long state = 0;
    vexa_packet<unsigned long long>::pop(body, state);
    received_ok(state, false);
  } else if (flags == k_flags_report_request) {
    if (bytes_since_report_ != 0) report_requested_ = true;
  }
}

void rqueue::push_by_network(netbuf& data, netmt_packet_handled& token) {
  const netmt_packet_handled delivered(std::move(token));
  input_.append_move(data);
  netbuf frame;
  while (cut_frame(frame)) {
    if (control_pending_) {
      control_pending_ = false;
      process_control(frame);
      continue;
    }
    bytes_since_report_ += frame.size();
    ++received_state_;
    entry& arrived = received_[received_state_];
    arrived.packet = std::move(frame);
    frame = netbuf();
    arrived.token = delivered;
  }
}

bool rqueue::pop_for_user(netbuf& out, netmt_packet_handled& token) {
  if (received_.empty()) return false;
  const auto oldest = received_.begin();
  out = std::move(oldest->second.packet);
  token = std::move(oldest->second.token);
  received_.erase(oldest);
  return true;
}

void rqueue::received_ok(uint64_t state, bool rewind) {
  if (state > last_sent_) throw exception::function("received_ok");
  if (state < last_queued_ && sent_.find(state + 1) == sent_.end()) throw exception::function("received_ok");
  if (rewind) last_sent_ = state;
  // Oldest first, so that whatever their release sets off happens in
  // sending order.
  while (!sent_.empty() && sent_.begin()->first <= state) sent_.erase(sent_.begin());
}

void rqueue::reconnected(uint64_t peer_state) {
  if (g_log) {
    fmt line("new state for sent = %1%, old sent = %2%, last in buffer = %3%, received = %4%");
    line.add(std::to_string(peer_state))
        .add(std::to_string(last_sent_))
        .add(std::to_string(last_queued_))
        .add(std::to_string(received_state_));
    log_channel.log(line.str());
  }
  input_.clear();
  control_pending_ = false;
  bytes_since_report_ = 0;
  report_requested_ = false;
  last_report_time_ = api_->relative_time();
  received_ok(peer_state, true);
}

}  // namespace vexa
