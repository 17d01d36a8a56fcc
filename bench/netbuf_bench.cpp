// netbuf against the plain std::string and memcpy it replaces.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "bench_peer.h"

namespace {

// Initialising this constant runs the set-up before main, so netbuf has its table and is
// initialised before a benchmark creates a buffer. The value itself is not read.
const bool g_started = [] {
  netbuf::install(netbuf_imp::own_table());
  netbuf::init({0, 1});
  return true;
}();

// The array has 11 bytes with its terminating NUL. Callers pass the length 10, so the NUL is not
// copied.
const char k_ten[] = "0123456789";

// The buffer is created inside the timed loop, so construction, growth and release all count. The
// argument is the number of appends: 100 of them give 1,000 bytes. Items are appends, which makes
// the rates of different arguments comparable.
void netbuf_append_10(benchmark::State& state) {
  const int appends = static_cast<int>(state.range(0));
  for (auto _ : state) {
    netbuf buffer;
    for (int i = 0; i < appends; ++i)
      buffer.append(k_ten, 10);
    benchmark::DoNotOptimize(buffer.get_ptr());
  }
  state.SetItemsProcessed(state.iterations() * appends);
}

void string_append_10(benchmark::State& state) {
  const int appends = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string buffer;
    for (int i = 0; i < appends; ++i)
      buffer.append(k_ten, 10);
    // Hands the result to the benchmark library so that the compiler cannot drop the appends as
    // unused work.
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * appends);
}

// The worst case for per-call overhead, since each call adds a single byte. The cast makes the
// value repeat after 256 appends, and only the number of bytes matters.
void netbuf_append_1(benchmark::State& state) {
  const int appends = static_cast<int>(state.range(0));
  for (auto _ : state) {
    netbuf buffer;
    for (int i = 0; i < appends; ++i)
      buffer.append(static_cast<char>(i));
    benchmark::DoNotOptimize(buffer.get_ptr());
  }
  state.SetItemsProcessed(state.iterations() * appends);
}

void string_append_1(benchmark::State& state) {
  const int appends = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string buffer;
    for (int i = 0; i < appends; ++i)
      buffer.push_back(static_cast<char>(i));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * appends);
}

// The same appends into a buffer that is emptied and refilled, so that
// the allocator's growth pattern does not decide the comparison.
void netbuf_append_10_refill(benchmark::State& state) {
  // One buffer serves all iterations and is declared outside the loop, so its construction and
  // release are not timed.
  const int appends = static_cast<int>(state.range(0));
  netbuf buffer;
  for (auto _ : state) {
    buffer.clear();
    for (int i = 0; i < appends; ++i)
      buffer.append(k_ten, 10);
    benchmark::DoNotOptimize(buffer.get_ptr());
  }
  state.SetItemsProcessed(state.iterations() * appends);
}

void string_append_10_refill(benchmark::State& state) {
  const int appends = static_cast<int>(state.range(0));
  std::string buffer;
  for (auto _ : state) {
    // Clearing a std::string in practice keeps its capacity, so after the first iteration the loop
    // measures copying with no reallocation.
    buffer.clear();
    for (int i = 0; i < appends; ++i)
      buffer.append(k_ten, 10);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * appends);
}

void netbuf_append_1_refill(benchmark::State& state) {
  const int appends = static_cast<int>(state.range(0));
  netbuf buffer;
  for (auto _ : state) {
    buffer.clear();
    for (int i = 0; i < appends; ++i)
      buffer.append(static_cast<char>(i));
    benchmark::DoNotOptimize(buffer.get_ptr());
  }
  state.SetItemsProcessed(state.iterations() * appends);
}

// The one-byte counterpart of the refill baseline: once the capacity is there, what remains is the
// cost of push_back itself.
void string_append_1_refill(benchmark::State& state) {
  const int appends = static_cast<int>(state.range(0));
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    for (int i = 0; i < appends; ++i)
      buffer.push_back(static_cast<char>(i));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * appends);
}

// Time per prepend stays flat for netbuf and grows with the size for
// std::string, which moves every byte on each insert.
void netbuf_prepend_10(benchmark::State& state) {
  // The argument is the number of prepends, and each iteration starts from an empty buffer, so the
  // time per item includes whatever growth at the front costs.
  const int prepends = static_cast<int>(state.range(0));
  for (auto _ : state) {
    netbuf buffer;
    for (int i = 0; i < prepends; ++i)
      buffer.prepend(k_ten, 10);
    benchmark::DoNotOptimize(buffer.get_ptr());
  }
  state.SetItemsProcessed(state.iterations() * prepends);
}

// The total work is quadratic. The insert number i moves 10 * i bytes, so 256 inserts move 326,400
// bytes and 1,024 inserts move 5,237,760, about 16 times as many for 4 times the inserts.
void string_insert_front_10(benchmark::State& state) {
  const int prepends = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string buffer;
    for (int i = 0; i < prepends; ++i)
      buffer.insert(0, k_ten, 10);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * prepends);
}

// A sub-range of a large buffer shares its chunk; the baseline copies the
// bytes into a buffer that is already allocated.
void netbuf_sub_range(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  // The source is 1 MiB and made once, outside the timing. The longest range, 65,536 bytes from
  // offset 1000, ends at 66,536 and so stays within it.
  netbuf source = netbuf::from_string(std::string(1 << 20, 's'));
  for (auto _ : state) {
    netbuf part(source, 1000, length);
    benchmark::DoNotOptimize(part.get_ptr());
  }
  // Bytes here are the length of the range, not bytes moved. Since the range shares its chunk, the
  // reported rate rises with the length; compare the time per iteration instead.
  state.SetBytesProcessed(state.iterations() * length);
}

void memcpy_sub_range(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  std::vector<char> source(1 << 20, 's');
  // Allocated once before the loop, so only the copy is timed.
  std::vector<char> target(static_cast<size_t>(length));
  for (auto _ : state) {
    std::memcpy(target.data(), source.data() + 1000, static_cast<size_t>(length));
    benchmark::DoNotOptimize(target.data());
    // Together with the escaped pointer above, this makes the compiler treat the copied bytes as
    // read, so it cannot remove the memcpy or merge repeated ones.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * length);
}

}  // namespace

// 1 MB of appends only in the refill form: a fresh string of that size
// measures the page faults of its growth rather than the appends.
BENCHMARK(netbuf_append_10)->Arg(100)->Arg(10000);
// Each baseline takes the same arguments as its netbuf row, so that every size has a row to be
// compared with. Change both together.
BENCHMARK(string_append_10)->Arg(100)->Arg(10000);
BENCHMARK(netbuf_append_1)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(string_append_1)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(netbuf_append_10_refill)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(string_append_10_refill)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(netbuf_append_1_refill)->Arg(1000)->Arg(10000);
BENCHMARK(string_append_1_refill)->Arg(1000)->Arg(10000);
// The sizes go up by a factor of 4, which shows the growth plainly: the time per item should hold
// steady for netbuf and rise about fourfold per step for the string once moving bytes dominates.
BENCHMARK(netbuf_prepend_10)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(string_insert_front_10)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(netbuf_sub_range)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(memcpy_sub_range)->Arg(64)->Arg(4096)->Arg(65536);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"netbuf_append_10", "string_append_10"},
    {"netbuf_append_1", "string_append_1"},
    {"netbuf_append_10_refill", "string_append_10_refill"},
    {"netbuf_append_1_refill", "string_append_1_refill"},
    {"netbuf_prepend_10", "string_insert_front_10"},
    {"netbuf_sub_range", "memcpy_sub_range"},
});
