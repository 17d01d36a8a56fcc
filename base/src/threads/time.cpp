#include "base/threads/time.h"

#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "../host/own_services.h"
#include "base/core/exception.h"
#include "base/threads/locks.h"

namespace vexa {

int64_t (*x_relative_time)() = nullptr;
int64_t (*x_absolute_time)() = nullptr;
int64_t (*x_absolute_system_time)() = nullptr;
bool g_has_monotonic = false;

namespace {

struct timer_state {
  rec_mutex lock;
  // Read without the lock by every relative_time() in monotonic mode.
  std::atomic<bool> monotonic{false};
  std::atomic<int64_t> start_ns{0};
  int64_t ticks_per_second = 100;  // tick mode
  clock_t last_ticks = 0;
  int64_t accumulated_ms = 0;
};

// Created by init_timer and never freed: threads may read the clock until
// the very end of the process.
std::atomic<timer_state*> g_timer{nullptr};

// Start-up starts the timer before any thread asks for the time; code that
// runs earlier (static initialisers) still gets a working clock.
timer_state* timer() {
  if (!g_timer) {
    static std::once_flag once;
    std::call_once(once, [] {
      if (!g_timer) {
        init_unixtime();
        init_timer();
      }
    });
  }
  return g_timer;
}

}  // namespace

void init_unixtime() {
  tzset();
  try {
    timespec ts;
    clock_monotonic(ts);
    g_has_monotonic = true;
  } catch (const exception&) {
    // Without a monotonic clock relative time is counted in process ticks.
  }
}

void init_timer() {
  // A second start (tests only) restarts the one state in place.
  timer_state* state = g_timer.load();
  if (!state) state = new timer_state;
  rec_lock lock(state->lock);
  state->monotonic = g_has_monotonic;
  if (state->monotonic) {
    timespec ts;
    clock_monotonic(ts);
    state->start_ns = get_ns(ts);
  } else {
    const long ticks = sysconf(_SC_CLK_TCK);
    state->ticks_per_second = ticks > 0 ? ticks : 100;
    tms unused;
    state->last_ticks = times(&unused);
    state->accumulated_ms = 0;
  }
  g_timer = state;
}

int64_t relative_time() {
  // Read once and atomically: a test clock may come and go while other
  // threads read the time.
  if (int64_t (*hook)() = std::atomic_ref(x_relative_time).load(std::memory_order_acquire)) return hook();
  // A bundle's copy reads the host's clock unless it was started alone;
  // here the host's table lacked it, or nobody started the copy yet.
  if (!init::own_services()) throw exception::function("relative_time");
  timer_state* state = timer();
  if (state->monotonic) {
    timespec ts;
    clock_monotonic(ts);
    return get_ms_from_ns(get_ns(ts) - state->start_ns);
  }
  rec_lock lock(state->lock);
  tms unused;
  const clock_t now = times(&unused);
  state->accumulated_ms += int64_t(now - state->last_ticks) * 1000 / state->ticks_per_second;
  state->last_ticks = now;
  return state->accumulated_ms;
}

int64_t absolute_system_time() {
  if (x_absolute_system_time) return x_absolute_system_time();
  // Keeps the tick accumulator current when the clock counts ticks.
  if (!timer()->monotonic) relative_time();
  timespec ts;
  clock_realtime(ts);
  return get_ms_from_ns(get_ns(ts));
}

int64_t absolute_time() {
  if (x_absolute_time) return x_absolute_time();
  rec_lock lock(timer()->lock);
  return absolute_system_time();
}

int64_t absolute_time_t() { return to_time_t(absolute_time()); }
int64_t relative_time_t() { return to_time_t(relative_time()); }

void clock_monotonic(timespec& ts) {
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) throw exception::function("clock_monotonic");
}

void clock_realtime(timespec& ts) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) throw exception::function("clock_realtime");
  ts.tv_sec = tv.tv_sec;
  ts.tv_nsec = tv.tv_usec * 1000;
}

void add_ms(timespec& ts, int64_t ms) {
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec += ts.tv_nsec / 1000000000;
    ts.tv_nsec %= 1000000000;
  }
}

}  // namespace vexa
