#include "platform_x11/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/tasks/fut.h"
#include "base/tasks/task.h"

namespace platform_x11 {

class serial_queue::impl {
public:
  explicit impl(const std::string& name) : thread_([this] { drain(); }) {
    ::pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
  }

  ~impl() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The runnable runs, or is deleted unrun, exactly once.
  void execute(const vexa::runnable& r) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (!ending_) {
        queue_.push_back(r);
        changed_.notify_all();
        return;
      }
    }
    vexa::delete_unrun(r);
  }

private:
  void drain() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      changed_.wait(hold, [this] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const vexa::runnable next = queue_.front();
      queue_.pop_front();
      hold.unlock();
      vexa::run_and_delete(next);
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<vexa::runnable> queue_;
  bool ending_ = false;
  std::thread thread_;
};

serial_queue::serial_queue(const std::string& name) : impl_(std::make_unique<impl>(name)) {}
serial_queue::~serial_queue() = default;

vexa::executor serial_queue::executor() { return vexa::executor::of(impl_.get()); }

void serial_queue::run_sync(const std::function<void()>& work) {
  const vexa::fut<bool> done = vexa::start_call(executor(), [&work] {
    work();
    return true;
  });
  done.sync();
  done.get();
}

}  // namespace platform_x11
