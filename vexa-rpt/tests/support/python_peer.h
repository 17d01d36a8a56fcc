#pragma once

// A peer written in Python for a test, run on the interpreter that
// Debian's python3 packages serve. The script prints the loopback port it
// listens on and its process id as its first line; the peer is ended when
// the object goes.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/support.h"

namespace net_test {

class python_peer {
public:
  python_peer(const std::string& script, const std::vector<std::string>& arguments) {
    vexa_testing::write_file(folder_.file("peer.py"), script);
    std::string command = "exec " + vexa_testing::python_command() + " '" + folder_.file("peer.py") + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    pipe_ = ::popen(command.c_str(), "r");
    if (!pipe_) return;
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe_) && std::sscanf(line, "%d %d", &port_, &pid_) != 2) port_ = 0;
  }
  ~python_peer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  python_peer(const python_peer&) = delete;
  python_peer& operator=(const python_peer&) = delete;

  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  // The next line the peer prints, without its line feed; empty at its end.
  std::string next_line() {
    char line[4096] = {};
    if (!pipe_ || !std::fgets(line, sizeof line, pipe_)) return "";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

private:
  vexa_testing::temp_folder folder_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace net_test
