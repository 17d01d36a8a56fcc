#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/threads/time.h"
#include "daemon/os_sys_v2.h"
#include "testing/support.h"

namespace daemon_testing {

// One event a receiver got and the relative time it came at.
struct noted_event {
  std::string text;
  int64_t at;
};

// A caller's receiver of one run: notes every event it gets, in order, as
// "starting", "error TEXT", "session KEY", "started PID", "stopped CODE"
// and "cout TEXT". Events may come on any thread.
class noting_cb final : public daemon_impl::os_proc_cb {
public:
  void starting() override { note("starting"); }
  void error(const char* message) override { note(std::string("error ") + message); }
  void session(const std::string& key) override { note("session " + key); }
  void started(uint64_t pid) override { note("started " + std::to_string(pid)); }
  void stopped(int32_t exit_code) override { note("stopped " + std::to_string(exit_code)); }
  void cout(const std::string& text) override { note("cout " + text); }

  std::vector<std::string> events() {
    std::vector<std::string> texts;
    for (const noted_event& e : timed_events()) texts.push_back(e.text);
    return texts;
  }
  std::vector<noted_event> timed_events() {
    const std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  // True once count events have come, within the generous bound of
  // vexa_testing::eventually.
  bool wait_for(size_t count) {
    return vexa_testing::eventually([&] { return timed_events().size() >= count; });
  }

private:
  void note(const std::string& text) {
    const std::lock_guard<std::mutex> hold(lock_);
    events_.push_back({text, vexa::relative_time()});
  }
  std::mutex lock_;
  std::vector<noted_event> events_;
};

}  // namespace daemon_testing
