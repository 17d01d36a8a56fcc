// The reliable session channel over an in-memory carrier against the raw
// carrier: function packets sent straight through an rptChannel over the
// same in-memory connection. Both count the packets as the receiving side
// is handed them; the connection takes each write at once. The reliable
// channel runs on the initial channel (-1), which carries the session's
// own data whole, and on channel 0, where payloads over 1024 bytes are cut
// into pieces.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../vexa-rpt/vexa-conn-quorlumvar/tests/support/carrier_harness.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "vexa-conn-quorlumvar/rpt_channel.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

namespace {

constexpr int k_batch = 2000;

// Counts events from delivering threads and lets one waiter at a time sleep until a total is
// reached. The count is never reset, so callers wait for running totals.
class counter {
public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++count_ >= target_) reached_.notify_all();
  }
  // The target is set under the lock that add() takes, and the count is checked before sleeping,
  // so events that came before the call are not missed.
  void wait_for(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    target_ = count;
    reached_.wait(lock, [&] { return count_ >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable reached_;
  uint64_t count_ = 0;
  // Until the first wait sets a target, this maximum keeps add() from notifying on every event.
  uint64_t target_ = UINT64_MAX;
};

class raw_sink : public vexa::rptChannelSink {
public:
  // A null counter is allowed and means that packets arriving at this end are not counted.
  explicit raw_sink(counter* packets) : packets_(packets) {}
  void received(const netbuf&) override {}
  void broken() override {}
  void queue_empty() override {}
  void received_channel(int32_t, const netbuf&) override {
    if (packets_) packets_->add();
  }

private:
  counter* packets_;
};

// Both ends of a session share the connects and stops counters, so a count of 2 means both got
// there. The sink keeps references, so the counters must outlive it.
class safe_sink : public vexa::rptSafeChannelSink {
public:
  safe_sink(std::string name, counter& packets, counter& connects, counter& stops)
      : name_(std::move(name)), packets_(packets), connects_(connects), stops_(stops) {}
  std::string name() override { return name_; }
  void received(const netbuf&) override {}
  void received_channel(int32_t, const netbuf&) override { packets_.add(); }
  void channel_status(const std::string& status) override {
    if (status == "session_connect") connects_.add();
    if (status == "stopped") stops_.add();
  }
  void queue_empty() override {}
  void channel_reinit() override {}

private:
  const std::string name_;
  counter& packets_;
  counter& connects_;
  counter& stops_;
};

netbuf payload_of(benchmark::State& state) {
  return netbuf::from_string(std::string(static_cast<size_t>(state.range(0)), 'b'));
}

// Counts payload bytes only: at 1024 bytes an iteration adds 2000 * 1024 = 2,048,000 bytes and
// 2000 items.
void finish(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * k_batch * state.range(0));
  state.SetItemsProcessed(state.iterations() * k_batch);
}

// Puts a channel on one end of the pair. The end gets the channel as its sink before the channel
// starts on it.
vexa::object<vexa::rptChannel> channel_on(carrier_harness::memory_pair& pair, int side, counter* packets) {
  const vexa::object<vexa::rptChannel> channel(
      new vexa::rptChannel(vexa::object<vexa::rptChannelSink>(new raw_sink(packets))));
  const vexa::object<rptTransport> end = pair.end(side);
  end->set_sink(vexa::object<rptTransportSink>(channel.get()));
  channel->start(end);
  return channel;
}

void raw_carrier(benchmark::State& state) {
  bench::start_runtime();
  const netbuf payload = payload_of(state);
  const auto pair = std::make_shared<carrier_harness::memory_pair>(true);
  counter received;
  const vexa::object<vexa::rptChannel> sender = channel_on(*pair, 0, nullptr);
  const vexa::object<vexa::rptChannel> receiver = channel_on(*pair, 1, &received);
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < k_batch; ++i) sender->send(0, payload);
    // The total runs on across iterations, as the counter does: 2000 after the first, 4000 after
    // the second.
    expected += k_batch;
    received.wait_for(expected);
  }
  finish(state);
  sender->stop();
  receiver->stop();
  pair->shut_down();
}

void safe_channel(benchmark::State& state) {
  bench::start_runtime();
  const netbuf payload = payload_of(state);
  const auto channel = static_cast<int32_t>(state.range(1));
  // Declared before the board, the sinks and the channels, and so destroyed after them, because
  // the sinks refer to these counters. Packets that reach the client go to "unused" and cannot
  // disturb the count at the desk.
  counter received, unused, connects, stops;
  carrier_harness::switchboard board(true);
  const vexa::object<vexa::rptSafeChannelSink> client_sink(new safe_sink("BC.0 ", unused, connects, stops));
  const vexa::object<vexa::rptSafeChannelSink> desk_sink(new safe_sink("BD.0 ", received, connects, stops));
  const vexa::object<vexa::rptSafeChannel> client(new vexa::rptSafeChannel(true, -2, client_sink));
  const vexa::object<vexa::rptSafeChannel> desk(new vexa::rptSafeChannel(false, -2, desk_sink));
  desk->secret_set({});
  client->secret_set({});
  desk->start(vexa::object<vexa::rptChannelFactory>(new carrier_harness::switchboard_factory(board, carrier_harness::desk)),
              -1, netbuf::from_string("desk"));
  client->start(
      vexa::object<vexa::rptChannelFactory>(new carrier_harness::switchboard_factory(board, carrier_harness::client)),
      -1, netbuf::from_string("client"));
  // One "session_connect" from each end; the timed loop must not include the connection setup.
  connects.wait_for(2);
  // The client's initial packet also reaches the desk's counting sink. Starting from 1 makes the
  // first batch end at 2001; from 0, each wait would return one packet early.
  uint64_t expected = 1;  // the initial packet
  received.wait_for(expected);
  for (auto _ : state) {
    for (int i = 0; i < k_batch; ++i) client->send(channel, payload);
    // One count per payload sent, also where the channel cuts it into pieces, since the sink is
    // expected to get it whole.
    expected += k_batch;
    received.wait_for(expected);
  }
  finish(state);
  client->stop(0, false);
  desk->stop(0, false);
  // The sinks add to counters on this stack frame, so the function stays until both ends have
  // reported "stopped".
  stops.wait_for(2);
}

BENCHMARK(raw_carrier)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
// Six rows, each of the three sizes on channel -1 and on channel 0. Real time includes the spells
// asleep in wait_for, which the thread's CPU time would leave out.
BENCHMARK(safe_channel)->ArgsProduct({{64, 1024, 16384}, {-1, 0}})->UseRealTime();

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"safe_channel", "raw_carrier"},
});

}  // namespace
