// The zlib stream wrappers against zlib called directly at the same level,
// on 1 MB of text that compresses to about a third.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "bench_peer.h"

namespace {

const bool g_started = [] {
  netbuf::install(netbuf_imp::own_table());
  netbuf::init({0, 1});
  return true;
}();

constexpr size_t k_size = 1 << 20;

const std::string& text() {
  static const std::string data = [] {
    static const char* const words[] = {"session", "viewer", "desk", "relay", "chunk", "frame", "cursor",
                                        "clipboard", "audio", "the", "a", "of", "to", "and"};
    std::mt19937 random(1);
    std::string out;
    while (out.size() < k_size) {
      out += words[random() % std::size(words)];
      out += (random() % 5 == 0) ? std::to_string(random() % 100000) + "\n" : " ";
    }
    out.resize(k_size);
    return out;
  }();
  return data;
}

const std::string& compressed_text() {
  static const std::string data = [] {
    vexa::zlib_compress compressor(false);
    netbuf out;
    compressor.push(out, text().data(), text().size());
    compressor.finish(out);
    return out.to_string();
  }();
  return data;
}

// Feeds the input in pieces of range(0) bytes (the whole text for 0).
size_t piece_size(const benchmark::State& state) {
  return state.range(0) == 0 ? k_size : static_cast<size_t>(state.range(0));
}

void raw_deflate(benchmark::State& state) {
  const std::string& data = text();
  const size_t piece = piece_size(state);
  std::vector<unsigned char> out(compressBound(k_size));
  for (auto _ : state) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    for (size_t at = 0; at < data.size(); at += piece) {
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
      stream.avail_in = static_cast<uInt>(std::min(piece, data.size() - at));
      deflate(&stream, Z_NO_FLUSH);
    }
    deflate(&stream, Z_FINISH);
    benchmark::DoNotOptimize(stream.total_out);
    deflateEnd(&stream);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

void wrapper_deflate(benchmark::State& state) {
  const std::string& data = text();
  const size_t piece = piece_size(state);
  for (auto _ : state) {
    vexa::zlib_compress compressor(false);
    netbuf out;
    for (size_t at = 0; at < data.size(); at += piece)
      compressor.push(out, data.data() + at, std::min(piece, data.size() - at));
    compressor.finish(out);
    benchmark::DoNotOptimize(out.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

void raw_inflate(benchmark::State& state) {
  const std::string& data = compressed_text();
  const size_t piece = piece_size(state);
  std::vector<unsigned char> out(k_size);
  for (auto _ : state) {
    z_stream stream{};
    inflateInit2(&stream, 15);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    for (size_t at = 0; at < data.size(); at += piece) {
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
      stream.avail_in = static_cast<uInt>(std::min(piece, data.size() - at));
      inflate(&stream, Z_NO_FLUSH);
    }
    benchmark::DoNotOptimize(stream.total_out);
    inflateEnd(&stream);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

void wrapper_inflate(benchmark::State& state) {
  const std::string& data = compressed_text();
  const size_t piece = piece_size(state);
  for (auto _ : state) {
    vexa::zlib_decompress decompressor(false);
    netbuf out;
    for (size_t at = 0; at < data.size(); at += piece)
      decompressor.push(out, data.data() + at, std::min(piece, data.size() - at));
    benchmark::DoNotOptimize(out.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

}  // namespace

BENCHMARK(raw_deflate)->Arg(0)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(wrapper_deflate)->Arg(0)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_inflate)->Arg(0)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(wrapper_inflate)->Arg(0)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"wrapper_deflate", "raw_deflate"},
    {"wrapper_inflate", "raw_inflate"},
});
