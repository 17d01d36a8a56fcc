// The function packets a peer sends on a reliable channel: its handshake
// on the control channel (init, auth2, auth, rcount), data packets and the
// pieces of fragmented ones, as the carrier hands them up. The channel is
// the desk of a fresh session, which reveals the secret, so that a peer
// can get through the handshake without knowing one.
//
// The input is a list of packets, each one byte that picks the function
// (control -2, initial -1, data 0 to 3), a two-byte length (low byte
// first) and the payload.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "fuzz_support/fuzz_support.h"
#include "fuzz_support/peer_transport.h"
#include "vexa-conn-quorlumvar/rpt_channel.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

namespace {

constexpr int32_t k_control = -2;
constexpr int32_t k_initial = -1;
constexpr auto k_bound = std::chrono::seconds(20);

// A flag that one thread raises and another waits for.
class signal {
public:
  void raise() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, k_bound, [this] { return raised_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

class session_sink : public vexa::rptSafeChannelSink {
public:
  explicit session_sink(signal& connected) : connected_(connected) {}
  std::string name() override { return "fuzz "; }
  void received(const netbuf&) override {}
  void received_channel(int32_t, const netbuf&) override {}
  void channel_status(const std::string& status) override {
    if (status == "connected") connected_.raise();
  }
  void queue_empty() override {}
  void channel_reinit() override {}

private:
  signal& connected_;
};

// Gives one carrier and keeps it and the sink it reports to, through which
// the peer's packets are handed up; refuses every later request.
class one_carrier : public vexa::rptChannelFactory {
public:
  vexa::object<vexa::rptChannel> get_channel(const vexa::object<vexa::rptChannelSink>& sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_) throw vexa::exception("no second carrier");
    link_ = sink;
    const vexa::object<vexa::rptChannel> carrier(new vexa::rptChannel(sink));
    const vexa::object<fuzz_support::peer_transport> transport(new fuzz_support::peer_transport);
    transport->set_sink(fuzz_support::as<rptTransportSink>(carrier));
    carrier->start(fuzz_support::as<rptTransport>(transport));
    carrier_ = carrier;
    return carrier;
  }
  vexa::object<vexa::rptChannelSink> link() {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
  }
  vexa::object<vexa::rptChannel> carrier() {
    std::lock_guard<std::mutex> lock(mutex_);
    return carrier_;
  }

private:
  std::mutex mutex_;
  vexa::object<vexa::rptChannelSink> link_;
  vexa::object<vexa::rptChannel> carrier_;
};

// Raises its signal once the channel is gone, worker and stop threads
// included.
class signalling_deleter : public vexa::object<vexa::rptSafeChannel>::t_deleter {
public:
  signalling_deleter(vexa::rptSafeChannel* channel, signal& gone) : channel_(channel), gone_(gone) {}
  void destroy() override {
    delete channel_;
    gone_.raise();
  }

private:
  vexa::rptSafeChannel* channel_;
  signal& gone_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  signal connected;
  signal gone;
  {
    const vexa::object<vexa::rptSafeChannelSink> sink(new session_sink(connected));
    auto* made = new vexa::rptSafeChannel(false, k_control, sink);
    const vexa::object<vexa::rptSafeChannel> channel(made, new signalling_deleter(made, gone));
    const vexa::object<one_carrier> factory(new one_carrier);
    channel->secret_set({});
    channel->start(fuzz_support::as<vexa::rptChannelFactory>(factory), k_initial, netbuf::from_string("version 1"));
    if (!connected.wait()) std::abort();
    const vexa::object<vexa::rptChannelSink> link = factory->link();
    for (size_t at = 0; at + 3 <= size;) {
      const int32_t function = data[at] % 6 - 2;
      const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
      const netbuf payload = netbuf::from_buffer(reinterpret_cast<const char*>(data + at + 3), static_cast<int>(length));
      at += 3 + length;
      try {
        link->received_channel(function, payload);
      } catch (const vexa::exception&) {
        // As the carrier answers what its receiver throws.
        factory->carrier()->stop();
        break;
      }
    }
    channel->stop(0, true);
  }
  if (!gone.wait()) std::abort();
  return 0;
}
