#include "base/tasks/timed_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/tasks/piggyback_executor.h"
#include "base/threads/time.h"
#include "testing/manual_clock.h"
#include "testing/test_executors.h"

namespace {

using namespace std::chrono_literals;
using vexa_testing::refusing_target;

constexpr auto bound = 10s;

// A timed task that records when and where it runs and when it is deleted.
struct probe {
  std::mutex mutex;
  std::vector<int64_t> starts;
  std::vector<std::thread::id> threads;
  int dels = 0;
  int runs_seen_by_del = -1;
  bool throws = false;
  std::function<void()> during;
  std::counting_semaphore<> ran{0};
  std::counting_semaphore<> deleted{0};
  std::vector<std::string>* order = nullptr;
  std::string name;

  static void run(void* arg) {
    auto* p = static_cast<probe*>(arg);
    {
      std::lock_guard<std::mutex> lock(p->mutex);
      p->starts.push_back(vexa::relative_time());
      p->threads.push_back(std::this_thread::get_id());
      if (p->order) p->order->push_back(p->name);
    }
    if (p->during) p->during();
    p->ran.release();
    if (p->throws) throw vexa::exception("run failed");
  }
  static void del(void* arg) {
    auto* p = static_cast<probe*>(arg);
    {
      std::lock_guard<std::mutex> lock(p->mutex);
      p->runs_seen_by_del = static_cast<int>(p->starts.size());
      ++p->dels;
    }
    p->deleted.release();
  }
  vexa::runnable as_runnable() { return vexa::runnable{&run, &del, this}; }

  int runs() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(starts.size());
  }
  int del_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return dels;
  }
  int64_t last_start() {
    std::lock_guard<std::mutex> lock(mutex);
    return starts.empty() ? -1 : starts.back();
  }
};

// The two places a timed task runs: on the scheduler thread when it is
// scheduled without an executor, or on the test's executor.
struct place {
  const char* name;
  bool on_scheduler_thread;
};
const place places[] = {{"on the scheduler thread", true}, {"on an executor", false}};

class TimedTask : public testing::Test {
protected:
  vexa::executor executor_at(const place& where) {
    return where.on_scheduler_thread ? vexa::executor{} : ex.as_executor();
  }

  // Returns once p is deleted, running what reaches ex meanwhile; false when
  // that does not happen.
  bool deleted_at(const place& where, probe& p) {
    if (where.on_scheduler_thread) return p.deleted.try_acquire_for(bound);
    return ex.run_until([&] { return p.del_count() == 1; });
  }

  void advance_to(int64_t t) { clock.advance(t - clock.now()); }

  // The task of p, dispatched to ex, runs next exactly at `due`: not when
  // the clock stands one millisecond earlier, but when it reaches due.
  void expect_next_run_at(probe& p, int64_t due) {
    const int before = p.runs();
    probe sentinel;
    vexa::schedule_task_executor(due - 1, vexa::stt_absolute, ex.as_executor(), sentinel.as_runnable());
    advance_to(due - 1);
    // Tasks leave the table in order of due time, so an earlier run of p
    // would arrive before the sentinel.
    ASSERT_TRUE(ex.run_until([&] { return sentinel.del_count() == 1; }));
    ASSERT_EQ(p.runs(), before) << "ran before " << due;
    clock.advance(1);
    ASSERT_TRUE(ex.run_until([&] { return p.runs() == before + 1; }));
    EXPECT_EQ(p.last_start(), due);
  }

  // Moves the clock to `until` and returns once the scheduler has
  // dispatched everything due by then.
  void pass_time_to(int64_t until) {
    probe sentinel;
    vexa::schedule_task_executor(until, vexa::stt_absolute, ex.as_executor(), sentinel.as_runnable());
    advance_to(until);
    ASSERT_TRUE(ex.run_until([&] { return sentinel.del_count() == 1; }));
  }

  // Nothing of p arrives up to `until`.
  void expect_no_more_runs(probe& p, int64_t until) {
    const int before = p.runs();
    ASSERT_NO_FATAL_FAILURE(pass_time_to(until));
    EXPECT_EQ(p.runs(), before);
  }

