#include "qml_lumvar/app/watchdog.h"

#include <algorithm>
#include <chrono>
#include <semaphore>

#include "base/crash/crash.h"
#include "base/log/errlog.h"
#include "base/tasks/timed_task.h"
#include "base/threads/thread.h"
#include "base/threads/time.h"

namespace lumvar_qml {

void watchdog::wait_until_stuck() {
  uint32_t last = beats();
  for (;;) {
    const int64_t end = vexa::relative_time() + check_ms;
    for (int64_t left = check_ms; left > 0; left = end - vexa::relative_time()) {
      waits_.fetch_add(1);
      wake_.wait_ms(left);
    }
    const uint32_t now = beats();
    if (now == last) return;
    last = now;
  }
}

namespace {

watchdog* g_watchdog = nullptr;

// Posted once the line is in the log, so that the process ends no later
// than it needs to and no earlier than the line is written.
std::binary_semaphore g_notice_written{0};

// The line is written from a thread of its own, so that a log stuck behind
// the GUI thread cannot keep the watchdog from ending the process.
class notice_thread : public vexa::thread {
public:
  notice_thread() : vexa::thread(true, "", 0) {}

protected:
  void run() override {
    static const vexa::errlog log("watchdog");
    log.log("killed your process");
    vexa::errlog::flush_quietly();
    g_notice_written.release();
  }
};

class watchdog_thread : public vexa::thread {
public:
  explicit watchdog_thread(watchdog* w) : vexa::thread(true, "", 0), watchdog_(w) {}

protected:
  void run() override {
    watchdog_->wait_until_stuck();
    try {
      (new notice_thread)->detach(0);
    } catch (...) {
    }
    (void)g_notice_written.try_acquire_for(std::chrono::seconds(1));
    vexa::drop_dead();
  }

private:
  watchdog* watchdog_;
};

// The heartbeat is handed to the GUI thread on a fixed 15 s grid, whether
// or not the GUI thread has run the one before: each due time schedules
// the next from its own deadline, so the scheduler's delays do not add up
// (a due time already past moves to now, so a late scheduler sends no
// burst).
struct heartbeat {
  watchdog* target;
  vexa::executor gui;
  int64_t due;

  void schedule() const {
    vexa::schedule_task_executor(due, vexa::stt_absolute, vexa::executor{},
                                 vexa::runnable{&heartbeat::hand_on, &heartbeat::free, new heartbeat(*this)});
  }
  static void hand_on(void* arg) {
    heartbeat next = *static_cast<heartbeat*>(arg);
    next.gui.execute(vexa::runnable{[](void* w) { static_cast<watchdog*>(w)->beat(); }, nullptr, next.target});
    next.due = std::max(next.due + watchdog::heartbeat_ms, vexa::relative_time());
    next.schedule();
  }
  static void free(void* arg) { delete static_cast<heartbeat*>(arg); }
};

}  // namespace

void start_watchdog(const vexa::executor& gui) {
  g_watchdog = new watchdog;  // lives as long as the process
  (new watchdog_thread(g_watchdog))->detach(0);
  heartbeat{g_watchdog, gui, vexa::relative_time() + watchdog::heartbeat_ms}.schedule();
}

watchdog* process_watchdog() { return g_watchdog; }

}  // namespace lumvar_qml
