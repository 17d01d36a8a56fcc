// The proxy's side of the exchange that opens an HTTP tunnel: its answers
// (heads, bodies, challenges of every scheme) arrive in the pieces of the
// input while the engine asks for credentials, reconnects and starts over
// as its result codes say, as the tunnel connection drives it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "fuzz_support/fuzz_support.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/http-tunnels/httpt_auth_engine.h"

namespace {

using engine = vexa::httpt_auth_engine;

constexpr int k_max_rounds = 64;
constexpr int k_max_prompts = 3;

void drive(const xstd::http& request, const std::vector<netbuf>& answers) {
  auto current = std::make_unique<engine>(request, "proxy.test", 3128, nullptr);
  size_t next = 0;
  int prompts = 0;
  netbuf in;
  for (int round = 0; round < k_max_rounds; ++round) {
    vexa::netmt_packet_handled handled;
    netbuf out;
    int32_t code;
    try {
      code = current->received(in, handled, out);
    } catch (const vexa::exception&) {
      return;
    }
    in.clear();
    if (!out.empty()) (void)engine::text_for_log(out);
    switch (code) {
      case engine::auth_continue:
        if (next >= answers.size()) return;
        in = answers[next++];
        break;
      case engine::auth_need_credentials:
      case engine::auth_failed:
        if (++prompts > k_max_prompts) return;
        current->set_credentials("proxy.test:3128", prompts == 2 ? "DOMAIN\\alice" : "alice", "secret");
        break;
      case engine::auth_reset_connection:
        current->connection_was_reset();
        break;
      case engine::auth_new_engine:
        current = std::make_unique<engine>(request, "proxy.test", 3128, current.get());
        break;
      case engine::auth_done: {
        netbuf rest;
        vexa::netmt_packet_handled joined;
        current->flush_received(rest, joined);
        return;
      }
      default:
        return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<netbuf> answers = fuzz_support::deliveries(data, size);
  xstd::http connect = xstd::get_http_request("CONNECT", "relay.test:443", 1, 1);
  connect.set_field("Host", "relay.test:443");
  drive(connect, answers);
  xstd::http get = xstd::get_http_request("GET", "/webaccess/x", 1, 1);
  get.set_field("Host", "relay.test");
  get.set_field("Connection", "Upgrade");
  get.set_field("Upgrade", "websocket");
  drive(get, answers);
  return 0;
}
