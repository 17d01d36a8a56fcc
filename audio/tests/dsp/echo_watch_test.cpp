#include "../../src/dsp/echo_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using brenlo::echo_watch;

// One frame of both ends, in the order the graph gives them.
void frame(echo_watch& watch, bool far, bool near) {
  watch.far_frame(far);
  watch.near_frame(near);
}

// Ten silent far-end frames and then one active: an onset.
void onset(echo_watch& watch) {
  for (int i = 0; i < 10; ++i) frame(watch, false, false);
  frame(watch, true, true);
}

void onset_records_a_window() {
  echo_watch watch;
  // Activity without the silence before it is no onset.
  frame(watch, true, true);
  for (int i = 0; i < 9; ++i) frame(watch, false, false);
  frame(watch, true, true);
  EXPECT_EQ(watch.far_entries(), 0u);
  EXPECT_EQ(watch.near_entries(), 0u);

  onset(watch);
  EXPECT_EQ(watch.far_entries(), 1u);
  EXPECT_EQ(watch.near_entries(), 1u);
  for (int i = 0; i < 10; ++i) frame(watch, false, true);
  EXPECT_EQ(watch.far_entries(), 11u);
  EXPECT_EQ(watch.near_entries(), 11u);
  // The window is closed: nothing more is recorded.
  for (int i = 0; i < 5; ++i) frame(watch, false, true);
  EXPECT_EQ(watch.far_entries(), 11u);
  EXPECT_EQ(watch.near_entries(), 11u);
}

void test_is_due() {
  struct Case {
    const char* name;
    int onsets;            // whole windows of 11 entries
    int open_frames;       // then frames of continuous far activity
    bool due;
  };
  // Continuous far activity after an onset adds an entry to both records
  // every frame and keeps the window open.
  const Case cases[] = {
      {"22 entries, no window", 2, 0, false},
      {"33 entries, no window", 3, 0, true},
      {"33 entries and a window open", 3, 1, false},
      {"499 entries, window open", 3, 466, false},
      {"500 entries, window open", 3, 467, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echo_watch watch;
    for (int i = 0; i < c.onsets; ++i) {
      onset(watch);
      for (int k = 0; k < 10; ++k) frame(watch, false, false);
    }
    if (c.open_frames > 0) {
      onset(watch);
      for (int k = 1; k < c.open_frames; ++k) frame(watch, true, true);
    }
    EXPECT_EQ(watch.test_due(), c.due) << watch.near_entries() << " entries";
  }
}

void test_clears_the_records() {
  echo_watch watch;
  for (int i = 0; i < 3; ++i) {
    onset(watch);
    for (int k = 0; k < 10; ++k) frame(watch, false, false);
  }
  ASSERT_TRUE(watch.test_due());
  std::vector<float> lags;
  watch.run_test(lags);
  EXPECT_EQ(lags.size(), 15u);
  EXPECT_EQ(watch.far_entries(), 0u);
  EXPECT_EQ(watch.near_entries(), 0u);
  // The silence before the test no longer counts: no onset.
  frame(watch, true, true);
  EXPECT_EQ(watch.far_entries(), 0u);
}

void answering_near_end_votes_for_echo() {
  struct Case {
    const char* name;
    int lag;  // frames from the far end's activity to the near end's; -1: never
    bool echo;
  };
  const Case cases[] = {{"same frame", 0, true}, {"one frame late", 1, true}, {"three frames late", 3, true},
                        {"near end silent", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echo_watch watch;
    std::vector<bool> far_history;
    float score = 0;
    int tests = 0;
    for (int i = 0; i < 600; ++i) {
      // Five frames of far-end talk every 21 frames.
      const bool far = i % 21 >= 15;
      far_history.push_back(far);
      const bool near = c.lag >= 0 && i >= c.lag && far_history[static_cast<size_t>(i - c.lag)];
      frame(watch, far, near);
      if (watch.test_due()) {
        std::vector<float> lags;
        score = watch.run_test(lags);
        ++tests;
      }
    }
    EXPECT_GE(tests, 5);
    EXPECT_EQ(score > 0.7f, c.echo) << score;
  }
}

void short_far_record() {
  for (const bool near_active : {false, true}) {
    SCOPED_TRACE(near_active ? "near end active" : "near end silent");
    echo_watch watch;
    onset(watch);
    // A test inside the window clears the silence count, so the far end's
    // continuing talk adds no far entries while the window keeps the near
    // record growing.
    std::vector<float> lags;
    watch.run_test(lags);
    while (!watch.test_due()) frame(watch, true, near_active);
    ASSERT_EQ(watch.far_entries(), 0u);
    const float m = static_cast<float>(watch.near_entries()) - 15;
    watch.run_test(lags);
    ASSERT_EQ(lags.size(), 15u);
    // Every pair of the first lag compares the near entry with 0: the lag's
    // sum starts at -1 and moves by one per pair.
    const float expected = near_active ? (-1 - m) / (m + 1) : (-1 + m) / (m + 1);
    EXPECT_FLOAT_EQ(lags[0], expected);
  }
}

// Every edge case of the echo test, one row each.
TEST(EchoWatch, EdgeCases) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"an onset after ten silent frames records a window of ten frames", onset_records_a_window},
      {"the test runs with 30 to 499 entries only when no window is open, with 500 regardless", test_is_due},
      {"the test clears both records and the silence count", test_clears_the_records},
      {"a near end that answers every onset votes for echo, a silent one does not", answering_near_end_votes_for_echo},
      {"a far record shorter than the near one counts the missing entries as no onset", short_far_record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace
