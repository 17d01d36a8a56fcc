#pragma once

// The local grid for the benchmarks that talk to a relay, run from the
// source tree, and a private folder that also serves as HOME, so that the
// relay keys and grid settings the multiplexer stores stay out of the
// user's home. A benchmark's connection embeds the grid's relay key.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A TCP connection to port on 127.0.0.1, or -1.
inline int connect_loopback(int port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  if (descriptor < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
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
    spawn({"python3", grid_dir + "/run_grid.py", "--scenario", folder + "/scenario.json", "--pki-dir", folder + "/pki"},
          out);
    // The relay key is the last line of what the grid announces.
    for (int i = 0; i < 1200 && port_ == 0; ++i) {
      const std::string text = read_all(out);
      const size_t key = text.find("\nrelay_key ");
      if (text.rfind("port ", 0) == 0 && key != std::string::npos && text.back() == '\n') {
        relay_key_file_ = text.substr(key + 11, text.find('\n', key + 1) - key - 11);
        port_ = std::atoi(text.c_str() + 5);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~grid() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  grid(const grid&) = delete;
  grid& operator=(const grid&) = delete;

  int port() const { return port_; }
  // The certificate text of the relay's key, for a connect to embed.
  std::string relay_key() const { return read_all(relay_key_file_); }

private:
  // Spawned, not forked by hand: the benchmark runs threads, and a forked
  // child that allocates before exec can wait forever for one of their
  // locks.
  void spawn(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string errors = out + ".err";
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return;
    if (::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) !=
            0 ||
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600) != 0 ||
        ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
  }

  static inline int count_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string relay_key_file_;
};

}  // namespace bench
