#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform_testing/recording_stub.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace jobs_testing {

// A run of a stub that stays until it is killed: once the stub has recorded
// its call-th call (counted from 1), the clock moves past limit_ms.
struct staying_run {
  const platform_testing::recording_stub* stub;
  size_t call;
  int64_t limit_ms;
};

struct clocked_outcome {
  // The description of the vexa::exception the call threw, or "no exception".
  std::string thrown;
  // The length of each pause the call made, in order.
  std::vector<int64_t> pauses;
};

// The lengths of the pauses logged so far, in order: every line
// "<component>: pause N ms", whichever component paused.
inline std::vector<int64_t> pauses_logged(const vexa_testing::log_catcher& log) {
  static const std::string marker = ": pause ";
  static const std::string unit = " ms";
  std::vector<int64_t> pauses;
  for (const std::string& line : log.snapshot()) {
    const size_t at = line.find(marker);
    if (at == std::string::npos || line.size() < at + marker.size() + unit.size() ||
        line.compare(line.size() - unit.size(), unit.size(), unit) != 0) {
      continue;
    }
    const std::string number = line.substr(at + marker.size(), line.size() - unit.size() - at - marker.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    pauses.push_back(std::stoll(number));
  }
  return pauses;
}

// Runs call on a thread of its own while the clock stands still, except
// that this thread moves it past each pause the call logs and past the
// limit of each staying run, in the order they come: time passes only where
// the call waits for it, so nothing depends on how fast the machine is.
inline clocked_outcome run_clocked(vexa_testing::manual_clock& clock, const vexa_testing::log_catcher& log,
                                   const std::function<void()>& call, const std::vector<staying_run>& stays = {}) {
  clocked_outcome outcome;
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    outcome.thrown = vexa_testing::thrown_text_or_none(call);
    ended = true;
  });
  size_t next_stay = 0;
  const auto stay_recorded = [&] {
    return next_stay < stays.size() && stays[next_stay].stub->calls().size() >= stays[next_stay].call;
  };
  for (;;) {
    std::vector<int64_t> logged;
    const bool moved = vexa_testing::eventually([&] {
      if (ended) return true;
      logged = pauses_logged(log);
      return logged.size() > outcome.pauses.size() || stay_recorded();
    });
    if (ended) break;
    if (!moved) {
      ADD_FAILURE() << "the call neither ended nor waited for the clock";
      break;
    }
    if (logged.size() > outcome.pauses.size()) {
      const int64_t ms = logged[outcome.pauses.size()];
      outcome.pauses.push_back(ms);
      clock.advance(ms);
    } else {
      clock.advance(stays[next_stay++].limit_ms + 1);
    }
  }
  if (!ended) {
    // Past every limit, so that the call ends and the thread can be joined.
    clock.advance(int64_t{1} << 40);
  }
  worker.join();
  return outcome;
}

// The argument lists of the stub's calls, waiting first until count calls
// are recorded (detached runs record theirs after the call returned).
inline std::vector<std::vector<std::string>> recorded_args(const platform_testing::recording_stub& stub,
                                                           size_t count) {
  EXPECT_TRUE(stub.wait_for_calls(count));
  std::vector<std::vector<std::string>> args;
  for (const platform_testing::stub_call& call : stub.calls()) args.push_back(call.args());
  return args;
}

}  // namespace jobs_testing
