// The relay TLS layer (a client filter sending to a server filter, both in
// memory) against a bare mbed TLS record loop with the same suite and the
// same in-memory stream: payload MB/s through encryption and decryption.

#include <benchmark/benchmark.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto_random.h"
#include "base/netbuf.h"
#include "base/object.h"
#include "bench_runtime.h"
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

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A self-signed server certificate made once by the openssl command.
struct server_identity {
  std::string certificate;
  std::string key;

  server_identity() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/relay_tls_bench.XXXXXX";
    if (!::mkdtemp(folder.data()))
      std::abort();
    const std::string command = "cd '" + folder +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout key.pem "
                                "-out cert.pem -subj /CN=localhost 2>/dev/null";
    if (std::system(command.c_str()) != 0)
      std::abort();
    certificate = read_whole(folder + "/cert.pem");
    key = read_whole(folder + "/key.pem");
    std::system(("rm -rf '" + folder + "'").c_str());
  }
};

const server_identity& identity() {
  static const server_identity made;
  return made;
}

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

// One direction of an in-memory stream for the bare loop.
struct byte_queue {
  std::vector<unsigned char> bytes;
  size_t start = 0;

  static int send(void* self, const unsigned char* data, size_t length) {
    auto* queue = static_cast<byte_queue*>(self);
    queue->bytes.insert(queue->bytes.end(), data, data + length);
    return static_cast<int>(length);
  }
  static int receive(void* self, unsigned char* data, size_t length) {
    auto* queue = static_cast<byte_queue*>(self);
    const size_t available = queue->bytes.size() - queue->start;
    if (available == 0)
      return MBEDTLS_ERR_SSL_WANT_READ;
    const size_t n = std::min(length, available);
    std::memcpy(data, queue->bytes.data() + queue->start, n);
    queue->start += n;
    if (queue->start == queue->bytes.size()) {
      queue->bytes.clear();
      queue->start = 0;
    }
    return static_cast<int>(n);
  }
};

// The two queues as one end sees them.
struct duplex {
  byte_queue* out;
  byte_queue* in;

  static int send(void* self, const unsigned char* data, size_t length) {
    return byte_queue::send(static_cast<duplex*>(self)->out, data, length);
  }
  static int receive(void* self, unsigned char* data, size_t length) {
    return byte_queue::receive(static_cast<duplex*>(self)->in, data, length);
  }
};

struct bare_end {
  mbedtls_ssl_config config;
  mbedtls_ssl_context ssl;
  int suites[2];

  bare_end(int endpoint, int suite_id, duplex* io, mbedtls_x509_crt* certificate, mbedtls_pk_context* key)
      : suites{suite_id, 0} {
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_defaults(&config, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&config, xstd::rnd_f, nullptr);
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_ciphersuites(&config, suites);
    if (certificate)
      mbedtls_ssl_conf_own_cert(&config, certificate, key);
    mbedtls_ssl_setup(&ssl, &config);
    mbedtls_ssl_set_bio(&ssl, io, duplex::send, duplex::receive, nullptr);
  }
  ~bare_end() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
  }
  bare_end(const bare_end&) = delete;
  bare_end& operator=(const bare_end&) = delete;
};

void bare_mbedtls_records(benchmark::State& state) {
  bench::start_runtime();
  const suite& s = k_suites[state.range(0)];
  mbedtls_x509_crt certificate;
  mbedtls_x509_crt_init(&certificate);
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  mbedtls_x509_crt_parse(&certificate, reinterpret_cast<const unsigned char*>(identity().certificate.c_str()),
                         identity().certificate.size() + 1);
  mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char*>(identity().key.c_str()), identity().key.size() + 1,
                       nullptr, 0);
  {
    byte_queue to_server;
    byte_queue to_client;
    duplex client_io{&to_server, &to_client};
    duplex server_io{&to_client, &to_server};
    bare_end client(MBEDTLS_SSL_IS_CLIENT, s.id, &client_io, nullptr, nullptr);
    bare_end server(MBEDTLS_SSL_IS_SERVER, s.id, &server_io, &certificate, &key);

    bool client_done = false;
    bool server_done = false;
    for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
      client_done = client_done || mbedtls_ssl_handshake(&client.ssl) == 0;
      server_done = server_done || mbedtls_ssl_handshake(&server.ssl) == 0;
    }
    if (!client_done || !server_done) {
      state.SkipWithError("handshake did not finish");
    } else {
      const std::string block = payload_block().to_string();
      std::vector<unsigned char> plaintext(k_block);
      for (auto _ : state) {
        int64_t received = 0;
        for (int i = 0; i < k_blocks_per_iteration; ++i) {
          for (size_t sent = 0; sent < block.size();) {
            const int n = mbedtls_ssl_write(&client.ssl, reinterpret_cast<const unsigned char*>(block.data()) + sent,
                                            block.size() - sent);
            if (n <= 0)
              break;
            sent += static_cast<size_t>(n);
          }
          for (;;) {
            const int n = mbedtls_ssl_read(&server.ssl, plaintext.data(), plaintext.size());
            if (n <= 0)
              break;
            received += n;
          }
        }
        if (received != static_cast<int64_t>(k_block) * k_blocks_per_iteration) {
          state.SkipWithError("bytes lost");
          break;
        }
      }
      state.SetBytesProcessed(state.iterations() * k_block * k_blocks_per_iteration);
      state.SetLabel(s.name);
    }
  }
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&certificate);
}

}  // namespace

BENCHMARK(relay_tls_engine)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_mbedtls_records)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
