#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// What a stand-in was handed, one line each in the order noted, shared
// between the threads that note and the test that waits for them.

namespace talk_fakes {

struct noted_lines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;

  void note(std::string line) {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      calls.push_back(std::move(line));
    }
    changed.notify_all();
  }
  std::vector<std::string> snapshot() {
    const std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(mutex);
    calls.clear();
  }
  // Both wait, generously bounded: until count lines were noted, or until
  // one equal to line was.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(60), [&] { return calls.size() >= count; });
  }
  bool wait_for_line(const std::string& line) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(60), [&] {
      for (const std::string& call : calls) {
        if (call == line) return true;
      }
      return false;
    });
  }
};

}  // namespace talk_fakes
