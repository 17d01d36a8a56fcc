#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grid_process.h"
#include "testing/scoped_environment.h"
#include "testing/support.h"

// One run of the session demo program (SESSION_DEMO_PATH) against a local
// grid, embedding its relay key, its standard output in a file and its
// standard error beside it (".err"). Killed when it still runs at the end.

namespace demo_program {

constexpr auto k_demo_generous = std::chrono::seconds(30);

// A ready-made scenario of the grid by its file name, such as the session
// scenarios that list one plug-in in the server's list
// ("desktop_session.json", "sysinfo_session.json").
inline std::string grid_scenario(const std::string& file_name) {
  return vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/" + file_name);
}

// A side's lines for a failure message, one an indented line.
inline std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += "\n  " + item;
  return text;
}

// Whether all holds the wanted lines in their order, others between them.
inline bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  auto at = all.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, all.end(), w);
    if (at == all.end()) return false;
    ++at;
  }
  return true;
}

// The lines that start with prefix, without it, in order.
inline std::vector<std::string> lines_after(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

using vexa_testing::scoped_environment;

class demo_process {
public:
  // args start with the side.
  demo_process(const net_test::grid_process& grid, const std::vector<std::string>& args, const std::string& output)
      : output_(output) {
    std::vector<std::string> argv{SESSION_DEMO_PATH, args.at(0),
                                  "--grid", "127.0.0.1:" + std::to_string(grid.port()),
                                  "--relay-key", grid.relay_key_file()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    pid_ = net_test::spawn_with_output(argv, output);
  }
  ~demo_process() {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  demo_process(const demo_process&) = delete;
  demo_process& operator=(const demo_process&) = delete;

  std::vector<std::string> lines() const { return net_test::lines_of(vexa_testing::read_file(output_)); }
  // Whether the side printed exactly this line.
  bool printed(const std::string& line) const {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  pid_t pid() const { return pid_; }
  // The first line that starts with prefix, waiting a generous while.
  std::string wait_for_line(const std::string& prefix) const {
    const auto limit = std::chrono::steady_clock::now() + k_demo_generous;
    while (std::chrono::steady_clock::now() < limit) {
      for (const std::string& line : lines()) {
        if (line.rfind(prefix, 0) == 0) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
  // The exit status, or -1 when the program did not end in a generous
  // while.
  int wait_for_exit() {
    const auto limit = std::chrono::steady_clock::now() + k_demo_generous;
    while (!status_ && pid_ > 0 && std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return status_ ? *status_ : -1;
  }

private:
  std::string output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Both sides' lines for a failure message; a side not started has none.
inline std::string both_sides(const std::unique_ptr<demo_process>& desk, const std::unique_ptr<demo_process>& client) {
  return "\ndesk:" + joined(desk ? desk->lines() : std::vector<std::string>{}) +
         "\nclient:" + joined(client ? client->lines() : std::vector<std::string>{});
}

}  // namespace demo_program
