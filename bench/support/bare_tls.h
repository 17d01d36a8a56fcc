/*
 * Both ends of a TLS connection run on one thread and take turns: what one end writes lands in the
 * queue the other reads. An empty queue reports that more input is wanted instead of blocking,
 * which returns control to the loop driving both ends. That loop first alternates the handshake
 * calls, then writes one block at the client and drains it at the server before the next. The ends
 * keep pointers to their stream, certificate and key, so these are made earlier and must outlive
 * them. The generated identity is shared by all runs in the process.
 */
#pragma once

// The limit of the TLS layers: bare mbed TLS records between a client and a
// server over an in-memory stream on one core, with a self-signed server
// certificate made once by the openssl command.

#include <benchmark/benchmark.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/core/crypto_random.h"

namespace bench {

inline std::string read_whole(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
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
    // mkdtemp replaces the X's inside the string itself, so the paths built from folder below
    // carry the real name.
    if (!::mkdtemp(folder.data()))
      std::abort();
    // With -nodes the key is written unencrypted, which is why it is parsed later without a
    // password.
    const std::string command = "cd '" + folder +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout key.pem "
                                "-out cert.pem -subj /CN=localhost 2>/dev/null";
    if (std::system(command.c_str()) != 0)
      std::abort();
    certificate = read_whole(folder + "/cert.pem");
    key = read_whole(folder + "/key.pem");
    // Both files are in memory by now, so the folder is no longer needed.
    std::system(("rm -rf '" + folder + "'").c_str());
  }
};

inline const server_identity& identity() {
  static const server_identity made;
  return made;
}

// One direction of an in-memory stream for the bare loop.
struct byte_queue {
  std::vector<unsigned char> bytes;
  // Bytes before start have been read already, and those from start on are still waiting.
  size_t start = 0;

  // Takes the full length every time, so a writer is never told to try again.
  static int send(void* self, const unsigned char* data, size_t length) {
    auto* queue = static_cast<byte_queue*>(self);
    queue->bytes.insert(queue->bytes.end(), data, data + length);
    return static_cast<int>(length);
  }
  static int receive(void* self, unsigned char* data, size_t length) {
    auto* queue = static_cast<byte_queue*>(self);
    const size_t available = queue->bytes.size() - queue->start;
    // Returning 0 would tell mbed TLS that the stream has ended, while this code means to call
    // again later.
    if (available == 0)
      return MBEDTLS_ERR_SSL_WANT_READ;
    // May hand out less than is queued: with 100 bytes waiting and 5 asked for, it copies 5, start
    // becomes 5 and 95 remain.
    const size_t n = std::min(length, available);
    std::memcpy(data, queue->bytes.data() + queue->start, n);
    queue->start += n;
    // Space is reclaimed only when everything has been read, so no bytes are ever moved down. The
    // vector keeps its capacity for the next block.
    if (queue->start == queue->bytes.size()) {
      queue->bytes.clear();
      queue->start = 0;
    }
    return static_cast<int>(n);
  }
};

// The two queues as one end sees them.
struct duplex {
  // Neither queue is owned. The two ends hold the same pair with out and in swapped.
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
  // A list ended by 0, which limits the handshake to one suite. mbed TLS keeps the pointer and
  // does not copy the list, so it has to live as long as config.
  int suites[2];

  bare_end(int endpoint, int suite_id, duplex* io, mbedtls_x509_crt* certificate, mbedtls_pk_context* key)
      : suites{suite_id, 0} {
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
    // The defaults come first because they would overwrite the settings that follow. Setup comes
    // after those, once the configuration is complete.
    mbedtls_ssl_config_defaults(&config, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&config, xstd::rnd_f, nullptr);
    // The certificate is self-signed and no authority is configured, so a client that required
    // verification would refuse the handshake.
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_ciphersuites(&config, suites);
    if (certificate)
      mbedtls_ssl_conf_own_cert(&config, certificate, key);
    mbedtls_ssl_setup(&ssl, &config);
    mbedtls_ssl_set_bio(&ssl, io, duplex::send, duplex::receive, nullptr);
  }
  ~bare_end() {
    // The context refers to config, so it is freed first.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
  }
  // A copied context would still point at the first object's config, and both would free the same
  // memory.
  bare_end(const bare_end&) = delete;
  bare_end& operator=(const bare_end&) = delete;
};

