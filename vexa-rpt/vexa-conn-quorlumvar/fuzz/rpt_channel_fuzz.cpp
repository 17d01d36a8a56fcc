// Function packets on the byte stream of a relay channel, in 4-byte or,
// once a packet "vint" has come (as the reliable channel's handshake
// switches it), vint framing, or a raw stream that begins with "RFB ". No
// body handed up may reach the framing's limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "fuzz_support/fuzz_support.h"
#include "fuzz_support/peer_transport.h"
#include "vexa-conn-quorlumvar/rpt_channel.h"

namespace {

class switching_sink : public vexa::rptChannelSink {
public:
  void received(const netbuf&) override {}
  void broken() override {}
  void queue_empty() override {}
  void received_channel(int32_t, const netbuf& payload) override {
    if (static_cast<uint32_t>(payload.size()) >= vexa::rptChannel::k_max_body) std::abort();
    if (channel && payload.to_string() == "vint") channel->use_vint_framing();
  }

  vexa::rptChannel* channel = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::as;
  const vexa::object<switching_sink> sink(new switching_sink);
  const vexa::object<vexa::rptChannel> channel(new vexa::rptChannel(as<vexa::rptChannelSink>(sink)));
  sink->channel = channel.get();
  const vexa::object<fuzz_support::peer_transport> below(new fuzz_support::peer_transport);
  below->set_sink(as<rptTransportSink>(channel));
  channel->start(as<rptTransport>(below));
  channel->resume();
  for (const netbuf& piece : fuzz_support::deliveries(data, size)) {
    if (!below->deliver(piece)) break;
  }
  channel->send(5, netbuf::from_string("answer"));
  channel->stop();
  sink->channel = nullptr;
  return 0;
}
