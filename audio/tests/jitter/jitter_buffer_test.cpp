/*
 * Plays scripted sequences of puts, reads and option changes against the adaptive and the
 * order-only jitter buffers, then checks the option interface by direct calls. Packets go in by
 * timestamp and span, and a read answers ok, late, gap or wait depending on the play position, the
 * time held and whether the read is urgent. The steps of a row build on each other: each read
 * moves the play position or the target delay that the next one is judged by, so their order is
 * part of the test.
 */
#include "audio/jitter_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/jitter_steps.h"
#include "base/core/exception.h"

namespace {

// Adding 1 gives 0, so spans of 20 join up across the wrap: k_wrap - 39 is 4294967256, its packet
// ends at k_wrap - 19, and the next one ends exactly at 0.
constexpr uint32_t k_wrap = 0xffffffffu;  // timestamps just below the wrap: k_wrap - 19 and so on

using namespace jitter_steps;

// The last number of an adaptive read is the time still held less the target. With a target of 100
// and two packets of 20 held, a read that must wait reports 40 - 100 = -60; once five are held and
// one is played it reports 80 - 100 = -20. A fresh adaptive buffer has a target of 0 although its
// minimum is 240, which is why rows that set no delay_ms_min play at once and report simply the
// time held.
TEST(JitterBuffer, AdaptiveAndOrderBuffersFollowTheirTables) {
  using st = jitter_status;
  // Raises go by a quarter and drop the fraction: 100, 125, 156, and 60 to 75. The urgent read of
  // the empty buffer reports 0 - 125, so its level is taken before the target goes to 156.
  // Lowering works the other way round: 100 falls to 85 before the read reports 100 - 85 = 15,
  // then come 72 and 61, and the next step would give 51 but stops at the minimum of 60. That row
  // sets the minimum to 100 and then to 60 because the first call lifts the target and the second
  // leaves it there, with room to fall.
  const scenario cases[] = {
      {"order: 40, 0, 20 come out as 0, 20, 40",
       brenlo::jitter_order,
       {put(40, 20, "c"), put(0, 20, "a"), put(20, 20, "b"), get(st::ok, 0, 20, "a", 0), get(st::ok, 20, 20, "b", 0),
        get(st::ok, 40, 20, "c", 0)}},
      {"order, empty: urgent waits, otherwise an empty packet",
       brenlo::jitter_order,
       {urgent(wait()), get(st::ok, 0, 0, "", 0)}},
      {"order: a packet below the play position is late with its span and no data",
       brenlo::jitter_order,
       {put(0, 20, "a"), get(st::ok, 0, 20, "a"), put(0, 20, "again"), put(20, 20, "b"), get(st::late, 0, 20, ""),
        get(st::ok, 20, 20, "b")}},
      {"order: the first packet sets the play position, so a later start is no gap",
       brenlo::jitter_order,
       {put(5000, 20, "a"), put(5020, 20, "b"), urgent(get(st::ok, 5000, 20, "a")),
        urgent(get(st::ok, 5020, 20, "b"))}},
      {"order: urgent with the next packet ahead gives the gap before it",
       brenlo::jitter_order,
       {put(0, 20, "a"), put(60, 20, "d"), get(st::ok, 0, 20, "a"), urgent(get(st::gap, 20, 40, untouched)),
        get(st::ok, 60, 20, "d")}},
      {"adaptive, target 100: waits until 100 ms are held, then plays the lowest first",
       brenlo::jitter_adaptive,
       {set("delay_ms_min", 100, 100), value("delay_ms", 100), put(20, 20, "b"), put(0, 20, "a"),
        get(st::wait, 999, 999, untouched, -60), put(40, 20, "c"), put(60, 20, "d"), put(80, 20, "e"),
        get(st::ok, 0, 20, "a", -20), urgent(get(st::ok, 20, 20, "b", -40))}},
      {"adaptive: urgent with the next packet at 60 and the play position at 40 is a gap of 20",
       brenlo::jitter_adaptive,
       {put(0, 20, "a"), put(20, 20, "b"), get(st::ok, 0, 20, "a"), get(st::ok, 20, 20, "b"), put(60, 20, "d"),
        urgent(get(st::gap, 40, 20, untouched)), get(st::ok, 60, 20, "d", 0)}},
      {"adaptive: a late packet is written off and its span leaves the held time",
       brenlo::jitter_adaptive,
       {put(0, 20, "a"), put(20, 20, "b"), put(40, 20, "c"), get(st::ok, 0, 20, "a", 40), put(0, 20, "late"),
        get(st::late, 0, 20, "", -12345), get(st::ok, 20, 20, "b", 20)}},
      {"adaptive: a duplicate timestamp replaces the held packet and its span",
       brenlo::jitter_adaptive,
       {put(0, 20, "first"), put(0, 30, "second"), put(30, 20, "next"), get(st::ok, 0, 30, "second", 20),
        get(st::ok, 30, 20, "next", 0), urgent(get(st::wait, 999, 999, untouched, 0))}},
      {"adaptive: a span of 0 plays without moving the play position",
       brenlo::jitter_adaptive,
       {put(0, 0, "zero"), put(20, 20, "b"), get(st::ok, 0, 0, "zero", 20), urgent(get(st::gap, 0, 20, untouched)),
        get(st::ok, 20, 20, "b", 0)}},
      {"adaptive: timestamps go on in order across the wrap at 2^32",
       brenlo::jitter_adaptive,
       {put(0, 20, "c"), put(k_wrap - 39, 20, "a"), put(20, 20, "d"), put(k_wrap - 19, 20, "b"),
        get(st::ok, k_wrap - 39, 20, "a"), get(st::ok, k_wrap - 19, 20, "b"), put(k_wrap - 19, 20, "late"),
        get(st::late, k_wrap - 19, 20, ""), urgent(get(st::ok, 0, 20, "c")), urgent(get(st::ok, 20, 20, "d"))}},
      {"adaptive: with one packet left an urgent read raises the target, and an urgent read of the empty buffer refills and raises it again",
       brenlo::jitter_adaptive,
       {set("delay_ms_min", 100, 100), put(0, 20, "a"), put(20, 20, "b"), put(40, 20, "c"), put(60, 20, "d"),
        put(80, 20, "e"), get(st::ok, 0, 20, "a"), get(st::ok, 20, 20, "b"), urgent(get(st::ok, 40, 20, "c")),
        urgent(get(st::ok, 60, 20, "d")), urgent(get(st::ok, 80, 20, "e")), value("delay_ms", 125),
        urgent(get(st::wait, 999, 999, untouched, -125)), value("delay_ms", 156), put(100, 20, "f"),
        urgent(get(st::wait, 999, 999, untouched, -136))}},
      {"adaptive: surplus above the target lowers it by the decrease step, not below the minimum",
       brenlo::jitter_adaptive,
       {set("delay_ms_min", 100, 100), set("delay_ms_min", 60, 60), set("delay_ms_dec_to", 0, 0), value("delay_ms", 100),
        put(0, 20, "a"), put(20, 20, "b"), put(40, 20, "c"), put(60, 20, "d"), put(80, 20, "e"), put(100, 20, "f"),
        get(st::ok, 0, 20, "a", 15), value("delay_ms", 85), get(st::ok, 20, 20, "b", 8), value("delay_ms", 72),
        get(st::ok, 40, 20, "c", -1), value("delay_ms", 61), get(st::ok, 60, 20, "d", -20), value("delay_ms", 60)}},
      {"adaptive: below the target and not urgent it holds back with an empty packet at the play position",
       brenlo::jitter_adaptive,
       {set("delay_ms_min", 60, 60), put(0, 20, "a"), put(20, 20, "b"), put(40, 20, "c"), get(st::ok, 0, 20, "a", -20),
        get(st::ok, 20, 20, "b", -40), get(st::ok, 40, 0, "", -40), urgent(get(st::ok, 40, 20, "c")),
        value("delay_ms", 75)}},
      {"adaptive: delay_ms_max 100 under a minimum of 240 lowers the minimum and the target",
       brenlo::jitter_adaptive,
       {set("delay_ms_min", 240, 240), value("delay_ms", 240), set("delay_ms_max", 100, 100), value("delay_ms_min", 100),
        value("delay_ms", 100), set("delay_ms_max", 150, 150), value("delay_ms", 100)}},
      {"adaptive: delay_ms_min 100 raises the target from 0; delay_ms_underrun 300 is stored as 200",
       brenlo::jitter_adaptive,
       {value("delay_ms", 0), set("delay_ms_min", 100, 100), value("delay_ms", 100), set("delay_ms_underrun", 300, 200),
        value("delay_ms_underrun", 200), value("delay_ms_min", 200), value("delay_ms", 200), value("delay_ms_max", 2000)}},
      {"adaptive: an underrun threshold below the minimum only stores the threshold",
       brenlo::jitter_adaptive,
       {set("delay_ms_underrun", 50, 50), value("delay_ms_min", 240), value("delay_ms", 0)}},
      {"adaptive: out-of-range values are clamped and the caller reads the stored value",
       brenlo::jitter_adaptive,
       {set("delay_pct_inc", 500, 200), value("delay_pct_inc", 200), set("delay_pct_dec", 0, 1),
        set("delay_ms_dec_to", -5, 0), set("delay_ms_inc_to", 70000, 60000), set("delay_ms_min", 10, 60)}},
  };
  for (const scenario& c : cases) {
    // Names the row in a failure message, since a failed step alone would not tell which of the
    // many sequences it belongs to.
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// The names are compared as whole lists, so an option that is added, renamed or returned in
// another order fails here. The flag passed to option_names leaves out the read-only options when
// true.
TEST(JitterBuffer, OptionTablesNameTheirOptionsAndRefuseOthers) {
  auto adaptive = brenlo::create_jitter_buffer(brenlo::jitter_adaptive);
  std::vector<std::string> names;
  adaptive->option_names(names, false);
  EXPECT_EQ(names, (std::vector<std::string>{"delay_ms", "delay_ms_dec_to", "delay_ms_inc_to", "delay_ms_max",
                                             "delay_ms_min", "delay_ms_underrun", "delay_pct_dec", "delay_pct_inc"}));
  std::vector<std::string> settable;
  adaptive->option_names(settable, true);
  // Skipping the first name works only because delay_ms, the one read-only option, also sorts
  // first. An option sorting before it, or a second read-only one, needs a different expectation.
  EXPECT_EQ(settable, std::vector<std::string>(names.begin() + 1, names.end()));
  EXPECT_EQ(adaptive->option_description("delay_ms_underrun"), "Buffer underrun threshold");
  // The bounds belong to the option, not to its current value. The table above meets the other end
  // of this range, where 500 is stored as 200.
  EXPECT_EQ(adaptive->option_min("delay_pct_inc"), 100);
  EXPECT_EQ(adaptive->option_max("delay_ms_dec_to"), 60000);
  EXPECT_FALSE(adaptive->option_settable("delay_ms"));
  EXPECT_TRUE(adaptive->option_settable("delay_ms_min"));

  auto order = brenlo::create_jitter_buffer(7);  // any other kind orders only
  std::vector<std::string> none;
  order->option_names(none, false);
  EXPECT_TRUE(none.empty());

  struct Case {
    const char* name;
    // Two rows share the same adaptive buffer, so a refused call that changed it would show up in
    // later checks, down to the last line of this test.
    vexa::refc_obj<brenlo::i_audio_jitter_buffer> buffer;
    const char* option;
  };
  const Case refused[] = {
      {"read-only", adaptive, "delay_ms"},
      {"unknown", adaptive, "margin"},
      {"order buffer has none", order, "delay_ms"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A successful set_option writes the stored value back through this variable, so it has to be
    // a named one, and it is fresh for each row.
    int32_t v = 100;
    // A plain try block is used because the text of the exception matters as well as its type:
    // read-only, unknown and absent options all give the same one.
    try {
      c.buffer->set_option(c.option, v);
      // Reached only if the call returns normally. The failure is recorded without leaving the
      // loop, so the remaining rows still run.
      ADD_FAILURE() << "no exception";
    } catch (const vexa::exception& e) {
      EXPECT_STREQ(e.what(), "invalid_option");
    }
    // A refusal leaves the caller's value alone, neither clamped nor replaced by the current
    // setting.
    EXPECT_EQ(v, 100);
  }
  EXPECT_THROW(adaptive->option_value("margin"), vexa::exception);
  EXPECT_THROW(adaptive->option_description("margin"), vexa::exception);
  // The refused write of 100 to delay_ms has not reached the buffer: the target is still the 0 it
  // started with.
  EXPECT_EQ(adaptive->option_value("delay_ms"), 0u);
}

}  // namespace
