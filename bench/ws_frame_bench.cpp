// WebSocket frames: unmasking a 64 KiB payload against a plain XOR loop, and
// coding whole frames (header written, then the frame parsed back) against a
// plain copy of the header bytes and the payload.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/netbuf.h"
#include "bench_runtime.h"
#include "vexa-rpt/ws_frame.h"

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

// Same input, same kind of fresh output buffer, one contiguous XOR loop.
void plain_unmask(benchmark::State& state) {
  const netbuf in = filled(k_masked_payload);
  const char* data = nullptr;
  int length = 0;
  in.whole(data, length);
  unsigned char key_bytes[4];
  std::memcpy(key_bytes, &k_key, 4);
  for (auto _ : state) {
    netbuf out;
    char* target = out.allocate_back(length);
    for (int i = 0; i < length; ++i)
      target[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ key_bytes[i & 3]);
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

void plain_code(benchmark::State& state) {
  const int payload_size = static_cast<int>(state.range(0));
  const netbuf data = filled(payload_size);
  const char* payload = nullptr;
  int length = 0;
  data.whole(payload, length);
  const vexa::websocket_frame_header_13 header = binary_header(payload_size);
  const int header_size = header.size_in_bytes();
  std::vector<char> header_bytes(static_cast<size_t>(header_size));
  char* p = header_bytes.data();
  header.dump(p);
  std::vector<char> frame(static_cast<size_t>(header_size + payload_size));
  for (auto _ : state) {
    std::memcpy(frame.data(), header_bytes.data(), header_bytes.size());
    std::memcpy(frame.data() + header_size, payload, static_cast<size_t>(length));
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (header_size + payload_size));
}

BENCHMARK(ws_unmask);
BENCHMARK(plain_unmask);
BENCHMARK(ws_code)->Arg(125)->Arg(16 * 1024)->Arg(1024 * 1024);
BENCHMARK(plain_code)->Arg(125)->Arg(16 * 1024)->Arg(1024 * 1024);

}  // namespace
