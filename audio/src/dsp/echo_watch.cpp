#include "echo_watch.h"

#include <algorithm>
#include <cmath>

namespace brenlo {

namespace {
// Far-end silence this long before activity makes an onset.
constexpr int32_t k_silence_before_onset = 10;
// Frames recorded after an onset.
constexpr int32_t k_window = 10;
constexpr size_t k_fewest_entries = 30;
// A record this long is tested even while a window is open.
constexpr size_t k_most_entries = 500;
constexpr int32_t k_most_votes = 10;
}  // namespace

void echo_watch::far_frame(bool active) {
  if (active) {
    if (silent_far_frames_ >= k_silence_before_onset) {
      far_onsets_.push_back(1.0f);
      window_remaining_ = k_window;
      record_remaining_ = k_window;
    } else {
      silent_far_frames_ = 0;
    }
  } else if (window_remaining_ > 0) {
    far_onsets_.push_back(0.0f);
    --window_remaining_;
  } else {
    ++silent_far_frames_;
  }
}

void echo_watch::near_frame(bool active) {
  if (record_remaining_ == 0) return;
  near_activity_.push_back(active ? 1.0f : 0.0f);
  record_remaining_ = window_remaining_;
}

bool echo_watch::test_due() const {
  return near_activity_.size() >= k_fewest_entries &&
         (window_remaining_ == 0 || near_activity_.size() >= k_most_entries);
}

float echo_watch::run_test(std::vector<float>& lag_scores) {
  const std::vector<float> far(far_onsets_.begin(), far_onsets_.end());
  const std::vector<float> near(near_activity_.begin(), near_activity_.end());
  far_onsets_.clear();
  near_activity_.clear();
  silent_far_frames_ = 0;
  lag_scores.assign(k_lags, 0.0f);

  const int m = static_cast<int>(near.size()) - k_lags;
  float running = -1.0f;
  float best = -1.0f;
  float total = 0;
  for (int k = 0; k < k_lags; ++k) {
    // Each lag's sum starts from the previous lag's score.
    float s = running;
    for (int i = 0; i < m; ++i) {
      // The near record can be the longer one (it keeps recording when a
      // far-end frame inside a window adds no entry): a missing far-end
      // entry counts as no onset, and nothing past the record is read.
      const float f = static_cast<size_t>(i) < far.size() ? far[static_cast<size_t>(i)] : 0.0f;
      const float sum = f + near[static_cast<size_t>(i + k)];
      if (sum <= 2.0f) s += std::pow(-1.0f, sum);
    }
    const float score = s / static_cast<float>(m + 1);
    lag_scores[static_cast<size_t>(k)] = score;
    total += score;
    if (score > -1.0f && score > best) best = score;
    running = score;
  }

  const float mean = total / k_lags;
  float m2 = 0;
  float m4 = 0;
  for (float score : lag_scores) {
    const float d = score - mean;
    m2 += d * d;
    m4 += d * d * d * d;
  }
  m2 /= k_lags;
  m4 /= k_lags;
  // A flat set of scores (m2 of 0) gives no number here and so no vote.
  const float kurtosis = m4 / (m2 * m2) - 3.0f;

  if (best > 0) {
    if (best > 0.5f && kurtosis < 0) echo_votes_ += 1;
    if (best > 0.7f && kurtosis < 0) echo_votes_ += 2;
    if (best > 0.9f && kurtosis < 0) echo_votes_ += 5;
    if (best < 0.5f && kurtosis > 0) echo_votes_ -= 3;
    if (best > 0.5f && kurtosis > 0) echo_votes_ -= 5;
  } else if (best < 0) {
    if (kurtosis > 0) echo_votes_ -= 5;
    if (kurtosis > 3) echo_votes_ = 0;
  }
  echo_votes_ = std::clamp(echo_votes_, 0, k_most_votes);
  return static_cast<float>(echo_votes_) / 10.0f;
}

}  // namespace brenlo
