// The file-part cache's save of a 100 MiB program, half of its parts
// cached and half given, beside the system tools doing the same reading,
// digesting and writing: md5sum and sha512sum over every part and cat of
// the given parts into new files.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "update/cache/signed_parts.h"

namespace {

constexpr int k_parts = 100;
constexpr int k_part_size = 1 << 20;

struct program {
  std::string root;
  std::string cache;
  vexa::construct_signed_parts parts;
  // The names the given parts take in the cache, removed between runs so
  // that every save stores them anew.
  std::vector<std::string> stored;

  program() {
    bench::start_runtime();
    char pattern[] = "/tmp/file_part_cache_bench_XXXXXX";
    root = ::mkdtemp(pattern);
    cache = root + "/cache";
    ::mkdir(cache.c_str(), 0700);
    ::mkdir((root + "/given").c_str(), 0700);
    std::mt19937 generator(11);
    xstd::sha512 whole;
    for (int i = 0; i < k_parts; ++i) {
      std::string bytes(k_part_size, '\0');
      for (char& c : bytes) c = static_cast<char>(generator());
      whole.update(bytes.data(), bytes.size());
      const std::string md5 = xstd::get_md5(bytes);
      const std::string name = "file_cache_v2_" + xstd::hexcode(md5);
      vexa::construct_signed_parts::chunk chunk;
      if (i % 2 == 0) {
        vexa::put_file(cache + "/" + name, bytes);
        chunk.md5 = md5;
      } else {
        vexa::put_file(root + "/given/" + name, bytes);
        chunk.data = netbuf::from_string(bytes);
        stored.push_back(cache + "/" + name);
      }
      parts.chunks.push_back(std::move(chunk));
    }
    parts.digest = whole.finish();
    parts.signature_type = 1;
  }
  ~program() { vexa::delete_recursive(root); }
};

program& the_program() {
  static program p;
  return p;
}

void save(benchmark::State& state) {
  program& p = the_program();
  for (auto _ : state) {
    netbuf out;
    if (p.parts.save(p.cache, out) != 0) state.SkipWithError("save failed");
    state.PauseTiming();
    for (const std::string& path : p.stored) vexa::delete_file(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_parts * k_part_size);
}

void md5sum_sha512sum_cat(benchmark::State& state) {
  program& p = the_program();
  const std::string command = "cd '" + p.root + "' && md5sum cache/* given/* > /dev/null && sha512sum cache/* given/* > /dev/null && mkdir copy && for f in given/*; do cat \"$f\" > copy/${f#given/}; done";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("tools failed");
    state.PauseTiming();
    vexa::delete_recursive(p.root + "/copy");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_parts * k_part_size);
}

BENCHMARK(save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(md5sum_sha512sum_cat)->Unit(benchmark::kMillisecond)->UseRealTime();

[[maybe_unused]] const bool g_peers = bench::name_peers({{"save", "md5sum_sha512sum_cat"}});

}  // namespace
