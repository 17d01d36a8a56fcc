#include "daemon/proc_runner.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/core/exception.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "daemon/os_fs.h"

namespace daemon_impl {

namespace {

// The longest a runner waits for a program to end once its output has ended.
constexpr int64_t k_exit_wait_seconds = 5;
// The protocol's output piece: every cout text is at most this long.
constexpr size_t k_piece_bytes = 8192;
// One read of a program's output takes up to this much, what a full pipe
// holds, so that a fast writer costs a call per pipe rather than per piece.
constexpr size_t k_read_bytes = 64 * 1024;
// A wait for an exit looks at the relative clock this often: a test's
// manual clock moves without waking anyone.
constexpr int k_clock_look_ms = 50;

// Wakes the runner the moment its child ends, instead of asking for the
// exit every 100 ms after the output has ended. Opened right after the
// start, while the child is surely this process's and unreaped, so the
// descriptor can only ever stand for that child.
class exit_notice {
public:
  explicit exit_notice(int pid) {
    if (pid > 0) descriptor_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  ~exit_notice() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  exit_notice(const exit_notice&) = delete;
  exit_notice& operator=(const exit_notice&) = delete;

  // Waits up to seconds on the relative clock for child to end; true with
  // its exit status stored through status. Throws as process::done does.
  bool wait(vexa::process& child, int64_t seconds, int64_t* status) const {
    // Without a descriptor (a kernel without pidfd), the process object's
    // own wait asks for the exit as before.
    if (descriptor_ < 0) return child.wait(seconds, status);
    const int64_t due = vexa::relative_time() + seconds * 1000;
    for (;;) {
      if (child.done()) {
        *status = child.exit_status();
        return true;
      }
      const int64_t left = due - vexa::relative_time();
      if (left <= 0) return false;
      pollfd ended{descriptor_, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(std::min<int64_t>(left, k_clock_look_ms)));
    }
  }

private:
  int descriptor_ = -1;
};

// A receiver's failure must not end the run it reports on.
template <class F>
void tell(F&& call) {
  try {
    call();
  } catch (...) {
  }
}

// Hands what one read took to the receiver in protocol pieces, in order.
void forward_pieces(void* receiver, const char* bytes, size_t length) {
  for (size_t at = 0; at < length; at += k_piece_bytes) {
    const size_t piece = std::min(k_piece_bytes, length - at);
    tell([&] { static_cast<os_proc_cb*>(receiver)->cout(std::string(bytes + at, piece)); });
  }
}

// The pieces of a program's output, filled by its reader on a pool thread
// and taken by the simple runner's thread, which keeps the read time-out.
struct output_queue {
  enum class taken { piece, end, timed_out };

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  bool ended = false;

  taken next(int64_t timeout_seconds, std::string* piece) {
    const int64_t due = timeout_seconds >= 1 ? vexa::relative_time() + timeout_seconds * 1000 : 0;
    std::unique_lock hold(lock);
    for (;;) {
      if (!pieces.empty()) {
        *piece = std::move(pieces.front());
        pieces.pop_front();
        return taken::piece;
      }
      if (ended) return taken::end;
      if (due != 0 && vexa::relative_time() >= due) return taken::timed_out;
      // The relative clock wakes nobody here (a test's manual clock only
      // moves), so it is looked at again after a short while.
      changed.wait_for(hold, std::chrono::milliseconds(100));
    }
  }
};

class queue_capture final : public vexa::process::capture_output {
public:
  explicit queue_capture(std::shared_ptr<output_queue> queue) : queue_(std::move(queue)) {}
  // The reader lets its capture go at the end of the output.
  ~queue_capture() override {
    const std::lock_guard hold(queue_->lock);
    queue_->ended = true;
    queue_->changed.notify_all();
  }
  queue_capture(const queue_capture&) = delete;
  queue_capture& operator=(const queue_capture&) = delete;

