// The relay TLS layer (a client filter sending to a server filter, both in
// memory) against a bare mbed TLS record loop with the same suite and the
// same in-memory stream: payload MB/s through encryption and decryption.

#include <benchmark/benchmark.h>

#include <string>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "support/bare_tls.h"
#include "vexa-ssl/mbedtls.h"
#include "vexa-ssl/rpt_mbedtls.h"

namespace {

constexpr int k_block = 65536;
constexpr int k_blocks_per_iteration = 64;

struct suite {
  const char* name;  // as the relay cipher string writes it
  int id;
};
const suite k_suites[] = {
    {"ECDHE-RSA-AES256-GCM-SHA384", 0xC030},
    {"ECDHE-RSA-AES128-SHA256", 0xC027},
};

using bench::identity;

const netbuf& payload_block() {
  static const netbuf block = [] {
    std::string bytes(k_block, '\0');
    for (int i = 0; i < k_block; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i * 31 + i / 977);
    return netbuf::from_string(bytes);
  }();
  return block;
}

void relay_tls_engine(benchmark::State& state) {
  bench::start_runtime();
  const suite& s = k_suites[state.range(0)];
  vexa::object<vexa::mbedtls_ctx> client_ctx(new vexa::mbedtls_ctx("", s.name));
  client_ctx->set_verify_peer(false);
  vexa::object<vexa::mbedtls_ctx> server_ctx(new vexa::mbedtls_ctx("", s.name));
  server_ctx->use_cert(identity().certificate, identity().key, "");
  server_ctx->set_verify_peer(false);
  auto client = vexa::mbedtls_create_filter(client_ctx, false, "BENCH ");
  auto server = vexa::mbedtls_create_filter(server_ctx, true, "BENCH ");
  for (int round = 0; round < 20 && !(client->handshake_done() && server->handshake_done()); ++round) {
    server->decrypt(client->take_output());
    client->decrypt(server->take_output());
  }
  if (!client->handshake_done() || !server->handshake_done()) {
    state.SkipWithError("handshake did not finish");
    return;
  }

  for (auto _ : state) {
    int64_t received = 0;
    for (int i = 0; i < k_blocks_per_iteration; ++i) received += server->decrypt(client->encrypt(payload_block())).size();
    if (received != static_cast<int64_t>(k_block) * k_blocks_per_iteration) {
      state.SkipWithError("bytes lost");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * k_block * k_blocks_per_iteration);
  state.SetLabel(s.name);
}

void bare_mbedtls_records(benchmark::State& state) {
  bench::start_runtime();
  const suite& s = k_suites[state.range(0)];
  bench::bare_tls_records(state, s.id, payload_block().to_string(), k_blocks_per_iteration);
  state.SetLabel(s.name);
}

}  // namespace

BENCHMARK(relay_tls_engine)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_mbedtls_records)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"relay_tls_engine", "bare_mbedtls_records"},
});
