// Packet integer fields against a hand-written varint codec.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "bench_peer.h"

namespace {

// Runs before main, so the netbuf table is installed and initialised before the first packet is
// made.
const bool g_started = [] {
  netbuf::install(netbuf_imp::own_table());
  netbuf::init({0, 1});
  return true;
}();

constexpr int k_fields = 1000;

// Values of every width from 0 to 32 bits.
std::vector<unsigned int> field_values() {
  // The fixed seed gives every benchmark, on every run, the same 1,000 values, so differences come
  // from the codecs and not from the data.
  std::mt19937 random(1);
  std::vector<unsigned int> values(k_fields);
  // The right shift of 0 to 31 spreads the widths: a shift of 24 leaves at most 8 bits. Unshifted
  // values would nearly all need the longest encodings.
  for (unsigned int& v : values)
    v = static_cast<unsigned int>(random()) >> (random() % 32);
  return values;
}

// Times a full round trip: a new packet, 1,000 pushes, then as many pops. The sum only keeps the
// popped values in use; it may wrap, which is well defined for unsigned integers, and it does not
// depend on the order of the pops.
void packet_netbuf_push_pop(benchmark::State& state) {
  const std::vector<unsigned int> values = field_values();
  for (auto _ : state) {
    netbuf packet;
    for (unsigned int v : values)
      vexa_packet<unsigned int>::push(packet, v);
    unsigned int sum = 0;
    for (int i = 0; i < k_fields; ++i) {
      unsigned int v;
      vexa_packet<unsigned int>::pop(packet, v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * k_fields);
}

// The same vexa_packet calls with std::string as the container, so the difference from the netbuf
// row shows what the buffer type costs.
void packet_string_push_pop(benchmark::State& state) {
  const std::vector<unsigned int> values = field_values();
  for (auto _ : state) {
    std::string packet;
    for (unsigned int v : values)
      vexa_packet<unsigned int>::push(packet, v);
    unsigned int sum = 0;
    for (int i = 0; i < k_fields; ++i) {
      unsigned int v;
      vexa_packet<unsigned int>::pop(packet, v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * k_fields);
}

void vint_netbuf_push_pop(benchmark::State& state) {
  const std::vector<unsigned int> values = field_values();
  for (auto _ : state) {
    netbuf packet;
    for (unsigned int v : values)
      vexa::vint_push(packet, v, true);
    // Popped values are 64 bits wide here. A thousand values below 2^32 stay below 2^42, so this
    // sum cannot overflow.
    uint64_t sum = 0;
    for (int i = 0; i < k_fields; ++i) {
      uint64_t v;
      vexa::vint_pop_front(packet, v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * k_fields);
}

// The baseline: a varint loop over a std::string, read from the front.
void hand_varint_push_pop(benchmark::State& state) {
  const std::vector<unsigned int> values = field_values();
  for (auto _ : state) {
    std::string packet;
    for (unsigned int v : values) {
      // Emits seven bits at a time, lowest first, with the top bit set while more follow. 300
      // gives AC 02; zero takes one byte and a full 32-bit value takes five.
      while (v >= 0x80) {
        packet.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
      }
      packet.push_back(static_cast<char>(v));
    }
    unsigned int sum = 0;
    // Reading moves an index and leaves the string alone, so the baseline pays nothing for
    // removing bytes at the front.
    size_t at = 0;
    for (int i = 0; i < k_fields; ++i) {
      unsigned int v = 0;
      int shift = 0;
      unsigned char byte;
      // Reverses the encoding: AC gives 44, then 02 adds 2 << 7 = 256, making 300. The fifth byte
      // is shifted by 28, still within the width of the type. There is no bounds check; the loop
      // relies on exactly k_fields complete values having been written.
      do {
        byte = static_cast<unsigned char>(packet[at++]);
        v |= static_cast<unsigned int>(byte & 0x7f) << shift;
        shift += 7;
      } while (byte & 0x80);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * k_fields);
}

}  // namespace

BENCHMARK(packet_netbuf_push_pop);
BENCHMARK(packet_string_push_pop);
BENCHMARK(vint_netbuf_push_pop);
BENCHMARK(hand_varint_push_pop);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"packet_netbuf_push_pop", "hand_varint_push_pop"},
    {"packet_string_push_pop", "hand_varint_push_pop"},
    {"vint_netbuf_push_pop", "hand_varint_push_pop"},
});
