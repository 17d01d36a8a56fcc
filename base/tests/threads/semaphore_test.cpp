#include "base/threads/semaphore.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/threads/locks.h"
#include "base/threads/time.h"

namespace {

TEST(Semaphore, ZeroWaitTakesOnlyWhatIsThere) {
  vexa::semaphore empty(10, 0);
  EXPECT_FALSE(empty.wait_ms(0));
  vexa::semaphore one(10, 1);
  EXPECT_TRUE(one.wait_ms(0));
  EXPECT_FALSE(one.wait_ms(0));
}

TEST(Semaphore, TimesOutAfterTheDeadline) {
  vexa::semaphore s(10, 0);
  const int64_t start = vexa::relative_time();
  EXPECT_FALSE(s.wait_ms(100));
  EXPECT_GE(vexa::relative_time() - start, 100);
}

TEST(Semaphore, PostWakesAWaiter) {
  vexa::semaphore s(10, 0);
  std::thread poster([&] { s.post(); });
  EXPECT_TRUE(s.wait_ms(10000));
  poster.join();
  s.post();
  s.wait();
  EXPECT_FALSE(s.wait_ms(0));
}

// With the relative clock frozen the deadline never comes, so a wait that
// returns must have been ended by a post, never by wall-clock time passing.
int64_t frozen_clock() { return 5000; }

TEST(Semaphore, DeadlineFollowsTheRelativeClock) {
  vexa::x_relative_time = frozen_clock;
  vexa::semaphore s(10, 0);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.post();
  });
  EXPECT_TRUE(s.wait_ms(20));
  poster.join();
  vexa::x_relative_time = nullptr;
}

TEST(Locks, RecursiveLockAndEarlyUnlock) {
  vexa::rec_mutex m;
  {
    vexa::rec_lock outer(m);
    vexa::rec_lock inner(&m);
    inner.unlock();
    inner.unlock();
  }
  bool taken = false;
  std::thread other([&] {
    vexa::rec_lock lock(m);
    taken = true;
  });
  other.join();
  EXPECT_TRUE(taken);
}

TEST(Locks, ReadersShareWritersExclude) {
  vexa::rw_mutex m;
  {
    vexa::rw_lock_r a(m);
    vexa::rw_lock_r b(m);
  }
  int value = 0;
  std::thread writer([&] {
    vexa::rw_lock_w w(m);
    value = 1;
  });
  writer.join();
  vexa::rw_lock_r r(m);
  EXPECT_EQ(value, 1);
}

TEST(Locks, LibraryLockIsRecursive) {
  vexa::init_vexalock();
  ASSERT_NE(vexa::vexa_lock, nullptr);
  vexa::vexa_lock();
  vexa::vexa_lock();
  vexa::vexa_unlock();
  vexa::vexa_unlock();
}

uint64_t g_forwarded_id = 0;
void record_forbidden(uint64_t id) { g_forwarded_id = id; }

TEST(Locks, ForbiddenThreadsGoToTheHostWhenBound) {
  vexa::init_vexalock();
  vexa::vexa_lock_forbidden(7);  // own set, no hook
  vexa::x_vexa_lock_forbidden = record_forbidden;
  vexa::vexa_lock_forbidden(99);
  vexa::x_vexa_lock_forbidden = nullptr;
  EXPECT_EQ(g_forwarded_id, 99u);
}

}  // namespace
