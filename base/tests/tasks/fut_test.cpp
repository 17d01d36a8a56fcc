#include "base/tasks/fut.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.h"
#include "testing/test_executors.h"

namespace {

using namespace std::chrono_literals;
using vexa_testing::manual_executor;
using vexa_testing::thrown_text;

constexpr auto bound = 10s;

// Continuation targets that record what they heard.
struct listener {
  std::vector<std::string>* log;
  std::string name;

  static void on_value(void* target) {
    auto* l = static_cast<listener*>(target);
    l->log->push_back(l->name + ":value");
  }
  static void on_exception(void* target, const char* description) {
    auto* l = static_cast<listener*>(target);
    l->log->push_back(l->name + ":" + description);
  }
  xapi_fut_notify record() { return xapi_fut_notify{this, &on_value, &on_exception}; }
};

struct counted_runnable {
  std::atomic<int> runs{0};
  std::atomic<int> dels{0};
  static void run(void* arg) { ++static_cast<counted_runnable*>(arg)->runs; }
  static void del(void* arg) { ++static_cast<counted_runnable*>(arg)->dels; }
  vexa::runnable as_runnable() { return vexa::runnable{&run, &del, this}; }
};

TEST(Fut, StatesAndWhatGetReturns) {
  vexa::fut<int> pending;
  EXPECT_EQ(pending.status(), vexa::fut_pending);
  EXPECT_EQ(pending.exception(), nullptr);
  EXPECT_EQ(thrown_text([&] { pending.get(); }), "fut not set");

  vexa::fut<int> set;
  set.set(42);
  EXPECT_EQ(set.status(), vexa::fut_set);
  EXPECT_EQ(set.get(), 42);
  EXPECT_EQ(set.exception(), nullptr);

  vexa::fut<int> failed;
  failed.set_exception(vexa::exception("went wrong"));
  EXPECT_EQ(failed.status(), vexa::fut_failed);
  ASSERT_NE(failed.exception(), nullptr);
  EXPECT_EQ(failed.exception()->description(), "went wrong");
  EXPECT_EQ(thrown_text([&] { failed.get(); }), "went wrong");
}

TEST(Fut, ASecondCompletionIsRefusedAndTheFirstStays) {
  struct Case {
    const char* name;
    bool first_is_value;
    bool second_is_value;
  };
  const Case cases[] = {
      {"value then value", true, true},
      {"value then exception", true, false},
      {"exception then value", false, true},
      {"exception then exception", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::fut<std::string> f;
    if (c.first_is_value) {
      f.set("first");
    } else {
      f.set_exception(vexa::exception("first failure"));
    }
    EXPECT_EQ(thrown_text([&] {
                if (c.second_is_value) {
                  f.set("second");
                } else {
                  f.set_exception(vexa::exception("second failure"));
                }
              }),
              "fut already set");
    if (c.first_is_value) {
      EXPECT_EQ(f.get(), "first");
    } else {
      EXPECT_EQ(f.exception()->description(), "first failure");
    }
  }
}

TEST(Fut, CopiesShareOneState) {
  vexa::fut<int> f;
  vexa::fut<int> copy = f;
  vexa::fut<int> other;
  EXPECT_TRUE(copy.same_state(f));
  EXPECT_FALSE(other.same_state(f));
  other = f;
  EXPECT_TRUE(other.same_state(f));
  copy.set(5);
  EXPECT_EQ(f.get(), 5);
  EXPECT_EQ(other.get(), 5);
}

TEST(Fut, AddNotifyByState) {
  std::vector<std::string> log;
  listener l{&log, "l"};
  int added = 0;
  const auto count_added = [](void* counter) { ++*static_cast<int*>(counter); };

  vexa::fut<int> pending;
  bool failed = false;
  pending.add_notify(l.record(), count_added, &added, &failed);
  pending.add_notify(l.record(), count_added, &added, &failed);
  EXPECT_EQ(added, 1) << "one record is registered once";
  EXPECT_FALSE(failed);
  pending.set(1);
  EXPECT_EQ(log, (std::vector<std::string>{"l:value"}));

  log.clear();
  pending.add_notify(l.record(), count_added, &added, &failed);
  EXPECT_EQ(added, 1);
  EXPECT_FALSE(failed) << "a set future leaves the value to the caller";
  EXPECT_TRUE(log.empty());

  vexa::fut<int> broken;
  broken.set_exception(vexa::exception("broken"));
  broken.add_notify(l.record(), count_added, &added, &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(added, 1);
  EXPECT_TRUE(log.empty());
}

TEST(Fut, RemoveNotify) {
  std::vector<std::string> log;
  listener kept{&log, "kept"}, removed{&log, "removed"};
  vexa::fut<int> f;
  EXPECT_FALSE(f.remove_notify(kept.record())) << "nothing registered yet";
  f.add_notify(kept.record(), nullptr, nullptr, nullptr);
  f.add_notify(removed.record(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(f.remove_notify(removed.record()));
  EXPECT_FALSE(f.remove_notify(removed.record()));
  f.set_exception(vexa::exception("stop"));
  EXPECT_EQ(log, (std::vector<std::string>{"kept:stop"}));
  EXPECT_FALSE(f.remove_notify(kept.record())) << "complete futures keep no records";
}

TEST(Fut, ContinuationsRunInAscendingOrderOfTheirTarget) {
  std::vector<std::string> log;
  listener targets[3] = {{&log, "a"}, {&log, "b"}, {&log, "c"}};
  for (const bool value : {true, false}) {
    SCOPED_TRACE(value ? "value" : "exception");
    log.clear();
    vexa::fut<int> f;
    for (const int i : {2, 0, 1}) f.add_notify(targets[i].record(), nullptr, nullptr, nullptr);
    if (value) {
      f.set(1);
      EXPECT_EQ(log, (std::vector<std::string>{"a:value", "b:value", "c:value"}));
    } else {
      f.set_exception(vexa::exception("x"));
      EXPECT_EQ(log, (std::vector<std::string>{"a:x", "b:x", "c:x"}));
    }
  }
}

TEST(Fut, ContinuationsRunWithoutTheFutureLocked) {
  vexa::fut<int> f;
  struct probe {
    vexa::fut<int>* f;
    bool other_thread_got_in = false;
    static void on_value(void* target) {
      auto* p = static_cast<probe*>(target);
      auto other = std::async(std::launch::async, [p] { return p->f->get(); });
      p->other_thread_got_in = other.wait_for(bound) == std::future_status::ready;
    }
    static void on_exception(void*, const char*) {}
  } p{&f};
  f.add_notify(xapi_fut_notify{&p, &probe::on_value, &probe::on_exception}, nullptr, nullptr, nullptr);
  f.set(3);
  EXPECT_TRUE(p.other_thread_got_in);
}

TEST(Fut, ThenOnACompleteFutureExecutesBeforeReturning) {
  for (const bool value : {true, false}) {
    SCOPED_TRACE(value ? "value" : "exception");
    vexa::fut<int> f;
    if (value) {
      f.set(1);
    } else {
      f.set_exception(vexa::exception("x"));
    }
    counted_runnable r;
    f.then(vexa::executor::immediate(), r.as_runnable());
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.dels, 1);
  }
}

TEST(Fut, ThenOnAPendingFutureExecutesOnCompletion) {
  for (const bool value : {true, false}) {
    SCOPED_TRACE(value ? "value" : "exception");
    manual_executor ex;
    vexa::fut<int> f;
    counted_runnable r;
    f.then(ex.as_executor(), r.as_runnable());
    ex.execute_tasks();
    EXPECT_EQ(r.runs, 0);
    if (value) {
      f.set(1);
    } else {
      f.set_exception(vexa::exception("x"));
    }
    EXPECT_EQ(r.runs, 0) << "it runs on its executor";
    ex.execute_tasks();
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.dels, 1);
  }
}

TEST(Fut, ThenOnAFutureThatIsNeverCompletedStillDeletes) {
  counted_runnable r;
  {
    vexa::fut<int> abandoned;
    abandoned.then(vexa::executor::immediate(), r.as_runnable());
  }
  EXPECT_EQ(r.runs, 0);
  EXPECT_EQ(r.dels, 1);
}

TEST(Fut, SyncReturnsOnceAnotherThreadCompletes) {
  for (const bool value : {true, false}) {
    SCOPED_TRACE(value ? "value" : "exception");
    vexa::fut<int> f;
    std::thread completer([f, value]() mutable {
      std::this_thread::sleep_for(5ms);
      if (value) {
        f.set(9);
      } else {
        f.set_exception(vexa::exception("x"));
      }
    });
    f.sync();
    EXPECT_NE(f.status(), vexa::fut_pending);
    completer.join();
    f.sync();
  }
}

// The time-outs here wait for real on the relative clock, so they are short.
TEST(FutWait, ACompletionWithinTheBoundEndsTheWait) {
  for (const bool fail_on_timeout : {true, false}) {
    SCOPED_TRACE(fail_on_timeout ? "fail on time-out" : "keep pending");
    vexa::fut<int> f;
    std::thread completer([f]() mutable { f.set(4); });
    EXPECT_TRUE(f.wait(std::chrono::milliseconds(bound).count(), fail_on_timeout));
    EXPECT_EQ(f.get(), 4);
    completer.join();

    vexa::fut<int> failed;
    failed.set_exception(vexa::exception("gone"));
    EXPECT_TRUE(failed.wait(0, fail_on_timeout));
    EXPECT_EQ(thrown_text([&] { failed.get(); }), "gone");
  }
}

TEST(FutWait, ATimeOutFailsThePendingFutureOnlyWhenAsked) {
  vexa::fut<int> kept;
  EXPECT_FALSE(kept.wait(20, false));
  EXPECT_EQ(kept.status(), vexa::fut_pending);
  // The waiter's record is gone with its semaphore: a later completion
  // reaches only the continuations registered since.
  std::vector<std::string> log;
  listener later{&log, "later"};
  kept.add_notify(later.record(), nullptr, nullptr, nullptr);
  kept.set(1);
  EXPECT_EQ(log, std::vector<std::string>{"later:value"});

  vexa::fut<int> timed_out;
  std::vector<std::string> heard;
  listener waiting{&heard, "waiting"};
  timed_out.add_notify(waiting.record(), nullptr, nullptr, nullptr);
  EXPECT_FALSE(timed_out.wait(20, true));
  EXPECT_EQ(timed_out.status(), vexa::fut_failed);
  EXPECT_EQ(thrown_text([&] { timed_out.get(); }), "/timeout");
  EXPECT_EQ(heard, std::vector<std::string>{"waiting:/timeout"});
  EXPECT_EQ(thrown_text([&] { timed_out.set(2); }), "fut already set");
}

TEST(Svar2, TagsAndAccess) {
  const vexa::svar2<int> empty;
  EXPECT_EQ(empty.tag(), 0);
  EXPECT_EQ(thrown_text([&] { empty.value(); }), ":Error in 'get'");

  const auto value = vexa::svar2<int>::of_value(4);
  EXPECT_EQ(value.tag(), 1);
  EXPECT_EQ(value.value(), 4);
  EXPECT_EQ(thrown_text([&] { value.error(); }), ":Error in 'get'");

  const auto error = vexa::svar2<int>::of_exception(vexa::exception("bad"));
  EXPECT_EQ(error.tag(), 2);
  EXPECT_EQ(error.error().description(), "bad");
  EXPECT_EQ(thrown_text([&] { error.value(); }), ":Error in 'get'");
}

}  // namespace
