#include "platform_x11/main_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "platform_x11/display.h"
// After the other headers, whose names its macros would take.
#include <X11/Xlib.h>

namespace platform_x11 {

namespace {

using clock = std::chrono::steady_clock;

void log_failure(const char* what, std::exception_ptr failure) {
  std::string text = "unknown";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  vexa::errlog("main_loop").log(vexa::fmt("%1% failed: %2%").add(what).add(text).str());
}

}  // namespace

class main_loop::impl {
public:
  impl() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw vexa::exception::system_error("main_loop", "eventfd");
  }

  void post(std::function<void()> work) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (ended_) return;
      queue_.push_back(std::move(work));
    }
    wake();
  }

  // Sync work goes through the queue while a thread runs the loop; else
  // the caller stands in for the loop, one at a time.
  void run_sync(const std::function<void()>& work) {
    if (on_loop_thread()) {
      work();
      return;
    }
    struct outcome {
      std::mutex mutex;
      std::condition_variable done_changed;
      bool done = false;
      std::exception_ptr failure;
    };
    const auto result = std::make_shared<outcome>();
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (ended_) throw vexa::exception("main loop ended");
      if (running_) {
        queue_.push_back([result, &work] {
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          const std::lock_guard<std::mutex> done_hold(result->mutex);
          result->failure = failure;
          result->done = true;
          result->done_changed.notify_all();
        });
      } else {
        hold.unlock();
        stand_in(work);
        return;
      }
    }
    wake();
    std::unique_lock<std::mutex> hold(result->mutex);
    result->done_changed.wait(hold, [&] { return result->done; });
    if (result->failure) std::rethrow_exception(result->failure);
  }

  void execute(const vexa::runnable& r) {
    // The holder deletes the runnable also when the task is dropped unrun.
    const auto holder = std::shared_ptr<void>(r.arg, [r](void*) { vexa::delete_unrun(r); });
    post([r, holder]() mutable {
      vexa::runnable once = r;
      once.del = [](void*) {};
      vexa::run_and_delete(once);
    });
  }

  uint64_t add_timer(std::chrono::milliseconds interval, std::function<void()> tick) {
    uint64_t id = 0;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      id = ++last_timer_;
      timers_[id] = timer{interval, clock::now() + interval, std::make_shared<std::function<void()>>(std::move(tick))};
    }
    wake();
    return id;
  }

  void cancel_timer(uint64_t id) {
    const std::lock_guard<std::mutex> hold(mutex_);
    timers_.erase(id);
  }

  Display* display() {
    if (!display_ && !display_failed_) {
      try {
        display_ = std::make_unique<platform_x11::display>();
      } catch (const vexa::exception& e) {
        display_failed_ = true;
        vexa::errlog("main_loop").log(vexa::fmt("no display: %1%").add(e.what()).str());
      }
    }
    return display_ ? display_->get() : nullptr;
  }

  void watch_window(x_window window, std::function<void(const XEvent&)> handler) {
    handlers_[window] = std::make_shared<std::function<void(const XEvent&)>>(std::move(handler));
  }
  void unwatch_window(x_window window) { handlers_.erase(window); }

  void run() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (running_) throw vexa::exception("main loop already running");
      if (ended_) return;
      running_ = true;
      loop_thread_ = std::this_thread::get_id();
    }
    for (;;) {
      std::deque<std::function<void()>> ready;
      std::chrono::milliseconds wait{-1};
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        ready.swap(queue_);
        if (ready.empty() && quit_) {
          // Quit only with an empty queue, so that every run_sync that
          // queued while the loop ran gets its answer.
          quit_ = false;
          running_ = false;
          loop_thread_ = std::thread::id();
          return;
        }
        wait = next_timer_wait();
      }
      {
        // A stand-in that began before the loop finishes first: both use
        // the loop's connection.
        const std::lock_guard<std::mutex> turn(turn_);
        for (auto& work : ready) run_task("task", work);
        run_due_timers();
        dispatch_events();
      }
      if (ready.empty()) wait_for_work(wait);
    }
  }

  void quit() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      quit_ = true;
    }
    wake();
  }

  void end() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ended_ = true;
      quit_ = true;
    }
    wake();
  }

  bool on_loop_thread() const {
    const std::thread::id self = std::this_thread::get_id();
    const std::lock_guard<std::mutex> hold(mutex_);
    return self == loop_thread_ || self == stand_in_thread_;
  }

