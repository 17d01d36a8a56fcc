#pragma once

// A local grid of a test's own, run as a child process from the grid's
// folder with a scenario, keys and record in a temporary folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text/url.h"
#include "testing/support.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace net_test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts argv (the program found on PATH unless it holds a slash) with its
// standard output in output and its standard error beside it (".err");
// -1 when it cannot start. Spawned rather than forked by hand: the tests
// run threads, and a forked child that allocates before exec can wait
// forever for a lock one of them held at the fork.
inline pid_t spawn_with_output(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string errors = output + ".err";
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  pid_t pid = -1;
  if (::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600) != 0 ||
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600) != 0 ||
      ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    pid = -1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A child process for the life of the object, with its standard output in
// a file and its standard error beside it (".err"); ended with SIGTERM.
class child_process {
public:
  child_process(const std::vector<std::string>& argv, const std::string& output)
      : pid_(spawn_with_output(argv, output)) {}
  ~child_process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

private:
  pid_t pid_;
};

// The grid's source folder in the source tree the test was built from.
inline std::string grid_source_dir() { return std::string(QUOR_SOURCE_DIR) + "/grid"; }

class grid_process {
public:
  explicit grid_process(const std::string& scenario) : grid_process(grid_source_dir(), scenario) {}
  // grid_dir is the grid's source folder (with run_grid.py). The port
  // stays 0 when the grid did not start.
  grid_process(const std::string& grid_dir, const std::string& scenario) {
    vexa_testing::write_file(folder_.file("scenario.json"), scenario);
    process_ = std::make_unique<child_process>(
        std::vector<std::string>{"python3", grid_dir + "/run_grid.py", "--scenario", folder_.file("scenario.json"),
                                 "--record", record_file(), "--pki-dir", pki_dir()},
        folder_.file("out"));
    // Making the keys with openssl takes a few seconds. The relay key is
    // the last line of what the grid announces.
    for (int i = 0; i < 1200 && port_ == 0; ++i) {
      const std::string out = vexa_testing::read_file(folder_.file("out"));
      const std::vector<std::string> lines = lines_of(out);
      if (lines.size() >= 3 && out.back() == '\n' && lines[0].rfind("port ", 0) == 0 &&
          lines[2].rfind("relay_key ", 0) == 0) {
        relay_key_file_ = lines[2].substr(10);
        port_ = std::atoi(lines[0].c_str() + 5);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  int port() const { return port_; }
  // The file the grid names as its relay's key (a certificate), and its
  // text, for a connect to embed as "key_cs"; empty when the grid did not
  // start.
  std::string relay_key_file() const { return relay_key_file_; }
  std::string relay_key() const {
    return relay_key_file_.empty() ? std::string() : vexa_testing::read_file(relay_key_file_);
  }
  // The same key as a raw connect parameter ("key_cs=..."), and as the
  // options text of a multiplexer.
  std::string relay_key_parameter() const {
    return vexa::cgi_get_param({{"key_cs", relay_key()}}, vexa::urlencode_strict);
  }
  std::string relay_key_mux_options() const {
    return vexa::rptMux_connect_options_text({{"key_cs", relay_key()}}, "");
  }
  std::string pki_dir() const { return folder_.file("pki"); }
  std::string record_file() const { return folder_.file("record.jsonl"); }
  // The record's whole lines: the grid may be writing the last one while a
  // test reads.
  std::vector<std::string> record_lines() const {
    std::string text = vexa_testing::read_file(record_file());
    text.erase(text.find_last_of('\n') + 1);
    return lines_of(text);
  }
  // What the grid wrote on standard error, for failure messages.
  std::string errors() const { return vexa_testing::read_file(folder_.file("out.err")); }

private:
  vexa_testing::temp_folder folder_;
  std::unique_ptr<child_process> process_;
  int port_ = 0;
  std::string relay_key_file_;
};

// One line per event of the grid's record that the python expression
// selects and formats (the event is "e").
inline std::vector<std::string> grid_events(const grid_process& grid, const std::string& filter,
                                            const std::string& shown) {
  const std::string script = "import json, sys\nfor line in sys.stdin:\n    e = json.loads(line)\n    if " + filter +
                             ":\n        print(" + shown + ")\n";
  return vexa_testing::python_lines(script, grid.record_lines());
}

}  // namespace net_test
