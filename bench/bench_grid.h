#pragma once

// The local grid for the benchmarks that talk to a relay, run from the
// source tree, and a private folder that also serves as HOME, so that the
// relay keys and grid settings the multiplexer stores stay out of the
// user's home.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace bench {

inline std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Made on the first call, below TMPDIR, and made HOME.
inline const std::string& private_folder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quor_bench.XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    ::setenv("HOME", pattern.c_str(), 1);
    return pattern;
  }();
  return folder;
}

// A grid with a scenario for the life of the object; port() stays 0 when
// it did not start.
class grid {
public:
  explicit grid(const std::string& scenario) {
    const std::string grid_dir = std::string(QUOR_SOURCE_DIR) + "/grid";
    const std::string folder = private_folder() + "/grid" + std::to_string(++count_);
    ::mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/scenario.json") << scenario;
    const std::string out = folder + "/out";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen((out + ".err").c_str(), "w", stderr)) ::_exit(126);
      ::execlp("python3", "python3", (grid_dir + "/run_grid.py").c_str(), "--scenario",
               (folder + "/scenario.json").c_str(), "--pki-dir", (folder + "/pki").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 1200 && port_ == 0; ++i) {
      const std::string text = read_all(out);
      if (text.rfind("port ", 0) == 0) {
        port_ = std::atoi(text.c_str() + 5);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~grid() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  grid(const grid&) = delete;
  grid& operator=(const grid&) = delete;

  int port() const { return port_; }

private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace bench
