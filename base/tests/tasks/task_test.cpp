#include "base/tasks/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/threads/thread_pool.h"
#include "testing/test_executors.h"

namespace {

using namespace std::chrono_literals;
using vexa_testing::manual_executor;
using vexa_testing::refusing_target;

constexpr auto bound = 10s;

// Waits for a future without the relative clock.
template <class T>
bool completes(const vexa::fut<T>& f) {
  std::binary_semaphore done(0);
  struct poster {
    std::binary_semaphore* done;
    void run() { done->release(); }
  };
  f.then(vexa::executor::immediate(), vexa::runnable_f<poster>(new poster{&done}));
  return done.try_acquire_for(bound);
}

template <class T>
std::string failure_of(const vexa::fut<T>& f) {
  const vexa::exception* e = f.exception();
  return e ? e->description() : "no exception";
}

std::string join0() { return "-"; }
std::string join1(const std::string& a) { return a; }
std::string join2(const std::string& a, int b) { return a + std::to_string(b); }
std::string join3(const std::string& a, int b, const std::string& c) { return a + std::to_string(b) + c; }
std::string join4(int a, int b, int c, int d) { return std::to_string(a * 1000 + b * 100 + c * 10 + d); }
std::string join5(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                  const std::string& e) {
  return a + b + c + d + e;
}

template <class T>
vexa::fut<T> ready(const T& value) {
  vexa::fut<T> f;
  f.set(value);
  return f;
}

TEST(Task, CallsWithValuesAndFuturesOfEveryArity) {
  const vexa::executor now = vexa::executor::immediate();
  struct Case {
    const char* name;
    std::function<vexa::fut<std::string>()> start;
    std::string expected;
  };
  const Case cases[] = {
      {"0 arguments", [&] { return vexa::start_call(now, &join0); }, "-"},
      {"1 value", [&] { return vexa::start_call(now, &join1, std::string("a")); }, "a"},
      {"1 future", [&] { return vexa::start_call(now, &join1, ready<std::string>("f")); }, "f"},
      {"2 mixed", [&] { return vexa::start_call(now, &join2, ready<std::string>("x"), 7); }, "x7"},
      {"3 mixed", [&] { return vexa::start_call(now, &join3, std::string("a"), ready(2), std::string("c")); }, "a2c"},
      {"4 futures", [&] { return vexa::start_call(now, &join4, ready(1), ready(2), ready(3), ready(4)); }, "1234"},
      {"5 mixed",
       [&] {
         return vexa::start_call(now, &join5, std::string("1"), ready<std::string>("2"), std::string("3"),
                                 ready<std::string>("4"), std::string("5"));
       },
       "12345"},
      {"a lambda", [&] { return vexa::start_call(now, [](int a, int b) { return std::to_string(a - b); }, 9, ready(4)); },
       "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::fut<std::string> result = c.start();
    ASSERT_EQ(result.status(), vexa::fut_set) << "arguments that are ready let the task run when started";
    EXPECT_EQ(result.get(), c.expected);
  }
}

TEST(Task, TheFamilyNamesNameTheTasks) {
  const vexa::executor now = vexa::executor::immediate();
  auto* two = new vexa::pcalltask2<std::string, std::string (*)(const std::string&, int), std::string, vexa::fut<int>>(
      now, &join2, "n", ready(3));
  EXPECT_EQ(vexa::start_task(two).get(), "n3");
}

TEST(Task, RunsOnlyOnceStartedAndAllArgumentsAreSet) {
  manual_executor ex;
  vexa::fut<int> a, b;
  auto* task = new vexa::pcalltask<int, int (*)(int, int), vexa::fut<int>, vexa::fut<int>>(
      ex.as_executor(), [](int x, int y) { return x * y; }, a, b);
  const vexa::fut<int> result = task->result();
  a.set(6);
  b.set(7);
  ex.execute_tasks();
  EXPECT_EQ(result.status(), vexa::fut_pending) << "a task that is not started is not posted";
  task->start();
  EXPECT_EQ(result.status(), vexa::fut_pending) << "it runs on its executor";
  ex.execute_tasks();
  EXPECT_EQ(result.get(), 42);
}

TEST(Task, WaitsForPendingArgumentsSetFromOtherThreads) {
  vexa::thread_pool pool(4, 1000, 0);
  constexpr int tasks = 50;
  std::vector<vexa::fut<int>> lefts(tasks), rights(tasks);
  std::vector<vexa::fut<int>> results;
  for (int i = 0; i < tasks; ++i) {
    results.push_back(vexa::start_call(pool.as_executor(), [](int l, int r) { return l + r; }, lefts[i], rights[i]));
  }
  std::thread left_setter([&] {
    for (auto& f : lefts) f.set(1000);
  });
  std::thread right_setter([&] {
    for (int i = 0; i < tasks; ++i) rights[i].set(i);
  });
  left_setter.join();
  right_setter.join();
  for (int i = 0; i < tasks; ++i) {
    ASSERT_TRUE(completes(results[i]));
    EXPECT_EQ(results[i].get(), 1000 + i);
  }
}

TEST(Task, AFailingArgumentRunsTheTaskAtOnceAndDetachesItFromTheOthers) {
  struct Case {
    const char* name;
    int failing;  // index of the argument that fails
  };
  const Case cases[] = {{"first fails", 0}, {"second fails", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int tasks_before = vexa::g_ptask_counter;
    vexa::fut<int> args[2];
    bool called = false;
    const vexa::fut<int> result =
        vexa::start_call(vexa::executor::immediate(), [&](int, int) { return called = true, 0; }, args[0], args[1]);
    args[c.failing].set_exception(vexa::exception("argument failed"));
    EXPECT_EQ(result.status(), vexa::fut_failed) << "no waiting for the other argument";
    EXPECT_EQ(failure_of(result), "argument failed");
    EXPECT_FALSE(called);
    EXPECT_EQ(vexa::g_ptask_counter, tasks_before) << "the task is gone";
    // Reaching a deleted task from here would be a use after free.
    args[1 - c.failing].set(5);
  }
}

TEST(Task, ArgumentsThatFailedAlreadyMakeItRunWhenStarted) {
  vexa::fut<int> failed, pending;
  failed.set_exception(vexa::exception("early"));
  const vexa::fut<int> result =
      vexa::start_call(vexa::executor::immediate(), [](int a, int b) { return a + b; }, pending, failed);
  EXPECT_EQ(failure_of(result), "early");
  pending.set(1);
}

TEST(Task, WhatTheCallThrowsEndsInTheResult) {
  const vexa::executor now = vexa::executor::immediate();
  struct Case {
    const char* name;
    std::function<int()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"library exception", [] () -> int { throw vexa::exception("call failed"); }, "call failed"},
      {"other exception", [] () -> int { throw std::runtime_error("other"); }, ":"},
      {"not an exception at all", [] () -> int { throw 17; }, ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(vexa::start_call(now, c.call)), c.expected);
  }
}

TEST(Task, AVoidCallYieldsOne) {
  int calls = 0;
  const vexa::fut<int> result = vexa::start_call(vexa::executor::immediate(), [&] { ++calls; });
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(calls, 1);
}

struct counter_object : vexa::refc_obj_class {
  int total = 0;
  void add(int n) { total += n; }
  int times(int n) const { return total * n; }
};

struct counter_interface : vexa_abi::refc_obj_class {
  std::atomic<int> refs{1};
  int total = 0;
  void add_ref() override { ++refs; }
  void release() override { --refs; }
  void add(int n) { total += n; }
};

TEST(Task, MemberCallsThroughEveryHolder) {
  const vexa::executor now = vexa::executor::immediate();

  vexa::refc_obj<counter_object> counted(new counter_object);
  EXPECT_EQ(vexa::start_member_call(now, counted, &counter_object::add, ready(5)).get(), 1) << "void member";
  EXPECT_EQ(vexa::start_member_call(now, counted, &counter_object::times, 3).get(), 15);

  vexa::object<counter_object> registered(new counter_object);
  EXPECT_EQ(vexa::start_member_call(now, registered, &counter_object::add, 4).get(), 1);
  EXPECT_EQ(registered->total, 4);

  counter_interface interface;
  {
    vexa_abi::refc_obj<counter_interface> held(&interface);
    EXPECT_EQ(vexa::start_member_call(now, held, &counter_interface::add, 2).get(), 1);
  }
  EXPECT_EQ(interface.total, 2);
  EXPECT_EQ(interface.refs, 1) << "the task released its holder";

  auto* two = new vexa::pcallmtask1<void, vexa::refc_obj<counter_object>, void (counter_object::*)(int), int>(
      now, counted, &counter_object::add, 10);
  EXPECT_EQ(vexa::start_task(two).get(), 1);
  EXPECT_EQ(counted->total, 15);
}

TEST(Task, AnEmptyHolderFailsTheResultWithGet) {
  const vexa::executor now = vexa::executor::immediate();
  EXPECT_EQ(failure_of(vexa::start_member_call(now, vexa::refc_obj<counter_object>(), &counter_object::add, 1)),
            ":Error in 'get'");
  EXPECT_EQ(failure_of(vexa::start_member_call(now, vexa::object<counter_object>(), &counter_object::add, 1)),
            ":Error in 'get'");
  EXPECT_EQ(
      failure_of(vexa::start_member_call(now, vexa_abi::refc_obj<counter_interface>(), &counter_interface::add, 1)),
      ":Error in 'get'");
}

TEST(Task, ATaskDroppedWithoutRunningFailsItsResult) {
  const int tasks_before = vexa::g_ptask_counter;
  refusing_target target;
  const vexa::fut<int> refused = vexa::start_call(vexa::executor::of(&target), [] { return 1; });
  EXPECT_EQ(failure_of(refused), ":Error in 'ptask'");

  auto* never_started =
      new vexa::pcalltask<int, int (*)()>(vexa::executor::immediate(), [] { return 1; });
  const vexa::fut<int> abandoned = never_started->result();
  delete never_started;
  EXPECT_EQ(failure_of(abandoned), ":Error in 'ptask'");
  EXPECT_EQ(vexa::g_ptask_counter, tasks_before);
}

TEST(Task, UnwrapFlattensAFutureOfAFuture) {
  struct Case {
    const char* name;
    bool outer_fails;
    bool inner_fails;
    bool inner_late;
    std::string expected;  // the value, or the exception's text
  };
  const Case cases[] = {
      {"both set", false, false, false, "inner value"},
      {"inner set later", false, false, true, "inner value"},
      {"outer fails", true, false, false, "outer failed"},
      {"inner fails", false, true, false, "inner failed"},
      {"inner fails later", false, true, true, "inner failed"},
  };
  vexa::thread_pool pool(2, 1000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::fut<vexa::fut<std::string>> outer;
    vexa::fut<std::string> inner;
    const auto complete_inner = [&] {
      if (c.inner_fails) {
        inner.set_exception(vexa::exception("inner failed"));
      } else {
        inner.set("inner value");
      }
    };
    const vexa::fut<std::string> flat = vexa::start_unwrap(pool.as_executor(), outer);
    if (!c.inner_late) complete_inner();
    if (c.outer_fails) {
      outer.set_exception(vexa::exception("outer failed"));
    } else {
      outer.set(inner);
    }
    if (c.inner_late) complete_inner();
    ASSERT_TRUE(completes(flat));
    const bool fails = c.outer_fails || c.inner_fails;
    EXPECT_EQ(fails ? failure_of(flat) : flat.get(), c.expected);
  }
}

TEST(Task, ACallReturningAFutureGivesAFutureOfAFuture) {
  vexa::fut<int> inner;
  const vexa::fut<vexa::fut<int>> nested =
      vexa::start_call(vexa::executor::immediate(), [inner] { return inner; });
  ASSERT_EQ(nested.status(), vexa::fut_set);
  EXPECT_TRUE(nested.get().same_state(inner));
  const vexa::fut<int> flat = vexa::start_unwrap(vexa::executor::immediate(), nested);
  EXPECT_EQ(flat.status(), vexa::fut_pending);
  inner.set(8);
  EXPECT_EQ(flat.get(), 8);
}

TEST(Task, CatchAlwaysCompletesWithAValue) {
  const vexa::executor now = vexa::executor::immediate();
  vexa::fut<int> good, bad;
  const auto caught_good = vexa::start_catch(now, good);
  const auto caught_bad = vexa::start_catch(now, bad);
  good.set(3);
  bad.set_exception(vexa::exception("bad"));
  ASSERT_EQ(caught_good.status(), vexa::fut_set);
  EXPECT_EQ(caught_good.get().tag(), 1);
  EXPECT_EQ(caught_good.get().value(), 3);
  ASSERT_EQ(caught_bad.status(), vexa::fut_set);
  EXPECT_EQ(caught_bad.get().tag(), 2);
  EXPECT_EQ(caught_bad.get().error().description(), "bad");
}

TEST(Task, TheTaskCounterFollowsLiveTasks) {
  manual_executor ex;
  const int before = vexa::g_ptask_counter;
  vexa::fut<int> arg;
  const vexa::fut<int> result = vexa::start_call(ex.as_executor(), [](int a) { return a; }, arg);
  EXPECT_EQ(vexa::g_ptask_counter, before + 1);
  arg.set(2);
  EXPECT_EQ(vexa::g_ptask_counter, before + 1) << "posted, not run yet";
  ex.execute_tasks();
  EXPECT_EQ(vexa::g_ptask_counter, before);
  EXPECT_EQ(result.get(), 2);
}

}  // namespace
