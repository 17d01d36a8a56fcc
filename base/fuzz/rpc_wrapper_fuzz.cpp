// Messages of the RPC wrapper from the server: calls, which the sink
// answers, replies to the two calls of ours that are waiting, and pings.
// Each delivery is one transport message.

#include <cstddef>
#include <cstdint>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpc_wrapper.h"
#include "fuzz_support/fuzz_support.h"
#include "fuzz_support/peer_transport.h"

namespace {

// Answers every call at once, as the session does.
class answering_sink : public vexa::rpcWrapperSink {
public:
  void func(const netbuf& payload, const vexa::object<reply>& answer) override { answer->send(payload); }
  void broken() override {}
  void ping() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa::object<fuzz_support::peer_transport> transport(new fuzz_support::peer_transport);
  const vexa::object<vexa::rpcWrapper> wrapper(
      new vexa::rpcWrapper(fuzz_support::as<rptTransport>(transport),
                           vexa::object<vexa::rpcWrapperSink>(new answering_sink)));
  const auto first = wrapper->async_call(netbuf::from_string("first"));
  const auto second = wrapper->async_call(netbuf::from_string("second"));
  for (const netbuf& message : fuzz_support::deliveries(data, size)) {
    wrapper->received(message);
    if (transport->disconnected) break;
  }
  wrapper->broken();
  return 0;
}