  vexa_testing::manual_clock clock;
  vexa_testing::drained_executor ex;
};

TEST_F(TimedTask, ARepeatingTaskWaitsItsPeriodAfterEachRunEnds) {
  probe p;
  p.during = [&] { clock.advance(50); };  // the run "takes" 50 ms
  const int64_t start = clock.now();
  int64_t id = 0;
  vexa::schedule_task_executor(&id, 100, vexa::stt_every, ex.as_executor(), p.as_runnable());
  ASSERT_NO_FATAL_FAILURE(expect_next_run_at(p, start + 100));
  ASSERT_NO_FATAL_FAILURE(expect_next_run_at(p, start + 250));
  ASSERT_NO_FATAL_FAILURE(expect_next_run_at(p, start + 400));
  EXPECT_EQ(p.del_count(), 0);
  vexa::cancel_task(id);
  EXPECT_EQ(p.del_count(), 1);
  EXPECT_EQ(p.runs(), 3);
}

TEST_F(TimedTask, EveryNowRunsAtOnceThenEveryPeriod) {
  probe p;
  const int64_t start = clock.now();
  int64_t id = 0;
  vexa::schedule_task_executor(&id, 100, vexa::stt_every_now, ex.as_executor(), p.as_runnable());
  ASSERT_TRUE(ex.run_until([&] { return p.runs() == 1; }));
  EXPECT_EQ(p.last_start(), start) << "no time passed";
  ASSERT_NO_FATAL_FAILURE(expect_next_run_at(p, start + 100));
  ASSERT_NO_FATAL_FAILURE(expect_next_run_at(p, start + 200));
  vexa::cancel_task(id);
  EXPECT_EQ(p.del_count(), 1);
}

