// MD5 and SHA-512 throughput of the library's digests against OpenSSL's
// EVP digests over the same buffers.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "base/text/hash.h"
#include "bench_peer.h"

namespace {

std::string message(size_t size) {
  std::mt19937 generator(7);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

template <class Digest>
void ours(benchmark::State& state) {
  const std::string data = message(static_cast<size_t>(state.range(0)));
  Digest digest;
  for (auto _ : state) {
    digest.clear();
    digest.update(data.data(), data.size());
    benchmark::DoNotOptimize(digest.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void openssl(benchmark::State& state, const EVP_MD* type) {
  const std::string data = message(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, type, nullptr);
    EVP_DigestUpdate(context, data.data(), data.size());
    EVP_DigestFinal_ex(context, out, &length);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void md5_ours(benchmark::State& state) { ours<xstd::md5>(state); }
void md5_openssl(benchmark::State& state) { openssl(state, EVP_md5()); }
void sha512_ours(benchmark::State& state) { ours<xstd::sha512>(state); }
void sha512_openssl(benchmark::State& state) { openssl(state, EVP_sha512()); }

// A short message (a handshake key), a page and a large file chunk.
BENCHMARK(md5_ours)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(md5_openssl)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(sha512_ours)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(sha512_openssl)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"md5_ours", "md5_openssl"},
    {"sha512_ours", "sha512_openssl"},
});

}  // namespace
