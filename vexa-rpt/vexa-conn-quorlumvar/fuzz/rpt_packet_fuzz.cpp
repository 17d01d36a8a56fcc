// Relay packet framing on the byte stream from the relay: decimal lengths,
// line feeds, payloads and "OK" keep-alives, in the pieces the connection
// brings them. No packet handed up may be longer than the framing allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "fuzz_support/fuzz_support.h"
#include "fuzz_support/peer_transport.h"
#include "testing/test_executors.h"
#include "vexa-conn-quorlumvar/rpt_packet.h"

namespace {

class checking_sink : public rptTransportSink {
public:
  void received(const netbuf& message) override {
    if (message.size() > vexa::rptPacket::k_max_packet) std::abort();
  }
  void broken() override {}
  void queue_empty() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::as;
  vexa_testing::manual_executor executor;
  const vexa::object<vexa::rptPacket> packet(new vexa::rptPacket(executor.as_executor()));
  const vexa::object<fuzz_support::peer_transport> below(new fuzz_support::peer_transport);
  packet->set_sink(vexa::object<rptTransportSink>(new checking_sink));
  packet->start(as<rptTransport>(below));
  below->set_sink(as<rptTransportSink>(packet));
  for (const netbuf& piece : fuzz_support::deliveries(data, size)) {
    if (!below->deliver(piece)) break;
    executor.execute_tasks();
  }
  packet->send(netbuf::from_string("answer"));
  packet->disconnect();
  executor.execute_tasks();
  return 0;
}
