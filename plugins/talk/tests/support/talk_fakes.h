#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "talk/executors.h"
#include "talk/talk_manager.h"
#include "noted_lines.h"

// Stand-ins of the talk core's tests: a media socket that notes the calls
// handed to it, and the talk manager of the test program.

namespace talk_fakes {

// A media plug-in's socket as the talk manager holds it: notes every call
// as "NAME JSON" in a log it may share with other sinks, so that a test
// sees the order across media.
class recording_sink final : public talk::sink {
public:
  using log = noted_lines;

  explicit recording_sink(log& into) : log_(into) {}
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 1; }
  void stop() override {}
  void start() override {}
  void reserved() override {}
  int32_t received(void*) override { return 0; }
  int32_t local_message(void*) override { return 0; }
  quorjson::element handle(const std::string& action, const quorjson::element& value) override {
    log_.note(action + " " + value.to_javascript());
    quorjson::element answer;
    answer.make_string() = "handled by sink";
    return answer;
  }

private:
  ~recording_sink() = default;
  std::atomic<int32_t> refs_{0};
  log& log_;
};

// The process's talk manager, over the scheduler pool, made once.
inline vexa::refc_obj<talk_manager> manager() {
  static const bool installed = [] {
    talk_manager::install(vexa::refc_obj<talk_manager>(new talk_manager(vexa::scheduler_pool())));
    return true;
  }();
  (void)installed;
  return talk_manager::get();
}

// Runs work on the manager's queue and waits for it; its result.
template <class F>
auto on_queue(F work) {
  auto done = vexa::start_call(manager()->queue(), std::move(work));
  done.wait(30000, true);
  return done.get();
}

// Waits until everything posted to the manager's queue so far, and what
// that work posted there in turn, has run.
inline void settle_queue() {
  for (int round = 0; round < 3; ++round) on_queue([] { return 0; });
}

// Waits until the call control's executor and then the manager's queue
// have run what they hold, so that no late call reaches a test's sinks.
inline void quiesce() {
  vexa::start_call(talk::get_executor(talk::call_control_work), [] { return 0; }).wait(30000, true);
  settle_queue();
}

inline quorjson::element json(const std::string& text) {
  quorjson::element value;
  quorjson::element::parse_json(value, text.data(), static_cast<int32_t>(text.size()));
  return value;
}

}  // namespace talk_fakes
