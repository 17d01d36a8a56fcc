#pragma once

#include <mutex>
#include <string>
#include <vector>

// The calls a page test's stand-in handler was asked, oldest first: noted
// on the thread the page calls from, read on the test's.
class noted_calls {
public:
  void note(const std::string& call) {
    const std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> calls() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  void forget_calls() {
    const std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};
