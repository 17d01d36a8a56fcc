/*
 * Counts permits in count_, which the mutex guards and the condition variable announces. Waiters
 * loop under the mutex until a permit is there and take it before they let go, while post() adds
 * one and wakes one waiter.
 */
#include "base/threads/semaphore.h"

#include <cerrno>
#include <ctime>

#include "base/core/exception.h"
#include "base/threads/time.h"

namespace vexa {

// Holds the semaphore's plain mutex for one operation.
class semaphore::guard {
public:
  explicit guard(pthread_mutex_t* mutex) : mutex_(mutex) {
    if (pthread_mutex_lock(mutex_) != 0) throw exception::function("slock");
  }
  ~guard() { pthread_mutex_unlock(mutex_); }
  guard(const guard&) = delete;
  guard& operator=(const guard&) = delete;

private:
  pthread_mutex_t* mutex_;
};

semaphore::semaphore(int64_t /*maximum*/, int64_t initial) : count_(initial) {
  if (pthread_mutex_init(&mutex_, nullptr) != 0) throw exception::function("semaphore");
  pthread_condattr_t attr;
  // Timed waits run on the monotonic clock, so that setting the wall clock
  // neither shortens nor stretches them.
  const bool made = pthread_condattr_init(&attr) == 0 && pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                    pthread_cond_init(&cond_, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!made) {
    // The destructor does not run when a constructor throws, so the mutex is released here.
    pthread_mutex_destroy(&mutex_);
    throw exception::function("semaphore");
  }
}

semaphore::~semaphore() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void semaphore::wait() {
  guard g(&mutex_);
  // A wake-up may be spurious, or another waiter may have taken the permit first, so the count is
  // tested again.
  while (count_ < 1) {
    if (pthread_cond_wait(&cond_, &mutex_) != 0) throw exception::function("wait");
  }
  --count_;
}

void semaphore::post() {
  guard g(&mutex_);
  ++count_;
  if (pthread_cond_signal(&cond_) != 0) throw exception::function("post");
}

bool semaphore::wait_ms(int64_t ms) {
  const int64_t start = relative_time();
  guard g(&mutex_);
  while (count_ < 1) {
    // What is left is worked out afresh each round, so early wake-ups do not lengthen the wait. A
    // timeout also comes back here, and a permit posted at the last moment is still taken.
    const int64_t left = start + ms - relative_time();
    if (left < 1) return false;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    add_ms(deadline, left);
    const int rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
    if (rc != 0 && rc != ETIMEDOUT) throw exception::function("cond_");
  }
  --count_;
  return true;
}

}  // namespace vexa
