#include "audio/speech_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/core/exception.h"

namespace {

using brenlo::running_mean;
using brenlo::speech_detector;

TEST(RunningMean, MeanOfWhatIsThereUntilFullThenOfTheWindow) {
  running_mean mean(50);
  EXPECT_FLOAT_EQ(mean.push(10), 10);
  EXPECT_FLOAT_EQ(mean.push(20), 15);
  for (int i = 2; i < 50; ++i) mean.push(20);
  EXPECT_TRUE(mean.full());
  EXPECT_FLOAT_EQ(mean.mean(), (10 + 49 * 20) / 50.0f);
  // The 10 is overwritten first.
  EXPECT_FLOAT_EQ(mean.push(20), 20);
  EXPECT_FLOAT_EQ(mean.get_val(0), 20);
  mean.clear();
  EXPECT_FALSE(mean.full());
  EXPECT_FLOAT_EQ(mean.push(4), 4);
}

TEST(RunningMean, ReadingOutsideTheWindowThrows) {
  running_mean mean(50);
  for (int index : {-1, 50, 1000}) {
    SCOPED_TRACE(index);
    try {
      mean.get_val(index);
      ADD_FAILURE() << "no exception";
    } catch (const vexa::exception& e) {
      EXPECT_NE(std::string(e.what()).find("get_val"), std::string::npos) << e.what();
    }
  }
  EXPECT_FLOAT_EQ(mean.get_val(49), 0);
}

// Feeds frames of one loudness and gives the results.
std::vector<speech_detector::result> feed(speech_detector& detector, float loudness, int frames) {
  std::vector<speech_detector::result> results;
  for (int i = 0; i < frames; ++i) results.push_back(detector.process(loudness));
  return results;
}

void silence_is_speech_only_for_the_hangover() {
  speech_detector detector;
  const auto results = feed(detector, 300, 40);
  // The first frame sets the floor to itself, so it is not above the gate.
  EXPECT_FLOAT_EQ(detector.noise_floor(), 300);
  EXPECT_FLOAT_EQ(detector.snr(), 0);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(results[i].speech, i < 25);
    EXPECT_FALSE(results[i].activity);
    EXPECT_FALSE(results[i].unstable);
  }
}

void fixed_floor_gate() {
  struct Case {
    float loudness;
    bool above;
  };
  const Case cases[] = {{4000.0f, false}, {4001.0f, true}, {100.0f, false}, {32768.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loudness);
    speech_detector detector;
    detector.set_fixed_floor(1000.0f);
    detector.set_hangover(0);
    const auto r = detector.process(c.loudness);
    // One frame above the gate clears the threshold of 20 (the ratio of
    // 4001 to 1000 is 27.7) but is no speech yet.
    EXPECT_EQ(r.activity, c.above);
    EXPECT_FALSE(r.speech);
    EXPECT_FLOAT_EQ(detector.noise_floor(), 1000.0f);
    if (c.above)
      EXPECT_NEAR(detector.snr(), 20 * std::log(c.loudness / 1000.0f), 1e-3);
    else
      EXPECT_FLOAT_EQ(detector.snr(), 0);
  }
}

void speech_from_the_third_frame() {
  speech_detector detector;
  detector.set_fixed_floor(1000.0f);
  detector.set_hangover(0);
  const float loudness = 100000.0f;  // 92.1 above the floor
  for (int frame = 1; frame <= 60; ++frame) {
    SCOPED_TRACE(frame);
    const auto r = detector.process(loudness);
    EXPECT_TRUE(r.activity);
    EXPECT_EQ(r.speech, frame >= 3);
    // The three onset ratios and one per speech frame fill the 50 ratios
    // at frame 49, when the threshold first follows them: to the middle of
    // the extremes, capped at 60, and 12 below the mean ratio at most.
    if (frame < 49)
      EXPECT_FLOAT_EQ(detector.threshold(), 20.0f);
    else
      EXPECT_FLOAT_EQ(detector.threshold(), 60.0f);
  }
  EXPECT_FLOAT_EQ(detector.level(), loudness);
}

void clipping_makes_frames_unstable() {
  speech_detector detector;
  detector.set_fixed_floor(1000.0f);
  detector.set_hangover(0);
  const auto loud = feed(detector, 30000.0f, 80);
  for (int i = 0; i < 80; ++i) {
    SCOPED_TRACE(i + 1);
    // The 61st frame louder than 28000 starts the lowerings.
    EXPECT_EQ(loud[i].unstable, i + 1 >= 61 && i + 1 <= 65);
    EXPECT_TRUE(loud[i].speech || i < 2);
  }
  EXPECT_TRUE(detector.clipping());
  // A silent frame outside the hangover resets the count of lowerings; the
  // history still holds the loud frames, so the next onset is unstable again
  // from its third frame, for five frames.
  feed(detector, 1000.0f, 1);
  const auto again = feed(detector, 30000.0f, 10);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(again[i].unstable, i + 1 >= 3 && i + 1 <= 7);
  }
}

void threshold_never_below_twenty() {
  struct Case {
    const char* name;
    float fixed_floor;
    std::vector<float> pattern;
  };
  const Case cases[] = {
      {"steady loud", 1000.0f, {30000.0f}},
      {"speech and pauses", 0.0f, {200.0f, 200.0f, 9000.0f, 12000.0f, 15000.0f, 8000.0f, 300.0f}},
      {"wide spread", 1000.0f, {4500.0f, 32000.0f, 6000.0f, 29000.0f, 5000.0f}},
      {"barely above the gate", 500.0f, {2100.0f, 2001.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speech_detector detector;
    detector.set_fixed_floor(c.fixed_floor);
    for (int i = 0; i < 2000; ++i) {
      detector.process(c.pattern[static_cast<size_t>(i) % c.pattern.size()]);
      ASSERT_GE(detector.threshold(), 20.0f) << "frame " << i + 1;
    }
  }
}

void floor_is_the_quietest_of_250_frames() {
  speech_detector detector;
  detector.process(100.0f);
  feed(detector, 500.0f, 248);
  EXPECT_FLOAT_EQ(detector.noise_floor(), 100.0f);
  detector.process(500.0f);  // the 250th frame: 100 is still in the history
  EXPECT_FLOAT_EQ(detector.noise_floor(), 100.0f);
  detector.process(500.0f);  // 100 drops out
  EXPECT_FLOAT_EQ(detector.noise_floor(), 500.0f);
  // Reset forgets the history.
  detector.reset();
  detector.process(800.0f);
  EXPECT_FLOAT_EQ(detector.noise_floor(), 800.0f);
  EXPECT_FLOAT_EQ(detector.threshold(), 20.0f);
}

// Every edge case of the detector, one row each.
TEST(SpeechDetector, EdgeCases) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"a fresh detector fed silence: speech for the 25 hangover frames only, no activity", silence_is_speech_only_for_the_hangover},
      {"a fixed floor of 1000: 4000 is at the gate, 4001 above it", fixed_floor_gate},
      {"speech from the third frame above the threshold, the onset frames joining the ratios", speech_from_the_third_frame},
      {"61 of 250 frames over 28000 make five speech frames unstable, until silence resets the count", clipping_makes_frames_unstable},
      {"the threshold never drops below 20", threshold_never_below_twenty},
      {"the floor is the quietest of the last 250 frames", floor_is_the_quietest_of_250_frames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace
