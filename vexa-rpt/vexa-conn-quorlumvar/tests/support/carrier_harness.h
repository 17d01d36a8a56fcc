#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "vexa-conn-quorlumvar/rpt_channel.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

// The world around reliable channels in tests: in-memory connections that
// the test can cut, a switchboard that pairs the carriers two channels ask
// for, the channel factory over it, and a stand-in for the session.

namespace carrier_harness {

// How long a test waits for something that happens on another thread.
constexpr std::chrono::seconds generous(30);

enum role : int { client = 0, desk = 1 };

// One in-memory connection. Each end delivers to its sink on a thread of
// its own, one call at a time, in the order sent; an end tells its own sink
// queue_empty once the peer has taken everything it sent, or, with
// queue_empty_at_once, from inside every send, as a socket that takes each
// write at once. Cutting the connection loses what is still on the way and
// tells both sinks broken; disconnecting one end tells the other broken
// after what is on the way.
class memory_pair : public std::enable_shared_from_this<memory_pair> {
public:
  // keep_sent_bytes: every byte sent is kept for sent_bytes.
  explicit memory_pair(bool queue_empty_at_once = false, bool keep_sent_bytes = false)
      : queue_empty_at_once_(queue_empty_at_once), keep_sent_bytes_(keep_sent_bytes) {
    for (int side = 0; side < 2; ++side) threads_[side] = std::thread([this, side] { deliver(side); });
  }
  ~memory_pair() { shut_down(); }
  memory_pair(const memory_pair&) = delete;
  memory_pair& operator=(const memory_pair&) = delete;

  // The transport of one end. Made in a std::shared_ptr; each end holds
  // the pair.
  vexa::object<rptTransport> end(int side) {
    return vexa::object<rptTransport>(new end_transport(shared_from_this(), side));
  }

  // The sends made on one end so far.
  int sends(int side) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_[side].sends;
  }
  // The byte counts of the sends made on one end so far, in order.
  std::vector<int> send_sizes(int side) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_[side].sizes;
  }
  // Every byte one end has sent so far, when the pair keeps them.
  std::string sent_bytes(int side) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_[side].bytes;
  }

  void cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (end_state& e : ends_) {
      if (e.closed) continue;
      e.inbox.clear();
      e.inbox.push_back({kind::broken, {}});
      e.closed = true;
      e.wake.notify_all();
    }
  }

  // Ends the delivery threads and lets go of the sinks; from then on the
  // ends take nothing. Not on a delivery thread.
  void shut_down() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return;
      quit_ = true;
      for (end_state& e : ends_) e.wake.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (end_state& e : ends_) e.sink = {};
  }

private:
  enum class kind { data, queue_empty, broken };
  struct event {
    kind what;
    netbuf bytes;
  };
  struct end_state {
    vexa::object<rptTransportSink> sink;
    std::deque<event> inbox;
    int in_flight = 0;
    int sends = 0;
    std::vector<int> sizes;
    std::string bytes;
    bool closed = false;
    std::condition_variable wake;
  };

  class end_transport : public rptTransport {
  public:
    end_transport(std::shared_ptr<memory_pair> pair, int side) : pair_(std::move(pair)), side_(side) {}
    void send(const netbuf& message) override { pair_->send(side_, message); }
    void disconnect() override { pair_->disconnect(side_); }
    void set_sink(const vexa::object<rptTransportSink>& sink) override { pair_->set_sink(side_, sink); }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string&, std::string&) override { throw vexa::exception::function("ioctl"); }

  private:
    const std::shared_ptr<memory_pair> pair_;
    const int side_;
  };

  void send(int side, const netbuf& message) {
    vexa::object<rptTransportSink> sender;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      end_state& from = ends_[side];
      end_state& to = ends_[1 - side];
      if (quit_ || from.closed || to.closed) return;
      ++from.sends;
      from.sizes.push_back(message.size());
      if (keep_sent_bytes_) from.bytes += message.to_string();
      if (queue_empty_at_once_)
        sender = from.sink;
      else
        ++from.in_flight;
      to.inbox.push_back({kind::data, message});
      to.wake.notify_one();
    }
    if (sender) sender->queue_empty();
  }

  void disconnect(int side) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_state& self = ends_[side];
    end_state& peer = ends_[1 - side];
    self.inbox.clear();
    self.closed = true;
    self.sink = {};
    if (!peer.closed) {
      // What was sent before still arrives, as over a socket that is
      // closed after its last write.
      peer.inbox.push_back({kind::broken, {}});
      peer.closed = true;
      peer.wake.notify_all();
    }
  }

  void set_sink(int side, const vexa::object<rptTransportSink>& sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) return;
    ends_[side].sink = sink;
    ends_[side].wake.notify_all();
  }

  void deliver(int side) {
    end_state& self = ends_[side];
    end_state& peer = ends_[1 - side];
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      self.wake.wait(lock, [&] { return quit_ || (self.sink && !self.inbox.empty()); });
      if (quit_) return;
      event next = std::move(self.inbox.front());
      self.inbox.pop_front();
      vexa::object<rptTransportSink> sink = self.sink;
      if (next.what == kind::broken) self.sink = {};
      if (next.what == kind::data && --peer.in_flight == 0 && !peer.closed && !queue_empty_at_once_) {
        peer.inbox.push_back({kind::queue_empty, {}});
        peer.wake.notify_one();
      }
      lock.unlock();
      try {
        switch (next.what) {
          case kind::data:
            sink->received(next.bytes);
            break;
          case kind::queue_empty:
            sink->queue_empty();
            break;
          case kind::broken:
            sink->broken();
            break;
        }
      } catch (...) {
      }
      sink = {};
      lock.lock();
    }
  }

  const bool queue_empty_at_once_;
  const bool keep_sent_bytes_;
  std::mutex mutex_;
  end_state ends_[2];
  bool quit_ = false;
  std::thread threads_[2];
};