TEST_F(TimedTask, FirstRunByKind) {
  struct Case {
    const char* name;
    vexa::schedule_task_time kind;
    int64_t time;  // relative to now for a deadline
    int64_t first_run;  // relative to now
  };
  const Case cases[] = {
      {"deadline ahead", vexa::stt_absolute, 70, 70},
      {"deadline passed", vexa::stt_absolute, -500, 0},
      {"every", vexa::stt_every, 30, 30},
      {"every now", vexa::stt_every_now, 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe p;
    const int64_t now = clock.now();
    const int64_t time = c.kind == vexa::stt_absolute ? now + c.time : c.time;
    int64_t id = 0;
    vexa::schedule_task_executor(&id, time, c.kind, ex.as_executor(), p.as_runnable());
    if (c.first_run == 0) {
      ASSERT_TRUE(ex.run_until([&] { return p.runs() == 1; }));
      EXPECT_EQ(p.last_start(), now);
    } else {
      ASSERT_NO_FATAL_FAILURE(expect_next_run_at(p, now + c.first_run));
    }
    if (c.kind == vexa::stt_absolute) {
      EXPECT_EQ(p.del_count(), 1) << "a one-shot ends after its run";
      EXPECT_EQ(p.runs_seen_by_del, 1);
    } else {
      EXPECT_EQ(p.del_count(), 0);
      vexa::cancel_task(id);
      EXPECT_EQ(p.del_count(), 1);
    }
  }
}

TEST_F(TimedTask, EqualDeadlinesAreDispatchedInSchedulingOrder) {
  for (const place& where : places) {
    SCOPED_TRACE(where.name);
    std::vector<std::string> order;
    const int64_t deadline = clock.now() + 100;
    struct planned {
      const char* name;
      int64_t deadline;
    };
    const planned plan[] = {{"a", deadline}, {"b", deadline}, {"early", deadline - 10}, {"c", deadline}};
    probe probes[4];
    for (int i = 0; i < 4; ++i) {
      probes[i].order = &order;
      probes[i].name = plan[i].name;
      vexa::schedule_task_executor(plan[i].deadline, vexa::stt_absolute, executor_at(where), probes[i].as_runnable());
    }
    advance_to(deadline);
    for (probe& p : probes) ASSERT_TRUE(deleted_at(where, p));
    EXPECT_EQ(order, (std::vector<std::string>{"early", "a", "b", "c"}));
  }
}

TEST_F(TimedTask, IdsAreUniqueAndCountUp) {
  probe a, b;
  int64_t first = 0, second = 0;
  vexa::schedule_task_executor(&first, 1000, vexa::stt_every, ex.as_executor(), a.as_runnable());
  vexa::schedule_task(&second, 1000, vexa::stt_every, false, b.as_runnable());
  EXPECT_GE(first, 1);
  EXPECT_EQ(second, first + 1);
  vexa::cancel_task(first);
  vexa::cancel_task(second);
  EXPECT_EQ(a.del_count(), 1);
  EXPECT_EQ(b.del_count(), 1);
  EXPECT_EQ(a.runs() + b.runs(), 0);
}

TEST_F(TimedTask, CancellingAWaitingTaskDeletesItAtOnce) {
  for (const auto kind : {vexa::stt_absolute, vexa::stt_every}) {
    SCOPED_TRACE(kind);
    probe p;
    int64_t id = 0;
    const int64_t time = kind == vexa::stt_absolute ? clock.now() + 100 : 100;
    vexa::schedule_task_executor(&id, time, kind, ex.as_executor(), p.as_runnable());
    vexa::cancel_task(id);
    EXPECT_EQ(p.del_count(), 1);
    EXPECT_EQ(p.runs(), 0);
    ASSERT_NO_FATAL_FAILURE(expect_no_more_runs(p, clock.now() + 500));
    EXPECT_EQ(p.del_count(), 1);
  }
}

TEST_F(TimedTask, CancelFromInsideItsOwnRun) {
  for (const place& where : places) {
    SCOPED_TRACE(where.name);
    probe p;
    int64_t id = 0;
    p.during = [&] {
      vexa::cancel_task(id);
      EXPECT_EQ(p.del_count(), 0) << "del waits for the run to end";
    };
    vexa::schedule_task_executor(&id, 100, vexa::stt_every, executor_at(where), p.as_runnable());
    clock.advance(100);
    ASSERT_TRUE(deleted_at(where, p));
    EXPECT_EQ(p.runs_seen_by_del, 1);
    ASSERT_NO_FATAL_FAILURE(expect_no_more_runs(p, clock.now() + 1000));
    EXPECT_EQ(p.del_count(), 1);
  }
}

TEST_F(TimedTask, CancelAfterDispatchBeforeTheRunStillRunsOnceThenDeletes) {
  for (const auto kind : {vexa::stt_absolute, vexa::stt_every, vexa::stt_every_now}) {
    SCOPED_TRACE(kind);
    // The previous round's tasks have run; a wake of theirs must not stand
    // for this round's hand-over.
    ex.forget_wakes();
    probe p;
    int64_t id = 0;
    vexa::schedule_task_executor(&id, kind == vexa::stt_absolute ? clock.now() : 0, kind, ex.as_executor(),
                                 p.as_runnable());
    // The executor is busy: the task waits in its queue.
    ASSERT_TRUE(ex.wait_for_dispatch());
    vexa::cancel_task(id);
    EXPECT_EQ(p.runs(), 0);
    EXPECT_EQ(p.del_count(), 0);
    ex.execute_tasks();
    EXPECT_EQ(p.runs(), 1);
    EXPECT_EQ(p.del_count(), 1);
    EXPECT_EQ(p.runs_seen_by_del, 1);
    ASSERT_NO_FATAL_FAILURE(expect_no_more_runs(p, clock.now() + 1000));
  }
}

TEST_F(TimedTask, CancelOfIdsThatAreNotTasksDoesNothing) {
  probe ended;
  int64_t ended_id = 0;
  vexa::schedule_task_executor(&ended_id, clock.now(), vexa::stt_absolute, ex.as_executor(), ended.as_runnable());
  ASSERT_TRUE(ex.run_until([&] { return ended.del_count() == 1; }));

  probe live;
  int64_t live_id = 0;
  const int64_t start = clock.now();
  vexa::schedule_task_executor(&live_id, 100, vexa::stt_every, ex.as_executor(), live.as_runnable());

  struct Case {
    const char* name;
    int64_t id;
  };
  const Case cases[] = {
      {"zero", 0},
      {"negative", -1},
      {"most negative", std::numeric_limits<int64_t>::min()},
      {"ended", ended_id},
      {"never issued", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::cancel_task(c.id);
    EXPECT_EQ(ended.del_count(), 1);
    EXPECT_EQ(live.del_count(), 0);
  }
  ASSERT_NO_FATAL_FAILURE(expect_next_run_at(live, start + 100));
  vexa::cancel_task(live_id);
  EXPECT_EQ(live.del_count(), 1);
}

TEST_F(TimedTask, AThrowingRunKeepsRepeating) {
  probe p;
  p.throws = true;
  const int64_t start = clock.now();
  int64_t id = 0;
  vexa::schedule_task_executor(&id, 40, vexa::stt_every, ex.as_executor(), p.as_runnable());
  ASSERT_NO_FATAL_FAILURE(expect_next_run_at(p, start + 40));
  ASSERT_NO_FATAL_FAILURE(expect_next_run_at(p, start + 80));
  vexa::cancel_task(id);
  EXPECT_EQ(p.del_count(), 1);
}

TEST_F(TimedTask, ARepeatingTaskContinuesAfterTheSchedulerThreadEnded) {
  probe p;
  const int64_t start = clock.now();
  int64_t id = 0;
  vexa::schedule_task_executor(&id, 100, vexa::stt_every, ex.as_executor(), p.as_runnable());
  advance_to(start + 100);
  ASSERT_TRUE(ex.wait_for_dispatch());
  // With the only task handed out the table is empty, and the scheduler
  // thread ends; the run must bring it back.
  std::this_thread::sleep_for(50ms);
  ex.execute_tasks();
  ASSERT_EQ(p.runs(), 1);
  // Nothing else is scheduled that could start a scheduler thread.
  advance_to(start + 200);
  ASSERT_TRUE(ex.run_until([&] { return p.runs() == 2; }));
  EXPECT_EQ(p.last_start(), start + 200);
  vexa::cancel_task(id);
  EXPECT_EQ(p.del_count(), 1);
}

TEST_F(TimedTask, AnExecutorThatDropsTheTaskEndsIt) {
  refusing_target target;
  for (const auto kind : {vexa::stt_absolute, vexa::stt_every_now}) {
    SCOPED_TRACE(kind);
    probe p;
    int64_t id = 0;
    vexa::schedule_task_executor(&id, kind == vexa::stt_absolute ? clock.now() : 10, kind,
                                 vexa::executor::of(&target), p.as_runnable());
    ASSERT_TRUE(p.deleted.try_acquire_for(bound));
    EXPECT_EQ(p.runs(), 0);
    vexa::cancel_task(id);
    EXPECT_EQ(p.del_count(), 1);
  }
}

TEST_F(TimedTask, WhereTasksRun) {
  // While a task waits in the table the scheduler thread stays the same one.
  probe keeper;
  int64_t keeper_id = 0;
  vexa::schedule_task(&keeper_id, 1000000, vexa::stt_every, false, keeper.as_runnable());
  // A task without executor runs on the scheduler thread.
  probe marker;
  vexa::schedule_task(clock.now(), vexa::stt_absolute, false, marker.as_runnable());
  ASSERT_TRUE(marker.deleted.try_acquire_for(bound));
  const std::thread::id scheduler_thread = marker.threads.at(0);
  EXPECT_NE(scheduler_thread, std::this_thread::get_id());

  struct Case {
    const char* name;
    bool on_pool;
  };
  const Case cases[] = {{"on the scheduler pool", true}, {"on the scheduler thread", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe p;
    vexa::schedule_task(clock.now(), vexa::stt_absolute, c.on_pool, p.as_runnable());
    ASSERT_TRUE(p.deleted.try_acquire_for(bound));
    EXPECT_EQ(p.threads.at(0) == scheduler_thread, !c.on_pool);
    EXPECT_NE(p.threads.at(0), std::this_thread::get_id());
  }
  vexa::cancel_task(keeper_id);
  EXPECT_EQ(keeper.del_count(), 1);
}

TEST_F(TimedTask, TheSchedulerPoolIsOneLongLivedExecutor) {
  const vexa::executor pool = vexa::scheduler_pool();
  const vexa::executor again = vexa::scheduler_pool();
  EXPECT_EQ(pool.function, again.function);
  EXPECT_EQ(pool.context, again.context);
  EXPECT_EQ(vexa::g_scheduler_pool_max, 2147483647);
  probe p;
  pool.execute(p.as_runnable());
  ASSERT_TRUE(p.deleted.try_acquire_for(bound));
  EXPECT_EQ(p.runs(), 1);
}

TEST_F(TimedTask, PtimerFiresWithOne) {
  int64_t id = 0;
  const vexa::fut<int> timer = vexa::ptimer(clock.now() + 100, &id);
  EXPECT_GE(id, 1);
  EXPECT_EQ(timer.status(), vexa::fut_pending);
  std::binary_semaphore fired(0);
  struct poster {
    std::binary_semaphore* s;
    void run() { s->release(); }
  };
  timer.then(vexa::executor::immediate(), vexa::runnable_f<poster>(new poster{&fired}));
  clock.advance(100);
  ASSERT_TRUE(fired.try_acquire_for(bound));
  EXPECT_EQ(timer.get(), 1);
  vexa::cancel_task(id);
  EXPECT_EQ(timer.get(), 1) << "cancelling an ended timer changes nothing";
}

TEST_F(TimedTask, ACancelledPtimerFails) {
  int64_t id = 0;
  const vexa::fut<int> timer = vexa::ptimer(clock.now() + 100, &id);
  vexa::cancel_task(id);
  EXPECT_EQ(timer.status(), vexa::fut_failed);
  ASSERT_NE(timer.exception(), nullptr);
  EXPECT_EQ(timer.exception()->description(), ":");
  ASSERT_NO_FATAL_FAILURE(pass_time_to(clock.now() + 500));
  EXPECT_EQ(timer.status(), vexa::fut_failed);
}

}  // namespace

namespace {

// What a hook of the host's scheduler was called with.
struct hook_call {
  std::string hook;
  int64_t* out_id = nullptr;
  int64_t time = 0;
  int kind = -1;
  int on_pool = -1;
  vexa::executor::function_type function = nullptr;
  void* context = nullptr;
  vexa::runnable r;
};
hook_call g_call;
constexpr int64_t host_id = 777;

int64_t host_schedule(int64_t time, int kind, int on_pool, void (*run)(void*), void (*del)(void*), void* arg) {
  g_call = {"schedule_task", nullptr, time, kind, on_pool, nullptr, nullptr, {run, del, arg}};
  return host_id;
}
void host_schedule2(int64_t* out, int64_t time, int kind, int on_pool, void (*run)(void*), void (*del)(void*),
                    void* arg) {
  g_call = {"schedule_task2", out, time, kind, on_pool, nullptr, nullptr, {run, del, arg}};
}
int64_t host_schedule_executor(int64_t time, int kind, vexa::executor::function_type f, void* context,
                               void (*run)(void*), void (*del)(void*), void* arg) {
  g_call = {"schedule_task_executor", nullptr, time, kind, -1, f, context, {run, del, arg}};
  return host_id;
}
void host_schedule_executor2(int64_t* out, int64_t time, int kind, vexa::executor::function_type f, void* context,
                             void (*run)(void*), void (*del)(void*), void* arg) {
  g_call = {"schedule_task_executor2", out, time, kind, -1, f, context, {run, del, arg}};
}
void host_cancel(int64_t id) {
  g_call = hook_call{};
  g_call.hook = "cancel_task";
  g_call.time = id;
}
void host_executor_function(void*, void (*)(void*), void (*)(void*), void*) {}
void host_pool(vexa::executor::function_type* f, void** context) {
  g_call = hook_call{};
  g_call.hook = "scheduler_pool";
  *f = &host_executor_function;
  *context = &g_call;
}

// Binds one hook for the life of the object.
template <class Hook>
class bound_hook {
public:
  bound_hook(Hook* slot, Hook value) : slot_(slot) { *slot_ = value; }
  ~bound_hook() { *slot_ = nullptr; }
  bound_hook(const bound_hook&) = delete;
  bound_hook& operator=(const bound_hook&) = delete;

private:
  Hook* slot_;
};

void plain_run(void*) {}
void plain_del(void*) {}

TEST(TimedTaskHooks, ABoundHookReceivesTheCall) {
  int arg = 0;
  const vexa::runnable r{&plain_run, &plain_del, &arg};
  const vexa::executor ex{&host_executor_function, &arg};

  int64_t out = 0;
  {
    SCOPED_TRACE("schedule_task with out id");
    bound_hook<decltype(vexa::x_schedule_task2)> h(&vexa::x_schedule_task2, &host_schedule2);
    bound_hook<decltype(vexa::x_schedule_task)> h1(&vexa::x_schedule_task, &host_schedule);
    vexa::schedule_task(&out, 5, vexa::stt_every, true, r);
    EXPECT_EQ(g_call.hook, "schedule_task2") << "the form with the id comes first";
    EXPECT_EQ(g_call.out_id, &out);
    EXPECT_EQ(g_call.time, 5);
    EXPECT_EQ(g_call.kind, vexa::stt_every);
    EXPECT_EQ(g_call.on_pool, 1);
    EXPECT_EQ(g_call.r.arg, &arg);
    EXPECT_EQ(g_call.r.run, &plain_run);
    EXPECT_EQ(g_call.r.del, &plain_del);
  }
  {
    SCOPED_TRACE("schedule_task returning the id");
    bound_hook<decltype(vexa::x_schedule_task)> h(&vexa::x_schedule_task, &host_schedule);
    out = 0;
    vexa::schedule_task(&out, 6, vexa::stt_absolute, false, r);
    EXPECT_EQ(g_call.hook, "schedule_task");
    EXPECT_EQ(out, host_id);
    EXPECT_EQ(g_call.time, 6);
    EXPECT_EQ(g_call.kind, vexa::stt_absolute);
    EXPECT_EQ(g_call.on_pool, 0);
    vexa::schedule_task(7, vexa::stt_every_now, false, r);
    EXPECT_EQ(g_call.kind, vexa::stt_every_now);
  }
  {
    SCOPED_TRACE("schedule_task_executor with out id");
    bound_hook<decltype(vexa::x_schedule_task_executor2)> h(&vexa::x_schedule_task_executor2,
                                                            &host_schedule_executor2);
    bound_hook<decltype(vexa::x_schedule_task_executor)> h1(&vexa::x_schedule_task_executor,
                                                            &host_schedule_executor);
    vexa::schedule_task_executor(&out, 8, vexa::stt_every, ex, r);
    EXPECT_EQ(g_call.hook, "schedule_task_executor2");
    EXPECT_EQ(g_call.out_id, &out);
    EXPECT_EQ(g_call.function, &host_executor_function);
    EXPECT_EQ(g_call.context, &arg);
    EXPECT_EQ(g_call.r.arg, &arg);
  }
  {
    SCOPED_TRACE("schedule_task_executor returning the id");
    bound_hook<decltype(vexa::x_schedule_task_executor)> h(&vexa::x_schedule_task_executor,
                                                           &host_schedule_executor);
    out = 0;
    vexa::schedule_task_executor(&out, 9, vexa::stt_absolute, ex, r);
    EXPECT_EQ(g_call.hook, "schedule_task_executor");
    EXPECT_EQ(out, host_id);
    EXPECT_EQ(g_call.time, 9);
  }
  {
    SCOPED_TRACE("cancel_task");
    bound_hook<decltype(vexa::x_cancel_task)> h(&vexa::x_cancel_task, &host_cancel);
    vexa::cancel_task(-3);
    EXPECT_EQ(g_call.hook, "cancel_task");
    EXPECT_EQ(g_call.time, -3) << "the host decides about every id";
  }
  {
    SCOPED_TRACE("scheduler_pool");
    bound_hook<decltype(vexa::x_scheduler_pool)> h(&vexa::x_scheduler_pool, &host_pool);
    const vexa::executor pool = vexa::scheduler_pool();
    EXPECT_EQ(g_call.hook, "scheduler_pool");
    EXPECT_EQ(pool.function, &host_executor_function);
    EXPECT_EQ(pool.context, &g_call);
  }
}

}  // namespace
