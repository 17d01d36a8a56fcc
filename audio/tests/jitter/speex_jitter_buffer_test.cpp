/*
 * Runs the same kind of scripted steps through the buffer backed by libspeexdsp, and checks its
 * own set of options. Packets are put and read back by timestamp, while losses and late arrivals
 * show up as gap and late results without data. Because the library adapts its delay to what
 * arrives, a step can change the outcome of reads well after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/jitter_steps.h"
#include "audio/jitter_buffer.h"
#include "base/core/exception.h"

namespace {

using namespace jitter_steps;

// The cases run through the real libspeexdsp: which packet it deems due
// is its own, the bookkeeping around it is ours.
TEST(SpeexJitterBuffer, FollowsItsTable) {
  using st = jitter_status;
  // Late and gap results are expected with timestamp 0 here, even when play has reached 10020,
  // unlike the adaptive buffer, which gives the position. The packet at 9960 ends at 9980, 40
  // before that position, hence the late result. Option steps give the value sent and the value
  // stored: margin 900 becomes 500, delay_size 10 becomes 20 and max_late_rate 0 becomes 1.
  const scenario cases[] = {
      {"three packets kept: each comes out in timestamp order",
       brenlo::jitter_speex,
       {put(40, 20, "c"), put(0, 20, "a"), put(20, 20, "b"), get(st::ok, 0, 20, "a", 0), get(st::ok, 20, 20, "b", 0),
        get(st::ok, 40, 20, "c", 0)}},
      {"a packet put far behind the play position is dropped by speex: one late of 20, then the rest",
       brenlo::jitter_speex,
       {put(10000, 20, "a"), put(10020, 20, "b"), put(10040, 20, "c"), get(st::ok, 10000, 20, "a"),
        put(9960, 20, "far behind"), get(st::late, 0, 20, ""), get(st::ok, 10020, 20, "b"),
        // The late arrival makes speex grow its delay by an insertion.
        get(st::gap, 0, 220, ""), get(st::ok, 10040, 20, "c"), wait()}},
      {"a missing packet between held ones is a gap of 20 with no data",
       brenlo::jitter_speex,
       {put(0, 20, "a"), put(40, 20, "c"), get(st::ok, 0, 20, "a"), get(st::gap, 0, 20, ""), get(st::ok, 40, 20, "c")}},
      {"empty: wait, urgent or not",
       brenlo::jitter_speex,
       {wait(), urgent(wait())}},
      {"a packet without data comes out without data",
       brenlo::jitter_speex,
       {put(0, 20, ""), get(st::ok, 0, 20, "")}},
      {"options start as set at creation and are clamped",
       brenlo::jitter_speex,
       {value("margin", 160), value("max_late_rate", 3), set("margin", 900, 500), value("margin", 500),
        set("delay_size", 10, 20), value("delay_size", 20), set("concealment_size", 80, 80),
        value("concealment_size", 80), set("max_late_rate", 0, 1)}},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// The list holds settable names only, and it shares none with the adaptive buffer, so code that
// sets options has to know which kind it holds.
TEST(SpeexJitterBuffer, NamesItsOptions) {
  auto buffer = brenlo::create_jitter_buffer(brenlo::jitter_speex);
  std::vector<std::string> names;
  buffer->option_names(names, true);
  EXPECT_EQ(names, (std::vector<std::string>{"concealment_size", "delay_size", "margin", "max_late_rate"}));
  EXPECT_EQ(buffer->option_description("margin"), "Buffer low margin");
  EXPECT_EQ(buffer->option_max("delay_size"), 200);
  int32_t v = 1;
  // delay_ms exists only on the adaptive buffer, where it is read-only; here it is unknown, and
  // both cases end in the same exception type.
  EXPECT_THROW(buffer->set_option("delay_ms", v), vexa::exception);
}

}  // namespace