// Pairs the carriers that the two sides of a session ask for: the n-th
// request of the client meets the n-th of the desk. Factories share its
// state, so a worker that asks late finds it closed rather than gone.
class switchboard {
public:
  class state {
  public:
    state(bool queue_empty_at_once, bool keep_sent_bytes)
        : queue_empty_at_once_(queue_empty_at_once), keep_sent_bytes_(keep_sent_bytes) {}

    // Throws once the switchboard has gone.
    vexa::object<rptTransport> take_end(int side) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) throw vexa::exception::function("take_end");
      const size_t index = taken_[side]++;
      while (pairs_.size() <= index)
        pairs_.push_back(std::make_shared<memory_pair>(queue_empty_at_once_, keep_sent_bytes_));
      changed_.notify_all();
      return pairs_[index]->end(side);
    }

  private:
    friend class switchboard;

    const bool queue_empty_at_once_;
    const bool keep_sent_bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<memory_pair>> pairs_;
    size_t taken_[2] = {0, 0};
    bool closed_ = false;
  };

  explicit switchboard(bool queue_empty_at_once = false, bool keep_sent_bytes = false)
      : state_(std::make_shared<state>(queue_empty_at_once, keep_sent_bytes)) {}
  ~switchboard() {
    std::vector<std::shared_ptr<memory_pair>> pairs;
    {
      std::lock_guard<std::mutex> lock(state_->mutex_);
      state_->closed_ = true;
      pairs = state_->pairs_;
    }
    for (auto& pair : pairs) pair->shut_down();
  }
  switchboard(const switchboard&) = delete;
  switchboard& operator=(const switchboard&) = delete;

  const std::shared_ptr<state>& shared() const { return state_; }
  vexa::object<rptTransport> take_end(int side) { return state_->take_end(side); }

  // Waits until both sides hold an end of the newest pair, then cuts it.
  void cut_newest() {
    std::unique_lock<std::mutex> lock(state_->mutex_);
    state_->changed_.wait(lock, [&] { return state_->taken_[0] == state_->taken_[1] && state_->taken_[0] > 0; });
    state_->pairs_[state_->taken_[0] - 1]->cut();
  }

  memory_pair& pair(size_t index) {
    std::lock_guard<std::mutex> lock(state_->mutex_);
    return *state_->pairs_.at(index);
  }

  size_t taken(int side) {
    std::lock_guard<std::mutex> lock(state_->mutex_);
    return state_->taken_[side];
  }
  bool wait_taken(int side, size_t count) {
    std::unique_lock<std::mutex> lock(state_->mutex_);
    return state_->changed_.wait_for(lock, generous, [&] { return state_->taken_[side] >= count; });
  }

private:
  const std::shared_ptr<state> state_;
};

// Starts an rptChannel for the sink over a fresh end of the switchboard,
// or throws what the test asks for.
class switchboard_factory : public vexa::rptChannelFactory {
public:
  enum class refusal { none, repeat_connect, failure };

  switchboard_factory(switchboard& board, int side) : board_(board.shared()), side_(side) {}

  void refuse(refusal how) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = how;
  }

  vexa::object<vexa::rptChannel> get_channel(const vexa::object<vexa::rptChannelSink>& sink) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (refusal_ == refusal::repeat_connect) throw vexa::repeat_connect("no relay connection");
      if (refusal_ == refusal::failure) throw vexa::exception::function("get_channel");
    }
    const vexa::object<vexa::rptChannel> channel(new vexa::rptChannel(sink));
    const vexa::object<rptTransport> end = board_->take_end(side_);
    end->set_sink(vexa::object<rptTransportSink>(channel.get()));
    channel->start(end);
    return channel;
  }

