#include "vexa-rpt/tcp/netmt_timeout.h"

#include <atomic>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"

namespace vexa {

namespace {

void cancel_quietly(int64_t task_id) {
  try {
    cancel_task(task_id);
  } catch (...) {
  }
}

// Passes on the first outcome of whichever source comes first, the
// factory or its own time-out task, and no other: the two race on
// different threads, so the decision is one atomic increment.
class c_timeout final : public i_netmt_connect_sink {
public:
  explicit c_timeout(const refc_obj<i_netmt_connect_sink>& inner) : inner_(inner), name_(inner->name()) {
    g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~c_timeout() override { g_netmt_accept_connection_counter.fetch_sub(1); }
  c_timeout(const c_timeout&) = delete;
  c_timeout& operator=(const c_timeout&) = delete;

  const std::string& name() override { return name_; }

  void failed(const exception& reason) override {
    refc_obj<i_netmt_connect_sink> inner;
    if (!decide(inner)) return;
    try {
      inner->failed(reason);
    } catch (...) {
    }
  }

  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    refc_obj<i_netmt_connect_sink> inner;
    if (!decide(inner)) {
      // Nobody waits for this connection any more.
      try {
        transport->disconnect();
      } catch (...) {
      }
      return;
    }
    try {
      inner->accepted(transport, sink);
    } catch (...) {
    }
  }

  // An outcome that came while the clock was being started found no task
  // to cancel; the task must not outlive the decision.
  void clock_started(int64_t task_id) {
    timer_id_.store(task_id);
    if (outcomes_.load() > 0) cancel_quietly(task_id);
  }

private:
  // True for the first outcome only, which then owns the inner sink.
  bool decide(refc_obj<i_netmt_connect_sink>& inner) {
    if (outcomes_.fetch_add(1) != 0) return false;
    cancel_quietly(timer_id_.load());
    inner = std::move(inner_);
    return true;
  }

  refc_obj<i_netmt_connect_sink> inner_;
  std::atomic<int32_t> outcomes_{0};
  std::atomic<int64_t> timer_id_{-1};
  const std::string name_;
};

// The time-out task's reference to its c_timeout, dropped when the task
// has run or was cancelled.
struct clock_cell {
  refc_obj<c_timeout> timeout;

  static void run(void* arg) {
    const refc_obj<c_timeout> timeout = static_cast<clock_cell*>(arg)->timeout;
    try {
      timeout->failed(exception("connection timeout"));
    } catch (...) {
    }
  }
  static void del(void* arg) { delete static_cast<clock_cell*>(arg); }
};

// A deadline far beyond the end of the clock stands for "never" rather than
// wrapping round into the past.
int64_t deadline_after(int64_t timeout_ms) {
  const int64_t now = relative_time();
  if (timeout_ms > std::numeric_limits<int64_t>::max() - now) return std::numeric_limits<int64_t>::max();
  return now + timeout_ms;
}

// Throws when the task cannot be scheduled.
void start_clock(const refc_obj<c_timeout>& timeout, const executor& ex, int64_t timeout_ms) {
  int64_t task_id = -1;
  schedule_task_executor(&task_id, deadline_after(timeout_ms), stt_absolute, ex,
                         runnable{&clock_cell::run, &clock_cell::del, new clock_cell{timeout}});
  timeout->clock_started(task_id);
}

class c_timeout_frontend final : public i_netmt_connect_sink_frontend {
public:
  class c_timeout_;

  c_timeout_frontend(refc_obj<c_timeout> timeout, const executor& ex, int64_t timeout_ms)
      : timeout_(std::move(timeout)), executor_(ex), timeout_ms_(timeout_ms) {}
  c_timeout_frontend(const c_timeout_frontend&) = delete;
  c_timeout_frontend& operator=(const c_timeout_frontend&) = delete;

  refc_obj<i_netmt_connect_sink> wrap(const refc_obj<i_netmt_connect_sink>& next) override;

private:
  refc_obj<c_timeout> timeout_;
  const executor executor_;
  const int64_t timeout_ms_;
};

// The first stage's connect sink: starts the held clock when the first
// stage delivers, so the clock covers only what comes after.
class c_timeout_frontend::c_timeout_ final : public i_netmt_connect_sink {
public:
  c_timeout_(const refc_obj<i_netmt_connect_sink>& next, refc_obj<c_timeout> timeout, const executor& ex,
             int64_t timeout_ms)
      : timeout_(std::move(timeout)), next_(next), executor_(ex), timeout_ms_(timeout_ms), name_(next->name()) {
    g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~c_timeout_() override { g_netmt_accept_connection_counter.fetch_sub(1); }
  c_timeout_(const c_timeout_&) = delete;
  c_timeout_& operator=(const c_timeout_&) = delete;

  const std::string& name() override { return name_; }

  void failed(const exception& reason) override {
    const refc_obj<i_netmt_connect_sink> next = std::move(next_);
    timeout_.reset();
    try {
      next->failed(reason);
    } catch (...) {
    }
  }

  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    const refc_obj<i_netmt_connect_sink> next = std::move(next_);
    const refc_obj<c_timeout> timeout = std::move(timeout_);
    try {
      if (timeout) start_clock(timeout, executor_, timeout_ms_);
    } catch (const std::exception& e) {
      // Handing the connection on without its clock could leave the final
      // sink waiting forever; the attempt fails instead.
      try {
        transport->disconnect();
      } catch (...) {
      }
      try {
        next->failed(exception(e.what()));
      } catch (...) {
      }
      return;
    }
    try {
      next->accepted(transport, sink);
    } catch (...) {
    }
  }

private:
  refc_obj<c_timeout> timeout_;
  refc_obj<i_netmt_connect_sink> next_;
  const executor executor_;
  const int64_t timeout_ms_;
  const std::string name_;
};

refc_obj<i_netmt_connect_sink> c_timeout_frontend::wrap(const refc_obj<i_netmt_connect_sink>& next) {
  return refc_obj<i_netmt_connect_sink>(new c_timeout_(next, std::move(timeout_), executor_, timeout_ms_));
}

}  // namespace

refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout(const executor& ex,
                                                            const refc_obj<i_netmt_connect_sink>& sink,
                                                            int64_t timeout_ms) {
  const refc_obj<c_timeout> timeout(new c_timeout(sink));
  start_clock(timeout, ex, timeout_ms);
  return timeout;
}

refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout_wrapped(
    refc_obj<i_netmt_connect_sink_frontend>& frontend_out, const executor& ex,
    const refc_obj<i_netmt_connect_sink>& sink, int64_t timeout_ms) {
  const refc_obj<c_timeout> timeout(new c_timeout(sink));
  frontend_out = refc_obj<i_netmt_connect_sink_frontend>(new c_timeout_frontend(timeout, ex, timeout_ms));
  return timeout;
}

}  // namespace vexa
