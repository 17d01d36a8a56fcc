/*
 * Plays short scripts of traffic and waiting against a rate meter and checks its numbers by
 * hand-worked arithmetic. Time comes from a manual clock that moves only on a wait step, so the
 * results are exact. The tests cover three views of the same traffic: the recent rate from
 * samples, the rate over rounds that the peer has answered, and the delay that keeps sending under
 * a limit. In each case the clock is made before the meter.
 */
#include "filexfer/speed_meter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/manual_clock.h"

namespace {

using ft_impl::rate_meter;

// One step of a meter's life on the test clock.
struct step {
  // A sent_asking step sends bytes and opens a round, which an answer step later closes; a plain
  // sent step opens none.
  enum kind_t { sent, sent_asking, received, answer, idle, wait, trim } kind;
  // Bytes for the sending and receiving steps, milliseconds for idle and wait. Answer and trim do
  // not read it.
  int64_t value = 0;
};

// The steps run strictly in order, and those between two waits happen in the same millisecond.
void play(rate_meter& meter, vexa_testing::manual_clock& clock, const std::vector<step>& steps) {
  for (const step& s : steps) {
    switch (s.kind) {
      case step::sent: meter.add_sent(s.value, false); break;
      case step::sent_asking: meter.add_sent(s.value, true); break;
      case step::received: meter.add_received(s.value); break;
      case step::answer: meter.close_window(); break;
      case step::idle: meter.add_idle(s.value); break;
      case step::wait: clock.advance(s.value); break;
      case step::trim: meter.drop_old(); break;
    }
  }
}

TEST(rate_meter, samples_give_the_recent_rate_and_age_out_after_30_seconds) {
  struct Case {
    const char* name;
    std::vector<step> steps;
    int64_t rate;
    size_t samples;
    int64_t dropped;
  };
  // Rate is the bytes of the kept samples over the time since the oldest: (1000 + 500) / 10 = 150.
  // In the ageing case the first sample is 30001 ms old when the third arrives, so it goes. In the
  // trimming case the clock ends at 22000 ms; the samples from 18000 and 22000 stay, giving 8000 /
  // 4000 = 2.
  const Case cases[] = {
      {"no sample", {}, 0, 0, 0},
      {"one sample in the same millisecond", {{step::received, 5000}}, 0, 1, 0},
      {"bytes over the time since the oldest", {{step::received, 1000}, {step::wait, 10}, {step::received, 500}}, 150,
       2, 0},
      {"integer division", {{step::sent, 10}, {step::wait, 3}}, 3, 1, 0},
      {"two old samples stay when they are the only ones",
       {{step::received, 300}, {step::wait, 40000}, {step::received, 300}, {step::wait, 40000}}, 0, 2, 0},
      {"the oldest ages out at 30001 ms",
       {{step::received, 100}, {step::wait, 1}, {step::received, 200}, {step::wait, 30000}, {step::received, 300}},
       0, 2, 100},
      {"at 30000 ms it stays",
       {{step::received, 100}, {step::wait, 1}, {step::received, 200}, {step::wait, 29999}, {step::received, 300}},
       0, 3, 0},
      {"trimming keeps about the last 5 s",
       {{step::received, 1},
        {step::wait, 10000},
        {step::received, 1},
        {step::wait, 6000},
        {step::received, 1},
        {step::wait, 2000},
        {step::received, 4000},
        {step::wait, 4000},
        {step::received, 4000},
        {step::trim}},
       2, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::manual_clock clock;
    rate_meter meter;
    play(meter, clock, c.steps);
    EXPECT_EQ(meter.rate(), c.rate);
    EXPECT_EQ(meter.sample_count(), c.samples);
    // Counts dropped bytes, not samples: the ageing case loses one sample of 100 bytes and expects
    // 100. In the trimming case three samples of 1 byte go, so both counts would be 3.
    EXPECT_EQ(meter.dropped_total(), c.dropped);
  }
}

TEST(rate_meter, answered_rounds_give_the_round_rate_without_their_paused_time) {
  struct Case {
    const char* name;
    std::vector<step> steps;
    int64_t round_rate;
    size_t rounds;
  };
  // The rate is the bytes of all answered rounds over their summed time less pauses: 1000 / (100 -
  // 50) = 20, and (1000 + 4000) / (100 + 150) = 20. With two rounds open, the first gets the 2000
  // extra bytes and lasts 100 ms, while the second lasts 50 - 30 = 20 ms, so 4000 / 120 gives 33.
  const Case cases[] = {
      {"bytes without a round change only the samples", {{step::sent, 5000}, {step::wait, 10}}, 0, 0},
      {"one round", {{step::sent_asking, 1000}, {step::wait, 100}, {step::answer}}, 10, 1},
      {"later bytes join the open round",
       {{step::sent_asking, 1000}, {step::sent, 1000}, {step::wait, 100}, {step::answer}}, 20, 1},
      {"paused time is left out",
       {{step::sent_asking, 1000}, {step::wait, 100}, {step::idle, 50}, {step::answer}}, 20, 1},
      {"the rate sums every answered round",
       {{step::sent_asking, 1000}, {step::wait, 100}, {step::answer}, {step::sent_asking, 4000}, {step::wait, 150},
        {step::answer}},
       20, 2},
      {"an answer for a round that took no time reads 0", {{step::sent_asking, 1000}, {step::answer}}, 0, 1},
      {"an answer without a round changes nothing", {{step::wait, 10}, {step::answer}}, 0, 0},
      {"rounds older than a minute go once more than three remain",
       {{step::sent_asking, 100}, {step::wait, 10}, {step::answer},
        {step::sent_asking, 100}, {step::wait, 10}, {step::answer},
        {step::wait, 61000},
        {step::sent_asking, 100}, {step::wait, 10}, {step::answer},
        {step::sent_asking, 100}, {step::wait, 10}, {step::answer},
        {step::sent_asking, 100}, {step::wait, 10}, {step::answer}},
       10, 3},
      {"bytes join the oldest open round, paused time the newest",
       {{step::sent_asking, 1000}, {step::wait, 50}, {step::sent_asking, 1000}, {step::sent, 2000},
        {step::wait, 50}, {step::idle, 30}, {step::answer}, {step::answer}},
       (3000 + 1000) / (100 + 50 - 30), 2},
      {"an answer with every round answered takes them all again",
       {{step::sent_asking, 1000}, {step::wait, 100}, {step::answer}, {step::wait, 100}, {step::answer}}, 10, 1},
      {"old unanswered rounds go with the answered ones",
       {{step::sent_asking, 100}, {step::sent_asking, 100}, {step::sent_asking, 100}, {step::sent_asking, 100},
        {step::sent_asking, 620000}, {step::sent_asking, 100}, {step::sent_asking, 100},
        {step::wait, 61000}, {step::answer}, {step::answer}, {step::answer},
        {step::wait, 1000}, {step::answer}},
       620000 / 62000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::manual_clock clock;
    rate_meter meter;
    play(meter, clock, c.steps);
    EXPECT_EQ(meter.round_rate(), c.round_rate);
    // Throughput is the round rate as a double, already cut to a whole number: 33, not 33.3.
    EXPECT_EQ(meter.throughput(), static_cast<double>(c.round_rate));
    EXPECT_EQ(meter.round_count(), c.rounds);
  }
}

TEST(rate_meter, throttle_delay_weighs_the_7_5_and_2_second_windows) {
  struct Case {
    const char* name;
    std::vector<step> steps;
    int64_t limit_kib;
    int64_t delay;
  };
  // 10240 bytes, 3 s later 10240 more, then 1 s: 5 KiB/s over 7 and 5 s, 10
  // KiB/s over the last 2 s.
  const std::vector<step> two_bursts{
      {step::sent, 10240}, {step::wait, 3000}, {step::sent, 10240}, {step::wait, 1000}};
  // A window's delay is 1024 * (rate - limit) / limit, or 0 within the limit, and the 5 s window
  // counts twice. For two_bursts at limit 4 that is 256, 256 and 1536, so 2304 / 4 = 576. At limit
  // 6 only the last window is over: 1024 * 4 / 6 = 682, and 682 / 4 = 170.
  const Case cases[] = {
      {"no limit", {{step::sent, 1 << 20}, {step::wait, 1}}, 0, 0},
      {"within the limit", {{step::sent, 10240}, {step::wait, 1000}}, 10, 0},
      {"20 KiB/s against 10 in every window", {{step::sent, 20480}, {step::wait, 1000}}, 10, 1024},
      {"over the limit in every window", two_bursts, 4, (256 + 2 * 256 + 1536) / 4},
      {"over it only in the last 2 s", two_bursts, 6, 682 / 4},
      {"nothing in the last 2 s keeps the 5 s window's delay",
       {{step::sent, 10240}, {step::wait, 2500}}, 2, (1024 + 2 * 1024 + 1024) / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::manual_clock clock;
    rate_meter meter;
    play(meter, clock, c.steps);
    EXPECT_EQ(meter.throttle_delay(c.limit_kib), c.delay);
  }
}

// The run asks in bytes per millisecond, about KiB per second.
TEST(rate_meter, delay_for_a_rate_in_bytes_per_millisecond) {
  vexa_testing::manual_clock clock;
  rate_meter meter;
  meter.add_sent(20480, false);
  clock.advance(1000);
  EXPECT_EQ(meter.delay_ms(0), 0);
  // 10.24 bytes per millisecond are 10240 bytes per second, exactly 10 KiB/s, so both calls must
  // agree.
  EXPECT_EQ(meter.delay_ms(10.24), meter.throttle_delay(10));
  // 0.5 is about 0.49 KiB/s. Cut to a whole number it would be 0, which means no limit.
  EXPECT_GT(meter.delay_ms(0.5), 0) << "a limit below 1 KiB/s still throttles";
  EXPECT_EQ(meter.delay_ms(1000), 0);
}

}  // namespace
