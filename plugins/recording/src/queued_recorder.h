#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/tasks/fut.h"
#include "base/tasks/runnable.h"
#include "base/threads/thread_pool.h"
#include "record_writer.h"
#include "recording/flags.h"
#include "recording/recorder.h"

// What both recorders share: the one worker thread that runs every job in
// posting order while holding a reference to its recorder, and the open
// file with its stream table. Fields of the implementations are touched on
// the worker only, so they need no lock.

namespace quor_recording {

class queued_recorder : public recorder_i {
public:
  bool started() override { return start_count_.load(std::memory_order_acquire) > 0; }
  void write(netbuf& packet) override { enqueue(entry{packet, nullptr}); }
  void close() override {
    post([this] { close_body(); });
  }
  void set_allowed(bool allowed) override {
    post([this, allowed] {
      allowed_ = allowed;
      if (!allowed) close_body();
    });
  }
  void on_write_failure(std::function<void(const std::string& error)> report) override {
    post([this, report = std::move(report)]() mutable { output_.set_failure_report(std::move(report)); });
  }

  void wait_for_jobs() override {
    call<bool>([] { return true; });
  }

protected:
  explicit queued_recorder(std::atomic<int32_t>& stream_ids) : output_(stream_ids) {}

  void count_start() { start_count_.fetch_add(1, std::memory_order_acq_rel); }

  // The job of a posted packet, on the worker.
  virtual void write_body(netbuf& packet) = 0;
  // Ends the open file as the implementation does, on the worker.
  virtual void close_body() = 0;

  // With the disable flag on, a recorder that is not allowed drops every
  // packet and removes the file it closes.
  bool dropping() const { return !allowed_ && flags::disable_recording.enabled(); }

  // Runs body on the worker; failures stay there.
  template <class F>
  void post(F body) {
    enqueue(entry{netbuf(), std::make_unique<job_of<F>>(std::move(body))});
  }

  // Runs body on the worker and waits for its result; its failure is
  // thrown here as vexa::exception.
  template <class T, class F>
  T call(F body) {
    vexa::fut<T> result;
    post(call_job<T, F>(std::move(body), result));
    result.sync();
    return result.get();
  }

  recording_output output_;
  bool allowed_ = true;

private:
  struct job {
    virtual ~job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct job_of final : job {
    explicit job_of(F body) : body(std::move(body)) {}
    void run() override { body(); }
    F body;
  };
  // A packet (the common case, kept without a job object of its own) or
  // any other job.
  struct entry {
    netbuf packet;
    std::unique_ptr<job> other;
  };

  // Completes its future also when it is dropped unrun, so that a caller
  // never waits for ever.
  template <class T, class F>
  struct call_job {
    call_job(F body, vexa::fut<T> result) : body(std::move(body)), result(std::move(result)) {}
    call_job(call_job&& other) noexcept : body(std::move(other.body)), result(other.result), armed(other.armed) {
      other.armed = false;
    }
    ~call_job() {
      if (armed && result.status() == vexa::fut_pending) result.set_exception(vexa::exception("recorder job dropped"));
    }
    void operator()() {
      try {
        result.set(body());
      } catch (const vexa::exception& e) {
        result.set_exception(e);
      } catch (const std::exception& e) {
        result.set_exception(vexa::exception(e.what()));
      }
    }

    F body;
    vexa::fut<T> result;
    bool armed = true;
  };

  // Jobs wait in the recorder's own queue, in posting order; the worker
  // pool is handed one drain task whenever the queue stops being empty.
  // That keeps a packet's cost for its sender to a buffer copy and a short
  // lock, without a task object or a wake-up each.
  void enqueue(entry e) {
    bool start_drain = false;
    {
      const std::lock_guard<std::mutex> hold(inbox_mutex_);
      inbox_.push_back(std::move(e));
      start_drain = !draining_;
      draining_ = true;
    }
    if (start_drain) worker_.execute(vexa::runnable_f<drain_task>(new drain_task(this)));
  }

  // Holds a reference to the recorder while jobs wait, so that it ends only
  // after its last job has run.
  struct drain_task {
    explicit drain_task(queued_recorder* owner) : owner(owner) {}
    ~drain_task() {
      if (!ran) owner->drop_waiting();
    }
    void run() {
      ran = true;
      owner->drain();
    }
    vexa::refc_obj<queued_recorder> owner;
    bool ran = false;
  };

  void drain() {
    std::deque<entry> batch;
    for (;;) {
      {
        const std::lock_guard<std::mutex> hold(inbox_mutex_);
        if (inbox_.empty()) {
          draining_ = false;
          return;
        }
        batch.swap(inbox_);
      }
      for (entry& e : batch) {
        try {
          if (e.other)
            e.other->run();
          else
            write_body(e.packet);
        } catch (const std::exception&) {
          // A failing job ends only itself; the next one runs as usual.
        }
      }
      batch.clear();
    }
  }

  // The pool could not run the drain task: what waits is dropped (a
  // waiting caller hears of it), and the next post tries again.
  void drop_waiting() {
    std::deque<entry> dropped;
    const std::lock_guard<std::mutex> hold(inbox_mutex_);
    dropped.swap(inbox_);
    draining_ = false;
  }

  std::atomic<int32_t> start_count_{0};
  std::mutex inbox_mutex_;
  std::deque<entry> inbox_;
  bool draining_ = false;
  // One thread, 2000 ms idle lifetime, priority 0.
  vexa::thread_pool worker_{1, 2000, 0};
};

}  // namespace quor_recording