  void output(const char* bytes, size_t length) override {
    const std::lock_guard hold(queue_->lock);
    queue_->pieces.emplace_back(bytes, length);
    queue_->changed.notify_all();
  }
  void pid(int) override {}

private:
  std::shared_ptr<output_queue> queue_;
};

}  // namespace

// The process runner's pool-thread side, which fills and empties the
// control's process holder.
class proc_run {
public:
  static int run(const vexa::refc_obj<proc_ctrl>& control, const vexa::refc_obj<os_proc_cb>& receiver,
                 const std::string& executable, const std::vector<std::string>& arguments,
                 const std::string& session_key) {
    std::shared_ptr<vexa::process> child;
    int64_t status = -1;
    try {
      if (!startable(executable)) throw vexa::exception("executable not found");
      tell([&] { receiver->starting(); });
      {
        const vexa::rec_lock hold(control->lock_);
        if (control->stopped_) throw vexa::exception("process already stopped");
      }
      // A stop kills the program from another thread while this one reads.
      vexa::process::options options;
      options.use_mutex = true;
      child = std::make_shared<vexa::process>(executable, arguments, options);
      const exit_notice exit_seen(child->pid());
      if (!session_key.empty()) tell([&] { receiver->session(session_key); });
      tell([&] { receiver->started(static_cast<uint64_t>(child->pid())); });
      child->close_write();
      {
        const vexa::rec_lock hold(control->lock_);
        if (control->stopped_) {
          child->kill(0);
        } else {
          control->process_ = child;
        }
      }
      const std::unique_ptr<char[]> buffer(new char[k_read_bytes]);
      while (child->read(&forward_pieces, receiver.get(), 0, buffer.get(), k_read_bytes)) {
      }
      take_out(*control, child);
      // A program that closed its output but lives on is ended here; only a
      // stop's kill counts as a clean end, so this one reports -9.
      if (!exit_seen.wait(*child, k_exit_wait_seconds, &status)) {
        child->kill(-9);
        exit_seen.wait(*child, k_exit_wait_seconds, &status);
      }
    } catch (const vexa::exception& e) {
      fail(*control, child, *receiver, e.description());
      return 0;
    } catch (...) {
      fail(*control, child, *receiver, "error running");
      return 0;
    }
    tell([&] { receiver->stopped(static_cast<int32_t>(status)); });
    return 0;
  }

private:
  static void take_out(proc_ctrl& control, const std::shared_ptr<vexa::process>& child) {
    const vexa::rec_lock hold(control.lock_);
    if (control.process_ == child) control.process_.reset();
  }

  static void fail(proc_ctrl& control, const std::shared_ptr<vexa::process>& child, os_proc_cb& receiver,
                   const std::string& message) {
    if (child) {
      take_out(control, child);
      tell([&] { child->kill(-9); });
    }
    tell([&] { receiver.error(message.c_str()); });
  }
};

void proc_ctrl::stop() {
  std::shared_ptr<vexa::process> taken;
  {
    const vexa::rec_lock hold(lock_);
    stopped_ = true;
    taken = std::move(process_);
  }
  if (taken) taken->kill(0);
}

vexa::refc_obj<proc_ctrl> start_proc(const vexa::refc_obj<os_proc_cb>& receiver, const std::string& executable,
                                     const std::vector<std::string>& arguments, const std::string& session_key) {
  vexa::refc_obj<proc_ctrl> control(new proc_ctrl);
  using run_function = int (*)(const vexa::refc_obj<proc_ctrl>&, const vexa::refc_obj<os_proc_cb>&,
                               const std::string&, const std::vector<std::string>&, const std::string&);
  // Each run reads its program's output with blocking reads, so it has a
  // pool thread of its own for its whole life.
  vexa::start_task(new vexa::pcalltask5<int, run_function, vexa::refc_obj<proc_ctrl>, vexa::refc_obj<os_proc_cb>,
                                        std::string, std::vector<std::string>, std::string>(
      vexa::scheduler_pool(), &proc_run::run, control, receiver, executable, arguments, session_key));
  return control;
}

int run_simple_proc(simple_proc& receiver, const std::string& executable, const std::vector<std::string>& arguments,
                    int read_timeout_seconds) {
  int exit_code = -1;
  try {
    // The output is read on a pool thread, so that this thread can keep the
    // read time-out on the relative clock.
    auto queue = std::make_shared<output_queue>();
    vexa::process::options options;
    options.out_executor = vexa::scheduler_pool();
    options.out_capture = std::make_unique<queue_capture>(queue);
    vexa::process child(executable, arguments, options);
    const exit_notice exit_seen(child.pid());
    receiver.started(child.pid());
    child.close_write();
    for (;;) {
      std::string piece;
      const output_queue::taken got = queue->next(read_timeout_seconds, &piece);
      if (got == output_queue::taken::end) break;
      if (got == output_queue::taken::timed_out) {
        child.kill(-9);
        throw vexa::exception::function("read");
      }
      receiver.output(piece);
    }
    int64_t status = -1;
    if (exit_seen.wait(child, k_exit_wait_seconds, &status)) exit_code = static_cast<int>(status);
  } catch (const vexa::exception& e) {
    tell([&] { receiver.output("error running: " + e.description()); });
    exit_code = -1;
  } catch (...) {
    tell([&] { receiver.output("error running: NA"); });
    exit_code = -1;
  }
  tell([&] { receiver.exited(exit_code); });
  return exit_code;
}

}  // namespace daemon_impl
