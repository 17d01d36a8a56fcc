#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace brenlo {

// Decides whether the near end still hears the far end, from timing alone:
// after each onset of far-end speech that follows a silence, it records for a
// window of frames whether the far end started (1) and whether the near end
// was active (1), then matches the two records at 15 lags. The best match and
// the shape of the 15 scores (their kurtosis) cast votes; ten votes at most,
// and more than seven mean echo.
class echo_watch {
public:
  // Lags tried, in frames.
  static constexpr int k_lags = 15;

  // The far preprocessor's activity bit of this frame.
  void far_frame(bool active);
  // The near activity of this frame, recorded while a window is open.
  void near_frame(bool active);
  // Enough is recorded and no window is open, or the record is long.
  bool test_due() const;
  // Runs the test on what is recorded and clears the record. Fills
  // lag_scores and returns the votes (0 to 10) / 10.
  float run_test(std::vector<float>& lag_scores);
  // A new configuration starts voting afresh; the records stay.
  void clear_votes() { echo_votes_ = 0; }

  size_t far_entries() const { return far_onsets_.size(); }
  size_t near_entries() const { return near_activity_.size(); }

private:
  std::deque<float> far_onsets_;
  std::deque<float> near_activity_;
  int32_t window_remaining_ = 0;
  int32_t record_remaining_ = 0;
  int32_t silent_far_frames_ = 0;
  int32_t echo_votes_ = 0;
};

}  // namespace brenlo
