#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/agent_link.h"

namespace daemon_testing {

// The agent table's listener: notes agents arriving ("KEY +") and leaving
// ("KEY -") in order, and names the console session it is set to (none at
// first), counting how often it is asked. Told on any thread.
class noting_listener final : public daemon_impl::proxy_state {
public:
  void agent_changed(const std::string& key, bool present) override {
    const std::lock_guard<std::mutex> hold(lock_);
    changes_.push_back(key + (present ? " +" : " -"));
  }
  std::string console_session() override {
    const std::lock_guard<std::mutex> hold(lock_);
    ++asked_;
    return console_;
  }

  void set_console(const std::string& key) {
    const std::lock_guard<std::mutex> hold(lock_);
    console_ = key;
  }
  std::vector<std::string> changes() {
    const std::lock_guard<std::mutex> hold(lock_);
    return changes_;
  }
  int asked() {
    const std::lock_guard<std::mutex> hold(lock_);
    return asked_;
  }
  // Every session told of an arrival has been told of its departure.
  bool balanced() {
    const std::lock_guard<std::mutex> hold(lock_);
    std::map<std::string, int> present;
    for (const std::string& change : changes_)
      present[change.substr(0, change.size() - 2)] += change.back() == '+' ? 1 : -1;
    return std::all_of(present.begin(), present.end(), [](const auto& entry) { return entry.second == 0; });
  }

private:
  std::mutex lock_;
  std::vector<std::string> changes_;
  std::string console_;
  int asked_ = 0;
};

}  // namespace daemon_testing
