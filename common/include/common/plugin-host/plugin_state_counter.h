#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/plugin-host/plugin_state_ref.h"

namespace plugin {

// Publishes at a state path whether anybody uses a thing: every user starts
// a counter of its own on the same path over one shared atomic count; the
// path reads true from the first start and false after the last stop. Only
// the transitions 0 to 1 and 1 to 0 write to the tree.
class state_counter {
public:
  // shared is the count of every counter of the same meaning; it must
  // outlive the counter.
  explicit state_counter(std::atomic<int32_t>* shared) : shared_(shared) {}
  ~state_counter() { stop(); }
  state_counter(const state_counter&) = delete;
  state_counter& operator=(const state_counter&) = delete;

  // False when path is empty or the counter runs already.
  bool start(const plugin_abi::state_ref& node, const std::string& path);
  // Does nothing when stopped.
  void stop();
  bool started() const { return !path_.empty(); }

private:
  plugin_abi::state_ref node_;
  std::string path_;
  std::atomic<int32_t>* shared_;
};

}  // namespace plugin
