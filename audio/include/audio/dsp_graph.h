#pragma once

#include <cstdint>
#include <vector>

#include "audio/format.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"

namespace brenlo {

// What a DSP graph does with the capture it is fed.
struct audio_dsp_options {
  // Automatic gain control on the cleaned near-end signal.
  bool auto_gain = false;
  // Pair capture with playback, cancel the echo and test for echo.
  bool echo_cancelation = false;
  // Once echo has been detected, attenuate the cleaned signal while the
  // far end speaks.
  bool echo_ducking = false;
  // Signed 16-bit mono only, at least 1 ms per frame.
  audio_frame_format format;
};

// What the graph measured on one processed frame; every field starts at
// zero. Shared by reference count between the graph and the packet's users.
class audio_dsp_metrics : public vexa::refc_obj_class {
public:
  // The near detector's level, floor, 20 × ln(level / floor) and threshold.
  float near_level = 0;
  float near_noise_floor = 0;
  float near_snr = 0;
  float near_threshold = 0;
  // Result bits of the near preprocessor: bit 0 activity, bit 1 speech
  // with hangover.
  int32_t near_speech = 0;
  // 1 when more than 60 of the last 250 near frames were louder than 28000.
  int32_t near_clipping = 0;
  // Whole frames left in the capture queue after this one.
  uint32_t capture_backlog = 0;
  float far_level = 0;
  // Fixed at 1000.
  float far_noise_floor = 0;
  // Result bits of the far preprocessor; 0 when no playback frame was
  // processed.
  int32_t far_speech = 0;
  // Whole frames in the playback queue.
  uint32_t playback_backlog = 0;
  // The near gain control's gain in dB.
  int32_t agc_gain_db = 0;
  // Echo has been detected since the last configuration.
  bool echo_detected = false;
  // Echo votes / 10 on frames where the echo test ran, else 0.
  float echo_score = 0;
  // The canceller's residual-to-error ratio of this frame (0 to 0.5), 0
  // without echo cancellation.
  float residual_echo_ratio = 0;
  // The 15 lag scores on frames where the echo test ran, else empty.
  std::vector<float> lag_scores;
};

// One processed capture frame. The caller makes it with a format record, an
// empty buffer and any metrics holder; get_frame fills all three.
struct audio_dsp_packet {
  shared_audio_format format;
  netbuf data;
  vexa::refc_obj<audio_dsp_metrics> metrics;
};

// Cleans the microphone signal of one capture device: pairs each captured
// frame with the frame played at the same time, cancels the played signal's
// echo, suppresses noise, controls the gain when asked, tests whether the far
// end is still heard and, once it is, ducks the cleaned signal while the far
// end speaks.
//
// Not thread-safe: its owner calls every operation from one serial executor.
class i_audio_dsp_graph : public vexa::refc_obj_class {
public:
  // Stores the options, rebuilds the preprocessors and the canceller (which
  // restarts their adaptation and clears the echo detection), then resets.
  // Throws vexa::exception "/unsupported_format" for a format other than
  // signed 16-bit mono or a frame under 1 ms; the graph then keeps its
  // previous options and state.
  virtual void set_options(const audio_dsp_options& options) = 0;
  virtual audio_dsp_options get_options() = 0;
  // Empties both queues; the next playback frame is dropped before pairing.
  virtual void reset() = 0;
  // Queue 16-bit samples (the buffer's chunks are shared, the argument is
  // left as it is). The tolerated difference between the two queues grows
  // to twice the largest push. Return twice the size pushed.
  virtual uint32_t put_capture(const netbuf& samples) = 0;
  virtual uint32_t put_playback(const netbuf& samples) = 0;
  // Processes one frame when enough audio is queued and fills packet; false
  // when nothing was handed out. With echo cancellation a frame needs its
  // playback frame; queues drifting apart by more than the tolerance reset
  // the graph. Throws vexa::exception "get" when packet has no format record.
  virtual bool get_frame(audio_dsp_packet& packet) = 0;
};

// A graph with every option off and the default frame format, configured and
// reset.
vexa::refc_obj<i_audio_dsp_graph> create_speex_dsp();

}  // namespace brenlo
