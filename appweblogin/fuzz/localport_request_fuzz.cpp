// What a browser, or any other program on the machine, sends to the web
// login's listener, fed to one connection in the pieces the network brings
// them (the CORS fix flag as the product table sets it). Whatever arrives,
// the connection answers at most once, and the result keeps its first
// outcome.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "appweblogin/localport.h"
#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/executor.h"
#include "fuzz_support/fuzz_support.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"

namespace {

// Keeps what the listener gives its connections.
vexa::refc_obj<vexa::i_netmt_accept_connection> g_handler;

class portless_listener final : public vexa::i_tcp_listener {
public:
  void get_port_type(std::vector<vexa::tcp_port_type>&) override {}
};

vexa::refc_obj<vexa::i_tcp_listener> capture_handler(const vexa::refc_obj<vexa::i_netmt_accept_connection>& handler,
                                                      int, const std::string&) {
  g_handler = handler;
  return vexa::refc_obj<vexa::i_tcp_listener>(new portless_listener);
}

// A connection that records what is sent; its sink calls come from here.
class recording_transport final : public vexa::i_netmt_transport {
public:
  void ioctl(const std::string&, std::string&) override { throw vexa::exception::function("ioctl"); }
  void send(netbuf& data, vexa::netmt_packet_handled&) override {
    ++replies;
    reply = data.to_string();
    data = netbuf();
  }
  void disconnect() override { disconnected = true; }
  vexa::executor executor() override { return vexa::executor::immediate(); }

  int replies = 0;
  std::string reply;
  bool disconnected = false;
};

const appweblogin::i_localport g_config{&capture_handler, 20000, true};

void run(const uint8_t* data, size_t size) {
  const vexa::refc_obj<appweblogin::i_localport::i_listener> listener = g_config.create_listener_random_port();
  const vexa::fut<std::string> result = listener->result();
  const vexa::refc_obj<recording_transport> transport(new recording_transport);
  vexa::refc_obj<vexa::i_netmt_sink> sink;
  g_handler->accepted(transport, sink);
  g_handler.reset();
  if (!sink) std::abort();
  for (netbuf& piece : fuzz_support::deliveries(data, size)) {
    vexa::netmt_packet_handled handled;
    sink->received(piece, handled);
  }
  if (transport->replies > 1) std::abort();
  if (transport->replies == 1 && transport->reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  const vexa::fut_status before = result.status();
  // The end of the connection cancels its time-out and may decide only a
  // pending result.
  sink->broken(vexa::exception("remote closed"));
  if (before != vexa::fut_pending && result.status() != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(data, size);
  return 0;
}
