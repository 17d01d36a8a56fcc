/*
 * Classifies frames as speech by how far their loudness rises over a noise floor, which is the
 * lowest loudness in the recent history unless a fixed floor is set. Each call of process() builds
 * on the frames before it: a frame past the gate gets a ratio to the floor, the third one over the
 * threshold in an onset makes speech, and once the window of ratios is full they move the
 * threshold itself. A hangover then carries speech through short pauses. The C functions at the
 * end drive the same class through an opaque handle.
 */
#include "audio/speech_detector.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/core/exception.h"
#include "speexdsp_ext.h"

namespace brenlo {

namespace {
// Frames the floor is the minimum of, about 5 s at 20 ms.
constexpr size_t k_history_frames = 250;
// Loudness of a frame near full scale: many of them mean clipping input.
constexpr float k_loud = 28000.0f;
constexpr uint32_t k_loud_frames_unstable = 61;
// A frame counts only this far above the floor.
constexpr float k_gate_factor = 4.0f;
constexpr float k_start_threshold = 20.0f;
constexpr float k_lowest_threshold = 20.0f;
constexpr float k_start_max_snr = 20.0f;
constexpr float k_start_min_snr = 150.0f;
// Wider spread of the recent ratios than this and the threshold is lowered.
constexpr double k_unstable_spread = 7.0;
constexpr int32_t k_lowerings_applied = 5;
constexpr int32_t k_lowerings_counted = 100;

// The logarithm is natural: a level of four times the floor gives 20 * ln 4, about 27.7.
float ratio_db(float level, float floor) { return 20.0f * std::log(level / floor); }
}  // namespace

running_mean::running_mean(int window) : values_(static_cast<size_t>(window), 0.0f) {}

// Keeps the sum up to date instead of adding the window again. With a window of 3, pushing 3, 6, 9
// and 12 returns 3, 4.5, 6 and 9: the last push replaces the 3.
float running_mean::push(float value) {
  if (full_) sum_ -= values_[static_cast<size_t>(position_)];
  values_[static_cast<size_t>(position_)] = value;
  sum_ += value;
  ++position_;
  if (position_ == static_cast<int>(values_.size())) {
    position_ = 0;
    full_ = true;
  }
  // position_ cannot be 0 in the partial case, because the wrap to 0 also sets full_.
  mean_ = full_ ? sum_ / static_cast<float>(values_.size()) : sum_ / static_cast<float>(position_);
  return mean_;
}

void running_mean::clear() {
  std::fill(values_.begin(), values_.end(), 0.0f);
  position_ = 0;
  sum_ = 0;
  mean_ = 0;
  full_ = false;
}

// The index is a slot of the ring, not an age, and slots not yet written read as 0.
float running_mean::get_val(int index) const {
  if (index < 0 || index >= static_cast<int>(values_.size())) throw vexa::exception::function("get_val");
  return values_[static_cast<size_t>(index)];
}

speech_detector::speech_detector() : level_mean_(100), snr_mean_(50) { reset(); }

void speech_detector::reset() {
  // The fixed floor is a setting and survives the reset.
  noise_floor_ = fixed_floor_;
  level_ = 0;
  snr_ = 0;
  min_level_ = 0;
  speech_ = false;
  unstable_ = false;
  onset_count_ = 0;
  hangover_count_ = 0;
  lowering_count_ = 0;
  loud_count_ = 0;
  history_.clear();
  onset_levels_.clear();
  level_mean_.clear();
  snr_mean_.clear();
  threshold_ = k_start_threshold;
  max_snr_ = k_start_max_snr;
  min_snr_ = k_start_min_snr;
}

void speech_detector::set_fixed_floor(float floor) {
  fixed_floor_ = floor;
  noise_floor_ = floor;
}

double speech_detector::snr_spread() const {
  // Must match the window given to snr_mean_ in the constructor: with a smaller window get_val
  // would throw. Slot order does not matter to a deviation.
  constexpr int n = 50;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += snr_mean_.get_val(i);
  const double mean = sum / n;
  double squares = 0;
  for (int i = 0; i < n; ++i) {
    const double d = snr_mean_.get_val(i) - mean;
    squares += d * d;
  }
  return std::sqrt(squares / n);
}

speech_detector::result speech_detector::process(float loudness) {
  if (history_.size() == k_history_frames) {
    const float oldest = history_.front();
    history_.pop_front();
    if (oldest > k_loud && loud_count_ > 0) --loud_count_;
    // The history is searched again only when the frame leaving it held the minimum.
    if (oldest == min_level_) min_level_ = *std::min_element(history_.begin(), history_.end());
  }
  history_.push_back(loudness);
  if (loudness > k_loud) ++loud_count_;

  // The size test lets the first frame replace the 0 left by reset(), which no loudness could
  // undercut.
  if (min_level_ > loudness || history_.size() == 1) min_level_ = loudness;
  if (fixed_floor_ != 0) min_level_ = fixed_floor_;
  noise_floor_ = min_level_;
  const float gate = k_gate_factor * noise_floor_;
  speech_ = false;

  bool above = false;
  if (loudness <= gate) {
    snr_ = 0;
    level_ = loudness;
  } else {
    // The first frames of an onset are kept apart until the onset proves to
    // be speech; only then do they join the ratio history.
    if (onset_count_ > 2) {
      level_ = level_mean_.push(loudness);
    } else {
      onset_levels_.push_back(loudness);
      level_ = loudness;
    }
    snr_ = ratio_db(level_, noise_floor_);
    unstable_ = false;
    if (snr_ > threshold_) {
      ++onset_count_;
      above = true;
      if (onset_count_ >= 3) {
        speech_ = true;
        double spread = 0;
        if (snr_mean_.full()) {
          spread = snr_spread();
          if (spread > k_unstable_spread || loud_count_ >= k_loud_frames_unstable) {
            // The count restarts only with a new onset or a reset, so one stretch of speech
            // applies at most five factors, 1.00 down to 0.96; alone they take 50 to about 45.2.
            if (lowering_count_ < k_lowerings_applied) {
              unstable_ = true;
              threshold_ *= 1.0f - static_cast<float>(lowering_count_) / 100.0f;
              ++lowering_count_;
            } else if (lowering_count_ < k_lowerings_counted) {
              ++lowering_count_;
            }
          }
        }
        if (onset_count_ == 3) {
          for (float v : onset_levels_) snr_mean_.push(ratio_db(v, noise_floor_));
          onset_levels_.clear();
        }
        // An unstable frame enters as a constant, so its own ratio does not shift the mean.
        const float m = snr_mean_.push(unstable_ ? k_start_threshold : snr_);
        if (snr_mean_.full()) {
          if (!unstable_) max_snr_ = std::max(max_snr_, m);
          min_snr_ = std::min(min_snr_, m);
          // A wide spread both lowers the target x and slows the approach to it. With m = 60,
          // spread 1 and a threshold of 20, x is 57 and v is 9, so t = 20 + 37 / 10 = 23.7.
          const float x = m - 3.0f * static_cast<float>(spread);
          const float v = 9.0f * static_cast<float>(spread * spread);
          if (x > threshold_) {
            const float mid = std::min(60.0f, (max_snr_ + min_snr_) / 2.0f);
            const float t = threshold_ + (x - threshold_) / (v + 1.0f);
            threshold_ = std::min(mid, t);
            if (threshold_ >= m - 12.0f) threshold_ = m - 12.0f;
          } else if (onset_count_ >= 11) {
            // Falling slows as the onset lasts: from 30 toward 19 with v = 9 at frame 11, the step
            // is -11 / 110 = -0.1.
            threshold_ += (x - threshold_) / (static_cast<float>(onset_count_) * (v + 1.0f));
          }
          // Applied last, so the lower bound wins over the limit of 12 below the mean.
          threshold_ = std::max(threshold_, k_lowest_threshold);
        }
      }
    }
  }

  result out;
  // Taken before the hangover, so activity follows this frame alone while speech can outlast it.
  out.activity = speech_ || above;
  if (speech_) {
    out.speech = true;
    hangover_count_ = 0;
  } else if (hangover_count_ < static_cast<int32_t>(hangover_frames_)) {
    ++hangover_count_;
    speech_ = true;
    // onset_count_ is kept during the hangover, so after a short pause in speech one frame over
    // the threshold is speech again, without three new ones.
    out.speech = true;
  } else if (!above) {
    if (loudness > gate) onset_levels_.clear();
    lowering_count_ = 0;
    onset_count_ = 0;
  }
  out.unstable = unstable_;
  return out;
}

}  // namespace brenlo

// The preprocessor's C side reaches the detector through these. Nothing may
// throw into C: a failed allocation gives a preprocessor without detector,
// or a frame without result bits.
extern "C" {

brenlo_speech_detector* brenlo_speech_detector_create(void) {
  try {
    return reinterpret_cast<brenlo_speech_detector*>(new brenlo::speech_detector());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void brenlo_speech_detector_destroy(brenlo_speech_detector* detector) {
  delete reinterpret_cast<brenlo::speech_detector*>(detector);
}

// Needs a detector that is not null, although create can return null.
int brenlo_speech_detector_process(brenlo_speech_detector* detector, float loudness) {
  try {
    const brenlo::speech_detector::result r = reinterpret_cast<brenlo::speech_detector*>(detector)->process(loudness);
    return (r.activity ? BRENLO_SPEECH_ACTIVITY : 0) | (r.speech ? BRENLO_SPEECH_SPEECH : 0) |
           (r.unstable ? BRENLO_SPEECH_UNSTABLE : 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
}
