#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/text/encoding.h"
#include "base/threads/locks.h"
#include "base/threads/thread.h"
#include "base/threads/time.h"
#include "sc_thread.h"

namespace vexa {

namespace {

constexpr int32_t k_whole = 0;
constexpr int32_t k_piece = 1;
constexpr int32_t k_last_piece = 2;

constexpr uint64_t k_ack_interval = 1000;
constexpr int64_t k_ack_quiet_ms = 2999;
constexpr useconds_t k_stop_poll_us = 100000;

// A packet of the initial or control channel, of a peer that takes no
// pieces, or queued before the peer said whether it does.
constexpr int32_t k_no_trailer = -1;

// The fragment trailer is a vexa_packet buffer field holding the flag as
// an int field: "00 01 01", "01 01 02 01" or "02 01 02 01".
const char k_trailers[3][4] = {{0, 1, 1, 0}, {1, 1, 2, 1}, {2, 1, 2, 1}};

int trailer_size(int32_t flag) { return flag == k_no_trailer ? 0 : flag == k_whole ? 3 : 4; }

// Takes the fragment trailer off the end of packet and returns its flag.
// Reads only the last bytes; throws "error parsing packet" as the field
// pops do when they are not a buffer field that ends with an int field.
int32_t take_fragment_flag(netbuf& packet) {
  constexpr int k_longest_trailer = 16;
  std::string tail;
  packet.append_from_back(tail, k_longest_trailer);
  std::string rest = tail;
  int length = 0;
  vexa_packet<int>::pop(rest, length);
  if (length < 0 || static_cast<size_t>(length) > rest.size()) throw exception(packet_parse_e);
  std::string field = rest.substr(rest.size() - static_cast<size_t>(length));
  int flag = 0;
  vexa_packet<int>::pop(field, flag);
  packet.erase_back(static_cast<int>(tail.size() - rest.size()) + length);
  return flag;
}

}  // namespace

// Polls the channel until it may end, then ends it.
class rsc_stop : public thread {
public:
  rsc_stop(const vexa::object<rptSafeChannel>& channel, int64_t deadline)
      : thread(true, "rsc_stop", 0), channel_(channel), deadline_(deadline) {}

protected:
  void run() override {
    try {
      while (!channel_->check_stop_(deadline_)) usleep(k_stop_poll_us);
    } catch (...) {
    }
    channel_ = {};
  }

private:
  vexa::object<rptSafeChannel> channel_;
  const int64_t deadline_;
};

rptSafeChannelSink::~rptSafeChannelSink() = default;
rptChannelFactory::~rptChannelFactory() = default;

rptSafeChannel::packet_slice rptSafeChannel::packet_slice::whole(std::shared_ptr<const netbuf> payload) {
  const int32_t size = payload->size();
  return {std::move(payload), 0, size, k_no_trailer};
}

int rptSafeChannel::packet_slice::size() const { return length + trailer_size(flag); }

netbuf rptSafeChannel::packet_slice::bytes() const {
  netbuf packet = start == 0 && length == payload->size() ? *payload : netbuf(*payload, start, length);
  if (flag != k_no_trailer) packet.append(k_trailers[flag], trailer_size(flag));
  return packet;
}

void rptSafeChannel::log_args_(const errlog& log, const char* text, std::initializer_list<std::string> args) {
  fmt line(text);
  for (const std::string& arg : args) line.add(arg);
  log.log(line.str());
}

rptSafeChannel::rptSafeChannel(bool client, int32_t control_channel, const vexa::object<rptSafeChannelSink>& sink)
    : name_(sink->name()),
      log_("rptSafeChannel", true, &name_),
      sink_(sink),
      last_ack_time_(relative_time()),
      last_received_(last_ack_time_),
      control_channel_(control_channel),
      client_(client) {}

rptSafeChannel::~rptSafeChannel() = default;

std::string rptSafeChannel::name() { return name_; }

void rptSafeChannel::start(const vexa::object<rptChannelFactory>& factory, int32_t initial_channel,
                           const netbuf& initial_packet) {
  library_lock lock;
  initial_channel_ = initial_channel;
  initial_packet_ = initial_packet;
  awaiting_auth_ = false;
  awaiting_first_packet_ = false;
  no_resend_ = false;
  fragmentation_ = false;
  factory_ = factory;
  std::unique_ptr<sc_thread> worker(new sc_thread(vexa::object<rptSafeChannel>(this)));
  worker->detach();
  worker.release();
}

void rptSafeChannel::send(int32_t channel, const netbuf& payload) {
  bool first = false;
  {
    const std::lock_guard<std::mutex> hold(posted_mutex_);
    first = posted_.empty();
    posted_.emplace_back(channel, payload);
    has_posted_.store(true);
  }
  // A carrier that has taken everything is not sending a backlog, and
  // whoever holds the lock lets go of it soon: waiting for it costs less
  // than waking the worker.
  if (ready_to_send_.load()) {
    const library_lock lock;
    take_posted_();
    handle_send_();
    return;
  }
  // Otherwise, while another thread holds the lock, the packet is left to
  // it: the carrier's thread takes it up at its next queue-empty, and the
  // worker, woken once for what is posted, should the holder be some other
  // thread.
  const library_lock_if_free lock;
  if (!lock.owns()) {
    if (first) wake_up_.post();
    return;
  }
  take_posted_();
  // No wake-up for the worker: all it would do is this same attempt, and
  // waking it for every packet makes it fight the sender for the lock.
  handle_send_();
}

void rptSafeChannel::take_posted_() {
  if (!has_posted_.load()) return;
  std::deque<std::pair<int32_t, netbuf>> posted;
  {
    const std::lock_guard<std::mutex> hold(posted_mutex_);
    posted.swap(posted_);
    has_posted_.store(false);
  }
  for (auto& [channel, payload] : posted) queue_(channel, std::move(payload));
}

// What senders posted counts as queued: their send has returned.
void rptSafeChannel::clear_queues_() {
  queues_.clear();
  const std::lock_guard<std::mutex> hold(posted_mutex_);
  posted_.clear();
  has_posted_.store(false);
}

void rptSafeChannel::queue_(int32_t channel, netbuf payload) {
  auto shared = std::make_shared<const netbuf>(std::move(payload));
  if (fragmentation_ && channel != initial_channel_ && channel != control_channel_) {
    queue_pieces_(queues_[channel], shared);
    return;
  }
  queues_[channel].push_back(
      {packet_slice::whole(std::move(shared)), channel != initial_channel_ && channel != control_channel_});
}

void rptSafeChannel::queue_pieces_(std::deque<queued_packet>& queue, const std::shared_ptr<const netbuf>& payload) {
  const int size = payload->size();
  if (size <= k_fragment_size) {
    queue.push_back({{payload, 0, size, k_whole}, false});
    return;
  }
  for (int offset = 0; offset < size; offset += k_fragment_size) {
    const int length = std::min(k_fragment_size, size - offset);
    const int32_t flag = offset + length < size ? k_piece : k_last_piece;
    queue.push_back({{payload, offset, length, flag}, false});
  }
}

bool rptSafeChannel::next_queued_(int32_t& channel, packet_slice& packet, int room) {
  // Queues that ran empty stay in the map, so that a busy channel does not
  // make and drop its queue for every packet.
  const auto first_waiting = [this](auto it) {
    while (it != queues_.end() && it->second.empty()) ++it;
    return it;
  };
  const int64_t cursor = cursor_;
  auto it = cursor_ > INT32_MAX ? queues_.end() : first_waiting(queues_.lower_bound(static_cast<int32_t>(cursor_)));
  if (it == queues_.end()) {
    it = first_waiting(queues_.begin());
    if (it == queues_.end()) return false;
    cursor_ = int64_t{it->first} + 1;
  } else {
    ++cursor_;
  }
  channel = it->first;
  std::deque<queued_packet>& queue = it->second;
  if (queue.front().whole && fragmentation_) {
    // Queued before the handshake told whether the peer takes fragments:
    // cut now, so that every packet the peer reads carries its trailer.
    // The pieces take its place at the front; what waits behind stays.
    const std::shared_ptr<const netbuf> payload = queue.front().packet.payload;
    queue.pop_front();
    std::deque<queued_packet> pieces;
    queue_pieces_(pieces, payload);
    queue.insert(queue.begin(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  }
  if (queue.front().packet.size() > room) {
    // Still the scheduler's pick, for the next group.
    cursor_ = cursor;
    return false;
  }
  packet = std::move(queue.front().packet);
  queue.pop_front();
  return true;
}

void rptSafeChannel::handle_send_() {
  library_lock lock;
  // A carrier that reports queue_empty from inside its send brings us
  // back here: inside this loop, which goes on with the next packet, or in
  // the middle of a handshake, which must not be overtaken by data; the
  // worker, woken by queue_empty, sends once it is over.
  if (sending_ || handshaking_ || !ready_to_send_) return;
  sending_ = true;
  try {
    // Held for the loop: a carrier that breaks while it takes a packet is
    // let go of by broken() meanwhile.
    const vexa::object<rptChannel> carrier = carrier_;
    while (state_ == k_open && !awaiting_first_packet_ && !awaiting_auth_ && carrier_ &&
           carrier_.get() == carrier.get()) {
      if (!initial_packet_.empty()) {
        log_args_(log_, "sending initial packet, %1%:[%2%]",
                  {std::to_string(initial_channel_), initial_packet_.to_string()});
        const netbuf initial = initial_packet_;
        initial_packet_.clear();
        packet_sent_(initial_channel_, initial);
        carrier->send(initial_channel_, initial);
      }
      take_posted_();
      // Each packet of the group is still the scheduler's pick. The group
      // stays within k_send_group bytes, but for a larger packet, which
      // goes alone; and within what the acknowledgement cap leaves, so
      // that a packet taken off its queue is always recorded for resending.
      const size_t cap_room =
          no_resend_ ? SIZE_MAX : k_max_unacknowledged - std::min(sent_packets_.size(), k_max_unacknowledged);
      send_group group;
      int group_bytes = 0;
      int32_t channel = 0;
      packet_slice packet;
      while (group.size() < cap_room &&
             next_queued_(channel, packet, group.empty() ? INT32_MAX : k_send_group - group_bytes)) {
        group_bytes += packet.size();
        group.emplace_back(channel, std::move(packet));
      }
      if (group.empty()) {
        // Left queued for the next carrier.
        if (cap_room == 0 && has_queued_()) refuse_unacknowledged_();
        break;
      }
      ready_to_send_ = false;
      // Recorded before they are handed over, so that a carrier that fails
      // while taking them leaves them to be resent.
      if (!no_resend_) group_sent_(group);
      send_group_(*carrier, group);
      if (!ready_to_send_) break;
    }
  } catch (const std::exception&) {
    log_.log("calling broken");
    const vexa::object<rptChannel> failed = carrier_;
    broken();
    if (failed) failed->stop();
  }
  sending_ = false;
}

void rptSafeChannel::send_group_(rptChannel& carrier, const send_group& group) {
  if (group.size() == 1) {
    carrier.send(group.front().first, group.front().second.bytes());
    return;
  }
  std::vector<rptChannel::part> parts;
  parts.reserve(group.size());
  for (const auto& [channel, packet] : group) {
    const bool trailer = packet.flag != k_no_trailer;
    parts.push_back({channel, packet.payload.get(), packet.start, packet.length,
                     trailer ? k_trailers[packet.flag] : nullptr, trailer_size(packet.flag)});
  }
  carrier.send(parts);
}

void rptSafeChannel::packet_sent_(int32_t channel, const netbuf& packet) {
  group_sent_({{channel, packet_slice::whole(std::make_shared<const netbuf>(packet))}});
}

void rptSafeChannel::group_sent_(const send_group& group) {
  library_lock lock;
  if (sent_packets_.size() + group.size() > k_max_unacknowledged) refuse_unacknowledged_();
  for (const auto& [channel, packet] : group) sent_packets_.push_back({++sent_count_, channel, packet});
}

void rptSafeChannel::refuse_unacknowledged_() {
  log_args_(log_, "peer leaves %1% packets unacknowledged, dropping the carrier",
            {std::to_string(sent_packets_.size())});
  throw exception::function("packet_sent_");
}

bool rptSafeChannel::has_queued_() const {
  return std::any_of(queues_.begin(), queues_.end(), [](const auto& entry) { return !entry.second.empty(); });
}

void rptSafeChannel::status(const std::string& text) {
  const vexa::object<rptSafeChannelSink> sink = sink_;
  if (!sink) {
    log_args_(log_, "channel_status [%1%], but no event sink to receive...", {text});
    return;
  }
  log_args_(log_, "channel_status [%1%]", {text});
  sink->channel_status(text);
}

void rptSafeChannel::stop(int64_t grace_seconds, bool clean) {
  library_lock lock;
  log_args_(log_, "stop(), stopping=%1% clean=%2%", {std::to_string(stopping_), std::to_string(clean)});
  if (clean) clear_queues_();
  if (stopping_) return;
  stopping_ = true;
  std::unique_ptr<rsc_stop> stopper(
      new rsc_stop(vexa::object<rptSafeChannel>(this), relative_time_t() + grace_seconds));
  stopper->detach();
  stopper.release();
}

bool rptSafeChannel::check_stop_(int64_t deadline) {
  library_lock lock;
  const bool queued = has_posted_.load() ||
                      std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return !q.second.empty(); });
  if (relative_time_t() <= deadline && queued) return false;
  switch_state_(k_stopped);
  wake_up_.post();
  if (const vexa::object<rptChannel> carrier = take_carrier_()) carrier->stop();
  status("stopped");
  factory_ = {};
  sink_ = {};
  return true;
}

void rptSafeChannel::switch_state_(int32_t state) {
  library_lock lock;
  if (state != state_)
    log_args_(log_, "switching state: %1% -> %2%", {std::to_string(state_), std::to_string(state)});
  state_ = state;
}

void rptSafeChannel::reconnect() {
  library_lock lock;
  log_.log("reconnect()");
  if (state_ == k_stopped) return;
  switch_state_(k_wanted);
  wake_up_.post();
}

void rptSafeChannel::session_connected(uint64_t peer_received) {
  library_lock lock;
  if (!sent_packets_.empty() && sent_packets_.front().number <= peer_received) {
    const uint64_t first = sent_packets_.front().number;
    drop_acknowledged_(peer_received);
    log_args_(log_, "deleted already send packets %1%-%2%", {std::to_string(first), std::to_string(peer_received)});
  }
  if (!sent_packets_.empty() && carrier_) {
    log_args_(log_, "resending unsent packets %1%-%2%",
              {std::to_string(sent_packets_.front().number), std::to_string(sent_packets_.back().number)});
    const vexa::object<rptChannel> carrier = carrier_;
    for (const sent_packet& record : sent_packets_) carrier->send(record.channel, record.packet.bytes());
    log_.log("done");
  }
  connected = true;
  last_ack_time_ = relative_time();
  status("session_connect");
}

void rptSafeChannel::invalid_reconnect() {
  library_lock lock;
  sent_packets_.clear();
  connected = false;
  status("invalid_reconnect");
  // A refused peer must not keep the carrier: it is stopped, not only let
  // go, and the worker is woken to get a fresh one.
  if (const vexa::object<rptChannel> refused = take_carrier_()) refused->stop();
  wake_up_.post();
}

void rptSafeChannel::drop_acknowledged_(uint64_t count) {
  while (!sent_packets_.empty() && sent_packets_.front().number <= count) sent_packets_.pop_front();
}

void rptSafeChannel::reset_counts_() {
  received_count_ = 0;
  sent_count_ = 0;
  sent_packets_.clear();
  clear_queues_();
  reassembly_.clear();
  reassembly_bytes_ = 0;
  next_ack_mark_ = 10;
}

void rptSafeChannel::received_channel(int32_t channel, const netbuf& packet) {
  library_lock lock;
  last_received_ = relative_time();
  if (awaiting_first_packet_) {
    no_resend_ = channel != control_channel_;
    wake_up_.post();
    log_args_(log_, "connection initialized: old=%1%", {std::to_string(no_resend_)});
    if (no_resend_) sent_packets_.clear();
  }
  awaiting_first_packet_ = false;
  if (!carrier_) {
    log_args_(log_, "received_channel called on null rptChan chan: %1%", {std::to_string(channel)});
    return;
  }
  if (!sink_) return;
  if (channel != control_channel_) {
    data_packet_(channel, packet);
    return;
  }
  const bool outer = !handshaking_;
  handshaking_ = true;
  try {
    control_packet_(packet);
  } catch (...) {
    handshaking_ = !outer;
    throw;
  }
  handshaking_ = !outer;
  wake_up_.post();
}

void rptSafeChannel::data_packet_(int32_t channel, netbuf packet) {
  ++received_count_;
  bool deliver = true;
  if (fragmentation_ && channel != initial_channel_) {
    const int32_t flag = take_fragment_flag(packet);
    if (flag == k_piece || flag == k_last_piece) {
      // Pieces are kept until their run ends, so only a peer that has
      // proven itself on this carrier gets memory for them.
      if (!connected || awaiting_auth_) {
        refuse_unproven_();
        return;
      }
      if (reassembly_bytes_ + static_cast<size_t>(packet.size()) > k_max_reassembly_bytes) {
        log_args_(log_, "fragmented packets held exceed %1% bytes, channel %2%",
                  {std::to_string(k_max_reassembly_bytes), std::to_string(channel)});
        reassembly_.clear();
        reassembly_bytes_ = 0;
        throw exception::function("received_channel");
      }
      netbuf& run = reassembly_[channel];
      reassembly_bytes_ += static_cast<size_t>(packet.size());
      run.append_move(packet);
      if (flag == k_last_piece) {
        reassembly_bytes_ -= static_cast<size_t>(run.size());
        packet.swap(run);
        reassembly_.erase(channel);
      } else {
        deliver = false;
      }
    }
  }
  if (deliver) {
    if (awaiting_auth_) {
      refuse_unproven_();
      return;
    }
    if (!first_packet_logged_) {
      first_packet_logged_ = true;
      log_args_(log_, "first packet %1%:[%2%]", {std::to_string(channel), packet.to_string()});
    }
    sink_->received_channel(channel, packet);
  }
  acknowledge_();
}

void rptSafeChannel::refuse_unproven_() {
  log_.log("protocol error - waiting for auth packet normal packet received");
  invalid_reconnect();
}

void rptSafeChannel::acknowledge_() {
  if (!carrier_) return;
  const int64_t now = relative_time();
  const uint64_t mark = next_ack_mark_;
  const uint64_t count = received_count_;
  const bool due = mark >= count + k_ack_interval || mark == count ? mark == count : now - last_ack_time_ > k_ack_quiet_ms;
  if (!due) return;
  last_ack_time_ = now;
  next_ack_mark_ = count + k_ack_interval;
  log_args_(log_, "sending rcount %1%", {std::to_string(count)});
  netbuf ack;
  vexa_packet<uint64_t>::push(ack, count);
  vexa_packet<const char*>::push(ack, "rcount");
  const vexa::object<rptChannel> carrier = carrier_;
  carrier->send(control_channel_, ack);
}

void rptSafeChannel::received(const netbuf& bytes) {
  library_lock lock;
  last_received_ = relative_time();
  if (awaiting_first_packet_) wake_up_.post();
  awaiting_first_packet_ = false;
  no_resend_ = true;
  sent_packets_.clear();
  clear_queues_();
  initial_packet_.clear();
  if (const vexa::object<rptSafeChannelSink> sink = sink_) sink->received(bytes);
}

void rptSafeChannel::broken() {
  library_lock lock;
  log_.log("broken()");
  connected = false;
  ++broken_count_;
  wake_up_.post();
  if (carrier_) {
    log_args_(log_, "destroying broken transport %1%", {carrier_text_()});
    take_carrier_();
  }
}

void rptSafeChannel::queue_empty() {
  library_lock lock;
  ready_to_send_ = true;
  // The next packet goes at once, on the carrier's thread, rather than
  // after a round through the worker; only a handshake in progress leaves
  // it to the worker.
  if (handshaking_)
    wake_up_.post();
  else
    handle_send_();
  if (const vexa::object<rptSafeChannelSink> sink = sink_) sink->queue_empty();
}

vexa::object<rptChannel> rptSafeChannel::take_carrier_() {
  vexa::object<rptChannel> carrier;
  if (!carrier_) return carrier;
  carrier = carrier_;
  carrier_ = {};
  ++carrier_serial_;
  connected = false;
  return carrier;
}

std::string rptSafeChannel::carrier_text_() const {
  const rptChannel* address = carrier_ ? carrier_.get() : nullptr;
  return xstd::hexcode(reinterpret_cast<const char*>(&address), sizeof address);
}

}  // namespace vexa
