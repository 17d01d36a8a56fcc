#include "base/threads/thread_pool.h"

#include <algorithm>
#include <deque>
#include <set>

#include "base/threads/locks.h"
#include "base/threads/semaphore.h"

namespace vexa {

int64_t thread_pool::g_min_alive = 0;

class thread_pool_thread;

class thread_pool::state : public refc_obj_class {
public:
  state(int max, int64_t idle, thread::priority prio) : max_workers(max), idle_ms(idle), priority(prio) {}

  rec_mutex mutex;
  std::deque<runnable> waiting;
  std::set<thread_pool_thread*> idle;
  int32_t live_workers = 0;
  const int32_t max_workers;
  const int64_t idle_ms;
  const thread::priority priority;
};

// A worker: runs the runnable it was started with, then whatever waits in
// the pool's queue or is handed to it while idle, and ends after one idle
// time without work.
class thread_pool_thread : public thread {
public:
  thread_pool_thread(refc_obj<thread_pool::state> pool, const runnable& first)
      : thread(true, std::string(), 0), pool_(std::move(pool)), work_(first), has_work_(true) {}

  // Called with the pool mutex held, on a worker taken out of the idle set;
  // wake() follows once the mutex is free.
  void hand_over(const runnable& r) {
    work_ = r;
    has_work_ = true;
  }
  // The worker cannot end before this post: it has work, which it takes
  // only from its wait.
  void wake() { wake_.post(); }

protected:
  void run() override {
    thread_pool::state& pool = *pool_;
    for (;;) {
      run_and_delete(work_);
      rec_lock lock(pool.mutex);
      if (!pool.waiting.empty()) {
        work_ = pool.waiting.front();
        pool.waiting.pop_front();
        continue;
      }
      has_work_ = false;
      pool.idle.insert(this);
      lock.unlock();

      bool woken = false;
      try {
        woken = wake_.wait_ms(pool.idle_ms);
      } catch (...) {
      }

      rec_lock relock(pool.mutex);
      if (has_work_) {
        // Handed over just as the wait timed out: the post is there or on
        // its way (it follows the hand-over) and must not end the next wait.
        if (!woken) wake_.wait();
        continue;
      }
      pool.idle.erase(this);
      --pool.live_workers;
      return;
    }
  }

private:
  refc_obj<thread_pool::state> pool_;
  semaphore wake_{2147483647, 0};
  runnable work_;
  bool has_work_;
};

thread_pool::thread_pool(int max_threads, int64_t idle_ms, thread::priority priority)
    : state_(new state(std::max(max_threads, 1), std::max(idle_ms, g_min_alive), priority)) {}
thread_pool::thread_pool(const thread_pool&) = default;
thread_pool& thread_pool::operator=(const thread_pool&) = default;
thread_pool::~thread_pool() = default;

void thread_pool::execute(const runnable& r) {
  state& s = *state_;
  thread_pool_thread* handed = nullptr;
  {
    // One look at the pool decides: a worker that goes idle after a look
    // that found none would sleep beside what is queued for it.
    rec_lock lock(s.mutex);
    if (!s.idle.empty()) {
      handed = *s.idle.begin();
      s.idle.erase(s.idle.begin());
      handed->hand_over(r);
    } else if (s.live_workers >= s.max_workers) {
      s.waiting.push_back(r);
      return;
    } else {
      auto* worker = new thread_pool_thread(state_, r);
      try {
        worker->detach(s.priority);
        ++s.live_workers;
        return;
      } catch (...) {
        delete worker;
      }
      if (s.live_workers > 0) {
        s.waiting.push_back(r);
        return;
      }
    }
  }
  // Woken with the pool mutex free, so that the worker does not wake only
  // to wait for it.
  if (handed) {
    handed->wake();
    return;
  }
  delete_unrun(r);
}

int thread_pool::live_threads() const {
  rec_lock lock(state_->mutex);
  return state_->live_workers;
}

int thread_pool::idle_threads() const {
  rec_lock lock(state_->mutex);
  return static_cast<int>(state_->idle.size());
}

}  // namespace vexa
