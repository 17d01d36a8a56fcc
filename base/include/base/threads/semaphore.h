#pragma once

#include <pthread.h>

#include <cstdint>

namespace vexa {

// A counting semaphore whose timed waits keep a fixed deadline on the
// library's relative clock: early or spurious wake-ups only shorten the
// remaining wait, and wall-clock jumps do not end it.
class semaphore {
public:
  // The maximum is accepted and not enforced. Throws "semaphore".
  semaphore(int64_t maximum, int64_t initial);
  virtual ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Blocks until the count is positive, then takes one. Throws "wait".
  virtual void wait();
  // Adds one and wakes one waiter. Throws "post".
  virtual void post();
  // Takes one within ms milliseconds: true when taken, false on time-out.
  virtual bool wait_ms(int64_t ms);
  virtual bool wait(int seconds) { return wait_ms(int64_t{seconds} * 1000); }

private:
  class guard;

  int64_t count_;
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
};

}  // namespace vexa
