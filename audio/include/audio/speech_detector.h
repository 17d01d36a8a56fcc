#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace brenlo {

// Mean of the last N values pushed, kept as a running sum.
class running_mean {
public:
  explicit running_mean(int window);

  // Stores value (over the oldest once the window is full) and returns the
  // new mean: of all N values when full, of those pushed so far before.
  float push(float value);
  void clear();

  bool full() const { return full_; }
  float mean() const { return mean_; }
  // The value stored at position index of the ring; throws
  // vexa::exception::function("get_val") outside 0 .. N-1.
  float get_val(int index) const;

private:
  std::vector<float> values_;
  int position_ = 0;
  float sum_ = 0;
  float mean_ = 0;
  bool full_ = false;
};

// Decides frame by frame whether a signal carries speech, from one loudness
// value per frame. The floor is the quietest of the last 250 frames (or a
// fixed value); a frame well above it counts as speech once three frames in
// a row clear the threshold, which follows the spread of recent
// signal-to-noise ratios. A speech decision is held for a number of
// hangover frames.
//
// Each voice preprocessor owns one (created and destroyed with it) and feeds
// it from its run; the DSP graph reads the measurements below after each
// frame. Not thread-safe: it lives on its preprocessor's thread.
class speech_detector {
public:
  struct result {
    // Speech, including the hangover after it.
    bool speech = false;
    // The ratios spread too widely (or the input clips too often) for the
    // gain control to trust this frame.
    bool unstable = false;
    // The frame itself is speech or clears the threshold.
    bool activity = false;
  };

  // Adaptive floor, hangover of 25 frames.
  speech_detector();

  // Forgets everything measured; keeps the hangover and the fixed floor.
  void reset();
  void set_hangover(uint32_t frames) { hangover_frames_ = frames; }
  // 0 goes back to the adaptive floor.
  void set_fixed_floor(float floor);

  result process(float loudness);

  float level() const { return level_; }
  float noise_floor() const { return noise_floor_; }
  // 20 × ln(level / floor); 0 for a frame at or below the gate.
  float snr() const { return snr_; }
  float threshold() const { return threshold_; }
  // More than 60 of the last 250 frames were louder than 28000.
  bool clipping() const { return loud_count_ > 60; }

private:
  double snr_spread() const;

  float noise_floor_ = 0;
  float level_ = 0;
  float snr_ = 0;
  float min_level_ = 0;
  float threshold_ = 0;
  float max_snr_ = 0;
  float min_snr_ = 0;
  uint32_t onset_count_ = 0;
  int32_t hangover_count_ = 0;
  bool speech_ = false;
  bool unstable_ = false;
  int32_t lowering_count_ = 0;
  uint32_t loud_count_ = 0;
  std::deque<float> history_;
  std::vector<float> onset_levels_;
  running_mean level_mean_;
  running_mean snr_mean_;
  uint32_t hangover_frames_ = 25;
  float fixed_floor_ = 0;
};

}  // namespace brenlo
