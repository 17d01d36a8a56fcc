// The compact file of an error report over 50 MiB of crash files, beside
// gzip -6 of the same records (path and content lengths, paths and
// contents) read from one file and written to another.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "update/crash/error_report_pack.h"

namespace {

// Builds one set of pseudo-random dump files on first use and times two ways of packing it:
// compact reads the separate files through the library, gzip_6 runs a shell command over a single
// file holding the same data. Both rows share that set through the_dumps(), write their output
// into its folder, and report throughput over the same byte count.
constexpr int k_files = 5;
constexpr size_t k_file_size = 10 << 20;

// A dump-like content: runs of zeros, repeated words and addresses, and
// random bytes, as the memory of a process holds them.
std::string dump_bytes(std::mt19937& generator) {
  std::string bytes;
  bytes.reserve(k_file_size);
  while (bytes.size() < k_file_size) {
    const size_t run = 256 + generator() % 4096;
    switch (generator() % 4) {
      case 0:
        bytes.append(run, '\0');
        break;
      case 1:
        // The explicit length keeps the zero bytes inside the literal. Whole words are appended,
        // so a run of 257 becomes 264 bytes.
        for (size_t i = 0; i < run; i += 8) bytes.append("\x10\x32\x54\x76\x00\x7f\x00\x00", 8);
        break;
      case 2:
        for (size_t i = 0; i < run; ++i) bytes += static_cast<char>(generator());
        break;
      default:
        for (size_t i = 0; i < run; i += 16) bytes.append("frame main+0x42\n", 16);
    }
  }
  // The last run usually overshoots; cutting it gives each file exactly k_file_size bytes.
  bytes.resize(k_file_size);
  return bytes;
}

// Appends the low 32 bits, least significant byte first: 10 MiB (0xA00000) becomes 00 00 A0 00.
void push_length(std::string& out, size_t length) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(length >> shift);
}

struct dumps {
  std::string root;
  std::vector<std::string> paths;
  std::string records;

  dumps() {
    bench::start_runtime();
    char pattern[] = "/tmp/crash_compact_bench_XXXXXX";
    root = ::mkdtemp(pattern);
    // The fixed seed gives the same contents on every run, so results stay comparable.
    std::mt19937 generator(7);
    std::string all;
    for (int i = 0; i < k_files; ++i) {
      const std::string path = root + "/prog." + std::to_string(i) + (i == 0 ? ".minicrash" : ".crash");
      const std::string bytes = dump_bytes(generator);
      vexa::put_file(path, bytes);
      paths.push_back(path);
      push_length(all, path.size());
      all += path;
      push_length(all, bytes.size());
      all += bytes;
    }
    records = root + "/records";
    vexa::put_file(records, all);
  }
  ~dumps() { vexa::delete_recursive(root); }
};

dumps& the_dumps() {
  // Built by whichever row runs first, before its timed loop, and deleted at process exit.
  static dumps d;
  return d;
}

void compact(benchmark::State& state) {
  dumps& d = the_dumps();
  for (auto _ : state) {
    const vexa::compact_report report = vexa::compact_error_files(d.paths);
    vexa::put_file(d.root + "/report.gzt", report.data);
    // Packed size over raw size, so smaller is better.
    state.counters["ratio"] = static_cast<double>(report.data.size()) / static_cast<double>(report.raw_size);
  }
  // Counts file contents only, not paths or length fields.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_files * static_cast<int64_t>(k_file_size));
}

void gzip_6(benchmark::State& state) {
  dumps& d = the_dumps();
  const std::string command = "gzip -6 -c '" + d.records + "' > '" + d.root + "/records.gz'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("gzip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_files * static_cast<int64_t>(k_file_size));
}

BENCHMARK(compact)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed because gzip works in a child process, whose CPU time this process's own
// clock leaves out.
BENCHMARK(gzip_6)->Unit(benchmark::kMillisecond)->UseRealTime();

[[maybe_unused]] const bool g_peers = bench::name_peers({{"compact", "gzip_6"}});

}  // namespace