private:
  const std::shared_ptr<switchboard::state> board_;
  const int side_;
  std::mutex mutex_;
  refusal refusal_ = refusal::none;
};

// The session's side of a reliable channel: records what the channel
// reports and, when asked, reconnects after every "broken" as the session
// does.
class session_stub : public vexa::rptSafeChannelSink {
public:
  explicit session_stub(std::string name) : name_(std::move(name)) {}

  // Set before the channel starts; the stub does not own it.
  vexa::rptSafeChannel* channel = nullptr;
  bool reconnect_on_broken = false;

  std::string name() override { return name_; }
  void received(const netbuf& bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_ += bytes.to_string();
    changed_.notify_all();
  }
  void received_channel(int32_t number, const netbuf& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_[number].push_back(payload.to_string());
    ++packet_count_;
    changed_.notify_all();
  }
  void channel_status(const std::string& status) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
      changed_.notify_all();
    }
    if (status == "broken" && reconnect_on_broken && channel) channel->reconnect();
  }
  void queue_empty() override {}
  void channel_reinit() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reinits_;
  }

  // Waits until the condition holds over the stub's records.
  bool wait_until(const std::function<bool(const session_stub&)>& condition,
                  std::chrono::milliseconds limit = generous) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return condition(*this); });
  }
  bool wait_for_status(const std::string& status, size_t times = 1) {
    return wait_until([&](const session_stub& s) { return s.count_status(status) >= times; });
  }
  bool wait_for_raw(const std::string& bytes) {
    return wait_until([&](const session_stub& s) { return s.raw_ == bytes; });
  }
  bool wait_for_packets(size_t count) {
    return wait_until([&](const session_stub& s) { return s.packet_count_ >= count; });
  }

  // Readers for wait_until's condition (lock held) and for the test once
  // the channel is quiet; the packet count may be read at any time.
  size_t count_status(const std::string& status) const {
    size_t n = 0;
    for (const std::string& s : statuses_) n += s == status;
    return n;
  }
  size_t count_packets(int32_t number) const {
    const auto found = packets_.find(number);
    return found == packets_.end() ? 0 : found->second.size();
  }
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  std::map<int32_t, std::vector<std::string>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  size_t packet_count() const { return packet_count_; }
  std::string raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }
  int reinits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reinits_;
  }

private:
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> statuses_;
  std::map<int32_t, std::vector<std::string>> packets_;
  // Atomic, so that a test may read it while packets still arrive; it
  // changes under the mutex, which the waits rely on.
  std::atomic<size_t> packet_count_{0};
  std::string raw_;
  int reinits_ = 0;
};

// A peer driven by hand: an rptChannel on one end of a connection whose
// function packets the test reads and writes as they are on the wire.
class scripted_peer : public vexa::rptChannelSink {
public:
  struct packet {
    int32_t function;
    std::string body;
  };

  // Called on the carrier's thread, library lock held, after a packet is
  // recorded.
  using responder = std::function<void(scripted_peer& self, int32_t function, const netbuf& body)>;

  // Takes the given side's next end of the switchboard; the responder
  // answers from the first packet on.
  static vexa::object<scripted_peer> attach(switchboard& board, int side, responder answer) {
    vexa::object<scripted_peer> peer(new scripted_peer(std::move(answer)));
    peer->channel_ = vexa::object<vexa::rptChannel>(new vexa::rptChannel(vexa::object<vexa::rptChannelSink>(peer.get())));
    const vexa::object<rptTransport> end = board.take_end(side);
    end->set_sink(vexa::object<rptTransportSink>(peer->channel_.get()));
    peer->channel_->start(end);
    return peer;
  }

  vexa::rptChannel& channel() { return *channel_; }
  void send(int32_t function, const netbuf& body) { channel_->send(function, body); }
  // Stops the carrier and lets go of it.
  void close() {
    const vexa::object<vexa::rptChannel> channel = channel_;
    channel->stop();
  }

  void received(const netbuf&) override {}
  void broken() override {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
    changed_.notify_all();
  }
  void queue_empty() override {}
  void received_channel(int32_t function, const netbuf& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back({function, payload.to_string()});
    changed_.notify_all();
    if (answer_) answer_(*this, function, payload);
  }

  // Waits until count packets have come and returns them all.
  std::vector<packet> wait_for_packets(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, generous, [&] { return packets_.size() >= count; });
    return packets_;
  }
  bool is_broken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
  }
  bool wait_for_broken() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, generous, [&] { return broken_; });
  }
  std::vector<packet> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

private:
  explicit scripted_peer(responder answer) : answer_(std::move(answer)) {}

  const responder answer_;
  vexa::object<vexa::rptChannel> channel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<packet> packets_;
  bool broken_ = false;
};

}  // namespace carrier_harness
