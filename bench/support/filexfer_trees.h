#pragma once

// The file-transfer benchmarks' data and their baselines: (a) one 1 GiB
// file of random bytes, (b) 10,000 files of 4 KiB of random bytes in 20
// folders, made once per program below the benchmark's private folder in
// /tmp; and the copies ours are set beside in the same run: `cp -r`,
// `tar c | socat` and `tar c | gzip -1 | socat` into `socat | tar x` or
// `socat | gzip -d | tar x` in a second shell. Each copy goes into a
// target of its own that is deleted after its iteration, so that at most
// the sources and one copy (about 2.1 GiB) are on disk; the benchmark
// deletes its private folder at its end.
//
// The sources are in the page cache for every row after the first read,
// and every row's writes end in the page cache too.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "../bench_grid.h"

namespace bench_ft {

inline constexpr int64_t k_large_size = int64_t{1} << 30;
inline constexpr int k_small_count = 10000;
inline constexpr int k_small_size = 4096;
inline constexpr int k_small_folders = 20;

enum data_kind { one_large = 0, many_small = 1 };

class sources {
public:
  // The source folder of a kind, made on first use; the copies take its
  // name ("large", "small") below their targets.
  const std::string& path(data_kind kind) {
    std::string& made = paths_[kind];
    if (!made.empty()) return made;
    made = root() + (kind == one_large ? "/large" : "/small");
    std::filesystem::create_directories(made);
    std::mt19937_64 random(kind + 1);
    const auto fill = [&](const std::string& file, int64_t size) {
      // A block of at most 1 MiB, no larger than the file: a small file's
      // would otherwise clear a whole MiB.
      std::vector<uint64_t> block(size_t(std::min<int64_t>(size, int64_t{1} << 20) + 7) / sizeof(uint64_t));
      std::ofstream out(file, std::ios::binary);
      for (int64_t written = 0; written < size;) {
        const int64_t piece = std::min<int64_t>(size - written, int64_t(block.size() * sizeof(uint64_t)));
        for (int64_t word = 0; word * int64_t(sizeof(uint64_t)) < piece; ++word) block[size_t(word)] = random();
        out.write(reinterpret_cast<const char*>(block.data()), piece);
        written += piece;
      }
    };
    if (kind == one_large) {
      fill(made + "/random.bin", k_large_size);
    } else {
      for (int folder = 0; folder < k_small_folders; ++folder) {
        const std::string below = made + "/d" + std::to_string(folder);
        std::filesystem::create_directories(below);
        for (int i = folder; i < k_small_count; i += k_small_folders) fill(below + "/f" + std::to_string(i), k_small_size);
      }
    }
    return made;
  }
  static int64_t bytes(data_kind kind) {
    return kind == one_large ? k_large_size : int64_t{k_small_count} * k_small_size;
  }

  // Where the copies of a row go; deleted after each iteration.
  static std::string target(const std::string& name) { return root() + "/" + name; }

  // The benchmark's temporary folder (HOME too).
  static const std::string& root() { return bench::private_folder(); }

private:
  std::string paths_[2];
};

// Empty when the command exited 0, else what failed.
inline std::string shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return status == 0 ? std::string() : "failed (" + std::to_string(status) + "): " + command;
}

// A loopback port that was free a moment ago.
inline int free_port() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(listener);
  return ntohs(address.sin_port);
}

inline std::string copy_cp_r(const std::string& source, const std::string& target) {
  return shell("cp -r '" + source + "' '" + target + "/'");
}

// The source folder through tar (and gzip -1 when compressed) and a socat
// over loopback TCP into a second shell that unpacks it below target; the
// sender retries its connection until the listener is up.
inline std::string copy_tar_socat(const std::string& source, const std::string& target, bool compressed) {
  const std::string port = std::to_string(free_port());
  const std::filesystem::path from(source);
  const std::string pack = compressed ? " | gzip -1" : "";
  const std::string unpack = compressed ? " | gzip -d" : "";
  return shell("set -e; (socat -u TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr STDOUT" + unpack + " | tar x -C '" +
               target + "') & receiver=$!; tar c -C '" + from.parent_path().string() + "' '" +
               from.filename().string() + "'" + pack + " | socat -u STDIN TCP:127.0.0.1:" + port +
               ",retry=500,interval=0.01; wait $receiver");
}

// Each iteration copies the kind's source into a new target folder, timed
// (manual time), and deletes the copy after it. copy returns empty or what
// failed.
template <class Copy>
void timed_copies(benchmark::State& state, sources& from, data_kind kind, const std::string& name, Copy copy) {
  const std::string& source = from.path(kind);
  const std::string target = sources::target(name);
  for (auto _ : state) {
    std::error_code ignored;
    std::filesystem::remove_all(target, ignored);
    std::filesystem::create_directories(target);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = copy(source, target);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::filesystem::remove_all(target, ignored);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * sources::bytes(kind));
}

}  // namespace bench_ft