private:
  struct timer {
    std::chrono::milliseconds interval;
    clock::time_point due;
    std::shared_ptr<std::function<void()>> tick;
  };

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }

  void stand_in(const std::function<void()>& work) {
    const std::lock_guard<std::mutex> turn(turn_);
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      stand_in_thread_ = std::this_thread::get_id();
    }
    struct reset {
      impl& self;
      ~reset() {
        const std::lock_guard<std::mutex> hold(self.mutex_);
        self.stand_in_thread_ = std::thread::id();
      }
    } const restore{*this};
    work();
    // What the work asked of the server goes out now, and a loop that
    // started meanwhile learns of a connection the work opened.
    if (display_ && !display_->lost()) XFlush(display_->get());
    wake();
  }

  // With mutex_ held.
  std::chrono::milliseconds next_timer_wait() const {
    if (timers_.empty()) return std::chrono::milliseconds(-1);
    clock::time_point first = clock::time_point::max();
    for (const auto& [id, t] : timers_) first = std::min(first, t.due);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - clock::now());
    return std::max(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0));
  }

  void run_due_timers() {
    std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void()>>>> due;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      const clock::time_point now = clock::now();
      for (auto& [id, t] : timers_) {
        if (t.due > now) continue;
        due.emplace_back(id, t.tick);
        t.due = now + t.interval;
      }
    }
    for (auto& [id, tick] : due) {
      bool live = false;
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        live = timers_.count(id) > 0;
      }
      // A tick may cancel a later one of the same round.
      if (live) run_task("timer", *tick);
    }
  }

  void dispatch_events() {
    if (!display_ || display_->lost()) return;
    Display* const d = display_->get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      const auto found = handlers_.find(event.xany.window);
      if (found == handlers_.end()) continue;
      const auto handler = found->second;  // the handler may unwatch itself
      run_task("event handler", [&] { (*handler)(event); });
    }
    // No flush after the last XPending, which flushed already: a flush may
    // read what the server sent into the connection's buffer, where poll
    // would never see it.
  }

  void wait_for_work(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    {
      // A stand-in may be opening the connection right now.
      const std::lock_guard<std::mutex> turn(turn_);
      if (display_ && !display_->lost()) {
        fds[1].fd = ConnectionNumber(display_->get());
        count = 2;
      }
    }
    ::poll(fds, count, static_cast<int>(wait.count()));
    uint64_t drained = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &drained, sizeof drained);
  }

  static void run_task(const char* what, const std::function<void()>& work) {
    try {
      work();
    } catch (...) {
      log_failure(what, std::current_exception());
    }
  }

  const int wake_fd_;
  mutable std::mutex mutex_;
  // Held while the loop or a stand-in runs work.
  std::mutex turn_;
  std::deque<std::function<void()>> queue_;
  std::map<uint64_t, timer> timers_;
  uint64_t last_timer_ = 0;
  bool running_ = false;
  bool quit_ = false;
  bool ended_ = false;
  std::thread::id loop_thread_;
  std::thread::id stand_in_thread_;
  // Touched only on the loop thread (or by the stand-in).
  std::unique_ptr<platform_x11::display> display_;
  bool display_failed_ = false;
  std::map<x_window, std::shared_ptr<std::function<void(const XEvent&)>>> handlers_;
};

main_loop& main_loop::get() {
  static main_loop* const instance = new main_loop;  // lives until the process ends
  return *instance;
}

main_loop::main_loop() : impl_(new impl) {}
main_loop::~main_loop() { delete impl_; }

void main_loop::post(std::function<void()> work) { impl_->post(std::move(work)); }
void main_loop::run_sync(const std::function<void()>& work) { impl_->run_sync(work); }
vexa::executor main_loop::executor() { return vexa::executor::of(impl_); }
uint64_t main_loop::add_timer(std::chrono::milliseconds interval, std::function<void()> tick) {
  return impl_->add_timer(interval, std::move(tick));
}
void main_loop::cancel_timer(uint64_t id) { impl_->cancel_timer(id); }
Display* main_loop::display() { return impl_->display(); }
void main_loop::watch_window(x_window window, std::function<void(const XEvent&)> handler) {
  impl_->watch_window(window, std::move(handler));
}
void main_loop::unwatch_window(x_window window) { impl_->unwatch_window(window); }
void main_loop::run() { impl_->run(); }
void main_loop::quit() { impl_->quit(); }
void main_loop::end() { impl_->end(); }
bool main_loop::on_loop_thread() const { return impl_->on_loop_thread(); }

void run_with_main_loop(const std::function<void()>& body) {
  std::exception_ptr failure;
  std::thread worker;
  // The body starts from the running loop, so that its work always goes
  // through the loop rather than through a stand-in before the loop began.
  main_loop::get().post([&] {
    worker = std::thread([&] {
      try {
        body();
      } catch (...) {
        failure = std::current_exception();
      }
      main_loop::get().quit();
    });
  });
  main_loop::get().run();
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

void serve_main_loop_on_own_thread() {
  struct served_loop {
    std::thread thread{[] { main_loop::get().run(); }};
    ~served_loop() {
      main_loop::get().end();
      thread.join();
    }
  };
  static served_loop served;
  // Connected at once: a first connection made later, as the process
  // exits, would race the X libraries' own teardown.
  main_loop::get().post([] { main_loop::get().display(); });
}

}  // namespace platform_x11
