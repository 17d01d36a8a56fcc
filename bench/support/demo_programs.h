#pragma once

// What the benchmarks that run session demo programs through the local
// grid share: the environment the programs start in, waiting for a line a
// program prints, and the CPU time of its threads as read from outside,
// where a preloaded library (support/thread_origin.cpp) has named the
// threads a bundle started.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"
#include "testing/scoped_environment.h"

namespace bench {

using vexa_testing::scoped_environment;

enum class line_match { whole, start };

// Waits until the program's output file holds line as a whole line, or a
// line that starts with it; throws when it has not within bound, naming
// who.
inline void wait_for_line(const std::string& output, const std::string& who, const std::string& line,
                          std::chrono::steady_clock::duration bound, line_match match = line_match::whole) {
  const auto until = std::chrono::steady_clock::now() + bound;
  const std::string wanted = "\n" + line + (match == line_match::whole ? "\n" : "");
  while (("\n" + read_all(output)).find(wanted) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the " + who + " never printed " + line);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The CPU time in seconds each thread of a process has run, by thread id,
// with its name.
struct thread_cpu {
  std::string name;
  double seconds;
};

inline std::map<int, thread_cpu> threads_of(pid_t pid) {
  std::map<int, thread_cpu> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const std::filesystem::directory_entry& task : std::filesystem::directory_iterator(tasks, error)) {
    const std::string folder = task.path().string();
    std::string name = read_all(folder + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The scheduler's run time in ns, finer than the stat file's ticks.
    std::istringstream schedstat(read_all(folder + "/schedstat"));
    double ns = 0;
    if (!(schedstat >> ns)) continue;
    threads[std::atoi(task.path().filename().c_str())] = {name, ns / 1e9};
  }
  return threads;
}

// The CPU seconds the threads of a process named name (all of them for an
// empty name) took between two readings; threads that came or went between
// are counted for what they ran while seen.
inline double cpu_between(const std::map<int, thread_cpu>& before, const std::map<int, thread_cpu>& after,
                          const std::string& name = {}) {
  double used = 0;
  for (const auto& [id, thread] : after) {
    if (!name.empty() && thread.name != name) continue;
    const auto earlier = before.find(id);
    used += thread.seconds - (earlier == before.end() ? 0 : earlier->second.seconds);
  }
  return used;
}

// What a program's bundle threads (those named origin) and its whole
// process took between two readings.
struct side_cpu {
  double bundle = 0;
  double process = 0;
};

inline side_cpu side_cpu_between(const std::map<int, thread_cpu>& before, const std::map<int, thread_cpu>& after,
                                 const std::string& origin) {
  return {cpu_between(before, after, origin), cpu_between(before, after)};
}

}  // namespace bench
