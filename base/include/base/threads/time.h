#pragma once

#include <ctime>
#include <cstdint>

namespace vexa {

// All times are signed 64-bit milliseconds. Relative time counts from the
// start of the timer module and is the base of every time-out, deadline and
// timed task; absolute time is the wall clock since the Unix epoch.

// Hooks of a plug-in's build (or of a test's manual clock); null otherwise.
// A service whose hook is set forwards to it and does nothing else.
extern int64_t (*x_relative_time)();
extern int64_t (*x_absolute_time)();
extern int64_t (*x_absolute_system_time)();

// Whether the system's monotonic clock works; set by init_unixtime.
extern bool g_has_monotonic;

void init_unixtime();
void init_timer();

int64_t relative_time();
int64_t absolute_system_time();
int64_t absolute_time();
int64_t absolute_time_t();
int64_t relative_time_t();

// ms / 1000, truncated toward zero.
constexpr int64_t to_time_t(int64_t ms) { return ms / 1000; }
constexpr int64_t to_timer_t(int64_t seconds) { return seconds * 1000; }

// Throw vexa::exception::function("clock_monotonic" / "clock_realtime").
void clock_monotonic(timespec& ts);
void clock_realtime(timespec& ts);

constexpr int64_t get_ns(const timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }
constexpr int64_t get_ms_from_ns(int64_t ns) { return ns / 1000000; }
// Adds ms (>= 0) to ts, keeping 0 <= tv_nsec < 1e9.
void add_ms(timespec& ts, int64_t ms);

}  // namespace vexa
