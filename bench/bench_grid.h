#pragma once

// The local grid for the benchmarks that talk to a relay, run from the
// source tree, and a private folder that also serves as HOME, so that the
// relay keys and grid settings the multiplexer stores stay out of the
// user's home. A benchmark's connection embeds the grid's relay key.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/loopback.h"

namespace bench {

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

// A grid with a scenario for the life of the object (and no longer than the
// benchmark's); port() stays 0 when it did not start. Its keys and
// certificates are its own, or those kept in pki_folder: grids that share
// them are one relay to a client, which pins the certificates it was given.
class grid {
public:
  explicit grid(const std::string& scenario, const std::string& pki_folder = {}) {
    const std::string grid_dir = std::string(QUOR_SOURCE_DIR) + "/grid";
    folder_ = private_folder() + "/grid" + std::to_string(++count_);
    ::mkdir(folder_.c_str(), 0700);
    std::ofstream(folder_ + "/scenario.json") << scenario;
    process_ = std::make_unique<child_process>(
        std::vector<std::string>{"python3", grid_dir + "/run_grid.py", "--scenario", folder_ + "/scenario.json",
                                 "--pki-dir", pki_folder.empty() ? folder_ + "/pki" : pki_folder},
        folder_ + "/out");
    // The relay key is the last line of what the grid announces.
    relay_key_file_ = process_->announce("relay_key");
    if (!relay_key_file_.empty()) port_ = std::atoi(process_->announce("port").c_str());
  }
  grid(const grid&) = delete;
  grid& operator=(const grid&) = delete;

  int port() const { return port_; }
  // The certificate text of the relay's key, for a connect to embed.
  std::string relay_key() const { return read_all(relay_key_file_); }
  // The folder of the grid's own files.
  const std::string& folder() const { return folder_; }
  // Ends the grid before the object goes.
  void end() { process_->end(); }

private:
  static inline int count_ = 0;
  std::string folder_;
  std::unique_ptr<child_process> process_;
  int port_ = 0;
  std::string relay_key_file_;
};

}  // namespace bench
