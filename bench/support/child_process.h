#pragma once

// A program a benchmark starts beside itself (a grid, a peer, a relay),
// ended on every way out of the benchmark: by its owner at the end of a
// run, and by the kernel when the benchmark dies in any other way (a
// crash, a signal, an exit), since the child asks for SIGTERM on its
// parent's death before it runs the program. Its standard output goes to a
// file that announce() reads, its error output beside it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

// The path of a program as execvp would find it, or the name unchanged.
inline std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

class child_process {
public:
  // Starts argv with its output in out (and out + ".err"); running() tells
  // whether that worked.
  child_process(const std::vector<std::string>& argv, const std::string& out) : out_(out) {
    // Everything the child needs is made before the fork: the benchmark
    // runs threads, and a child that allocated could wait forever for a
    // lock one of them held. After the fork only system calls run.
    const std::string program = find_program(argv.at(0));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string errors = out + ".err";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
      const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int error_output = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (output < 0 || error_output < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
          ::dup2(error_output, STDERR_FILENO) < 0)
        ::_exit(127);
      ::execve(program.c_str(), args.data(), environ);
      ::_exit(127);
    }
  }
  ~child_process() { end(); }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  bool running() const { return pid_ > 0; }
  // The child's pid, -1 once it ended.
  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL when the child has not ended within five seconds;
  // reaped either way. Once.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The rest of the first output line that starts with word and a blank,
  // once the line is complete; empty when the child ended or did not write
  // it within a minute.
  std::string announce(const std::string& word) {
    const std::string start = word + " ";
    for (int i = 0; i < 1200 && pid_ > 0; ++i) {
      const std::string text = read_all(out_);
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        if (text.compare(at, start.size(), start) == 0) return text.substr(at + start.size(), end - at - start.size());
        at = end + 1;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

private:
  std::string out_;
  pid_t pid_ = -1;
};

}  // namespace bench