// Payload bytes of blocks_per_iteration copies of block a second, written
// by the client and read by the server of one in-memory connection with the
// suite; the runtime must be started.
inline void bare_tls_records(benchmark::State& state, int suite_id, const std::string& block,
                             int blocks_per_iteration) {
  mbedtls_x509_crt certificate;
  mbedtls_x509_crt_init(&certificate);
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  // The parser recognises PEM text only when the length includes the terminating zero, hence the +
  // 1 here and for the key.
  mbedtls_x509_crt_parse(&certificate, reinterpret_cast<const unsigned char*>(identity().certificate.c_str()),
                         identity().certificate.size() + 1);
  mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char*>(identity().key.c_str()), identity().key.size() + 1,
                       nullptr, 0);
  {
    // The inner scope destroys both ends before the certificate and key they use are freed below.
    byte_queue to_server;
    byte_queue to_client;
    duplex client_io{&to_server, &to_client};
    duplex server_io{&to_client, &to_server};
    bare_end client(MBEDTLS_SSL_IS_CLIENT, suite_id, &client_io, nullptr, nullptr);
    bare_end server(MBEDTLS_SSL_IS_SERVER, suite_id, &server_io, &certificate, &key);

    bool client_done = false;
    bool server_done = false;
    // Each call goes as far as the queued input allows and returns nonzero while it waits for the
    // other end. An end that has finished is not called again, and 50 rounds bound a handshake
    // that cannot succeed.
    for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
      client_done = client_done || mbedtls_ssl_handshake(&client.ssl) == 0;
      server_done = server_done || mbedtls_ssl_handshake(&server.ssl) == 0;
    }
    if (!client_done || !server_done) {
      state.SkipWithError("handshake did not finish");
    } else {
      std::vector<unsigned char> plaintext(block.size());
      // Each end's share of the time, apart: in a connection they run on
      // two cores, each at its own rate.
      std::chrono::steady_clock::duration writing{}, reading{};
      for (auto _ : state) {
        int64_t received = 0;
        for (int i = 0; i < blocks_per_iteration; ++i) {
          const auto start = std::chrono::steady_clock::now();
          // One write may take only part of the block, as a TLS record carries at most 16,384
          // bytes: a block of 65,536 then needs at least four calls.
          for (size_t sent = 0; sent < block.size();) {
            const int n = mbedtls_ssl_write(&client.ssl, reinterpret_cast<const unsigned char*>(block.data()) + sent,
                                            block.size() - sent);
            if (n <= 0)
              break;
            sent += static_cast<size_t>(n);
          }
          const auto written = std::chrono::steady_clock::now();
          writing += written - start;
          // Reads until the queue holds no further record, so each block starts with an empty
          // queue. An error ends the loop in the same way and shows up in the byte count below.
          for (;;) {
            const int n = mbedtls_ssl_read(&server.ssl, plaintext.data(), plaintext.size());
            if (n <= 0)
              break;
            received += n;
          }
          reading += std::chrono::steady_clock::now() - written;
        }
        if (received != static_cast<int64_t>(block.size()) * blocks_per_iteration) {
          state.SkipWithError("bytes lost");
          break;
        }
      }
      const int64_t bytes = state.iterations() * static_cast<int64_t>(block.size()) * blocks_per_iteration;
      state.SetBytesProcessed(bytes);
      // Divides all bytes by one end's time alone, in millions a second: 3e9 bytes with 1 s of
      // writing and 3 s of reading give 3000 and 1000. Without any measured time the rate is 0.
      const auto rate = [bytes](std::chrono::steady_clock::duration spent) {
        const double seconds = std::chrono::duration<double>(spent).count();
        return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
      };
      state.counters["write_MBps"] = rate(writing);
      state.counters["read_MBps"] = rate(reading);
    }
  }
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&certificate);
}

}  // namespace bench
