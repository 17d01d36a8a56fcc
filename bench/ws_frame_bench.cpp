// WebSocket frames: unmasking a 64 KiB payload against a plain XOR loop that
// works a machine word at a time, and coding whole frames (header written,
// then the frame parsed back) against a plain frame that shares the payload
// as the project's does: the header bytes written in front of a reference
// to the payload, then read back.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/net-buffers/netbuf.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "vexa-rpt/http-tunnels/ws_frame.h"

namespace {

constexpr int k_masked_payload = 64 * 1024;
constexpr uint32_t k_key = 0x9d3a51c7;

netbuf filled(int size) {
  bench::start_runtime();
  std::string text(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + 7);
  return netbuf::from_string(text);
}

void ws_unmask(benchmark::State& state) {
  const netbuf in = filled(k_masked_payload);
  for (auto _ : state) {
    netbuf out;
    vexa::websocket_frame_header_13::apply_masking_key(out, in, k_key);
    benchmark::DoNotOptimize(out.get_ptr());
  }
  state.SetBytesProcessed(state.iterations() * k_masked_payload);
}

// Same input, same kind of fresh output buffer, one contiguous XOR loop over
// 8-byte words with the key repeated twice in a word (the payload size is a
// multiple of 8).
void plain_unmask(benchmark::State& state) {
  const netbuf in = filled(k_masked_payload);
  const char* data = nullptr;
  int length = 0;
  in.whole(data, length);
  const uint64_t word_key = uint64_t{k_key} | uint64_t{k_key} << 32;
  for (auto _ : state) {
    netbuf out;
    char* target = out.allocate_back(length);
    for (int i = 0; i < length; i += 8) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      word ^= word_key;
      std::memcpy(target + i, &word, 8);
    }
    benchmark::DoNotOptimize(out.get_ptr());
  }
  state.SetBytesProcessed(state.iterations() * k_masked_payload);
}

// Unmasked, as the frames a client receives.
vexa::websocket_frame_header_13 binary_header(int payload_size) {
  vexa::websocket_frame_header_13 header;
  header.opcode = 2;
  header.length = static_cast<uint64_t>(payload_size);
  return header;
}

void ws_code(benchmark::State& state) {
  const int payload_size = static_cast<int>(state.range(0));
  const netbuf data = filled(payload_size);
  const vexa::websocket_frame_header_13 header = binary_header(payload_size);
  const int header_size = header.size_in_bytes();
  for (auto _ : state) {
    netbuf frame(data);
    char* p = frame.allocate_front(header_size);
    header.dump(p);
    vexa::websocket_frame_header_13 parsed;
    netbuf payload;
    if (!vexa::parse_websocket_frame(parsed, payload, frame, header.length)) state.SkipWithError("frame incomplete");
    benchmark::DoNotOptimize(payload.get_ptr());
  }
  state.SetBytesProcessed(state.iterations() * (header_size + payload_size));
}

// The payload is not copied, as the project's frame shares its chunks: the
// frame is the written header and a view of the payload, and reading it
// back takes the header apart and gives a view of the payload again.
void plain_code(benchmark::State& state) {
  const int payload_size = static_cast<int>(state.range(0));
  const netbuf data = filled(payload_size);
  const char* payload = nullptr;
  int length = 0;
  data.whole(payload, length);
  const vexa::websocket_frame_header_13 header = binary_header(payload_size);
  const int header_size = header.size_in_bytes();
  struct plain_frame {
    char header[14];
    std::string_view payload;
  };
  for (auto _ : state) {
    plain_frame frame;
    char* p = frame.header;
    header.dump(p);
    frame.payload = std::string_view(payload, static_cast<size_t>(length));
    benchmark::DoNotOptimize(frame);
    const auto length_code = static_cast<unsigned char>(frame.header[1]) & 127u;
    uint64_t size = length_code;
    if (length_code == 126) {
      size = (uint64_t{static_cast<unsigned char>(frame.header[2])} << 8) | static_cast<unsigned char>(frame.header[3]);
    } else if (length_code == 127) {
      size = 0;
      for (int i = 2; i < 10; ++i) size = size << 8 | static_cast<unsigned char>(frame.header[i]);
    }
    const std::string_view read_back = frame.payload.substr(0, size);
    benchmark::DoNotOptimize(read_back.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (header_size + payload_size));
}

BENCHMARK(ws_unmask);
BENCHMARK(plain_unmask);
BENCHMARK(ws_code)->Arg(125)->Arg(16 * 1024)->Arg(1024 * 1024);
BENCHMARK(plain_code)->Arg(125)->Arg(16 * 1024)->Arg(1024 * 1024);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"ws_unmask", "plain_unmask"},
    {"ws_code", "plain_code"},
});

}  // namespace
