// The relay's side of a multiplexed connection: its answer to the "MUXV2"
// request (status line, fields, the connection data with the relay's keys,
// redirects) and the frames after it, in the pieces the transport brings
// them, in both TLS modes. The answer arrives while the request is sent,
// as from a relay that answers at once; in internal mode the connection
// ends at the next send, where the inner channel's keys would be awaited.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "fuzz_support/fuzz_support.h"
#include "fuzz_support/peer_transport.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"
#include "vexa-rpt/tls/conn_ssl_params.h"

namespace {

class null_sink : public vexa::rptMuxSink {
public:
  std::string name() override { return "FUZZ0"; }
  void queue_empty() override {}
  void broken() override {}
  void received(int64_t, const netbuf&) override {}
  void channel_error(int64_t, const std::string&) override {}
  void channel_closed(int64_t) override {}
  void pong(const netbuf&) override {}
  void frame_received(int64_t bytes, int64_t waited_ms) override {
    if (bytes < 0 || waited_ms < 0) std::abort();
  }
  void service_announced(const std::string&, const std::string&, int) override {}
  void service_address(const std::string&, const std::string&, int&) override {}
};

void connect(const std::vector<netbuf>& answer, vexa::at_ssl_mode mode) {
  const vexa::object<fuzz_support::peer_transport> transport(new fuzz_support::peer_transport);
  const auto mux = std::make_unique<vexa::rptMux>(vexa::object<vexa::rptMuxSink>(new null_sink), "relay.test:443",
                                                  "relay.test:443", "", "", xstd::storage_user, "Quor Lumvar",
                                                  vexa::conn_ssl_params{});
  mux->allow_georeconnect();
  mux->allow_servicereconnect("relay.test", false);
  int sends = 0;
  transport->on_send = [&](const netbuf&) {
    if (++sends > 1) {
      mux->disconnect();
      return;
    }
    for (const netbuf& piece : answer) {
      if (transport->disconnected) break;
      mux->received(piece);
    }
  };
  try {
    mux->start_and_wait(fuzz_support::as<rptTransport>(transport), 0, mode);
    (void)mux->get_server();
    (void)mux->udp_destination();
    (void)mux->get_connection_def();
  } catch (const vexa::rptMux::georeconnect&) {
  } catch (const vexa::rptMux::servicereconnect&) {
  } catch (const vexa::exception&) {
  }
  mux->disconnect();
  transport->on_send = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<netbuf> answer = fuzz_support::deliveries(data, size);
  connect(answer, vexa::at_ssl_strict);
  connect(answer, vexa::at_ssl_internal);
  fuzz_support::clear_store();
  return 0;
}
