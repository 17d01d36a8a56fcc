#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/dsp_graph.h"
#include "audio/speech_detector.h"
#include "base/core/exception.h"
#include "ducker.h"
#include "echo_watch.h"
#include "speexdsp_ext.h"

namespace brenlo {

namespace {

// One preprocessor with the speech detector it owns, and for the near
// channel the echo canceller. Owns both.
class dsp_channel {
public:
  dsp_channel() = default;
  dsp_channel(const dsp_channel&) = delete;
  dsp_channel& operator=(const dsp_channel&) = delete;
  dsp_channel(dsp_channel&& other) noexcept { swap(other); }
  dsp_channel& operator=(dsp_channel&& other) noexcept {
    dsp_channel(std::move(other)).swap(*this);
    return *this;
  }
  ~dsp_channel() {
    if (preprocessor_) speex_preprocess_state_destroy(preprocessor_);
    if (canceller_) speex_echo_state_destroy(canceller_);
  }

  // A preprocessor for frame_size samples at rate, without a canceller,
  // its detector reset.
  dsp_channel(int frame_size, int rate) : preprocessor_(speex_preprocess_state_init(frame_size, rate)) {
    speex_preprocess_ctl(preprocessor_, SPEEX_PREPROCESS_SET_ECHO_STATE, nullptr);
    brenlo_speech_detector* detector = nullptr;
    speex_preprocess_ctl(preprocessor_, SPEEX_PREPROCESS_GET_SPEECH_DETECTOR, &detector);
    if (!detector) throw std::bad_alloc();
    detector_ = reinterpret_cast<speech_detector*>(detector);
    detector_->reset();
  }

  void add_canceller(int frame_size, int filter_length, int rate) {
    canceller_ = speex_echo_state_init(frame_size, filter_length);
    speex_echo_ctl(canceller_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }

  void set(int request, spx_int32_t value) { speex_preprocess_ctl(preprocessor_, request, &value); }
  void set_echo_state(SpeexEchoState* state) {
    speex_preprocess_ctl(preprocessor_, SPEEX_PREPROCESS_SET_ECHO_STATE, state);
  }
  // Speech detection on, with a fresh detector.
  void enable_speech_detection() {
    set(SPEEX_PREPROCESS_SET_VAD, 1);
    detector_->reset();
  }
  int run(int16_t* samples) { return speex_preprocess_run(preprocessor_, samples); }
  int32_t agc_gain_db() {
    spx_int32_t db = 0;
    speex_preprocess_ctl(preprocessor_, SPEEX_PREPROCESS_GET_AGC_GAIN, &db);
    return db;
  }

  SpeexEchoState* canceller() const { return canceller_; }
  speech_detector& detector() const { return *detector_; }

  void swap(dsp_channel& other) noexcept {
    std::swap(preprocessor_, other.preprocessor_);
    std::swap(detector_, other.detector_);
    std::swap(canceller_, other.canceller_);
  }

private:
  SpeexPreprocessState* preprocessor_ = nullptr;
  speech_detector* detector_ = nullptr;
  SpeexEchoState* canceller_ = nullptr;
};

// The near preprocessor's settings: noise suppressed by 12 dB, the gain
// control aiming at 12800 with 20 dB at most, falling 3 dB and rising 2 dB
// per second, echo suppressed by 40 dB (15 dB while the near end talks).
constexpr spx_int32_t k_noise_suppress = -12;
constexpr spx_int32_t k_agc_target = 12800;
constexpr spx_int32_t k_agc_max_gain_db = 20;
constexpr spx_int32_t k_agc_decrement_db = -3;
constexpr spx_int32_t k_agc_increment_db = 2;
constexpr spx_int32_t k_echo_suppress = -40;
constexpr spx_int32_t k_echo_suppress_active = -15;
// The echo path the canceller models: 12 frames, 240 ms at 20 ms.
constexpr int k_filter_frames = 12;
// The far detector hears only what we play, so its floor is fixed and its
// hangover short.
constexpr float k_far_floor = 1000.0f;
constexpr uint32_t k_far_hangover = 8;

class brenlo_speex_dsp : public i_audio_dsp_graph {
public:
  brenlo_speex_dsp() { set_options(audio_dsp_options()); }

  void set_options(const audio_dsp_options& options) override {
    const audio_frame_format& f = options.format;
    if (f.sample_type != sample_s16 || f.channels != 1 || f.duration_ms() < 1)
      throw vexa::exception("/unsupported_format");
    const int samples = static_cast<int>(f.channels * f.frame_length);
    const int rate = static_cast<int>(f.rate);
    // Everything new is built before anything old goes, so a failure leaves
    // the graph as it was.
    dsp_channel near(static_cast<int>(f.frame_length), rate);
    near.add_canceller(samples, k_filter_frames * static_cast<int>(f.frame_length), rate);
    near.set(SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, k_noise_suppress);
    near.set(SPEEX_PREPROCESS_SET_AGC_TARGET, k_agc_target);
    near.set(SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, k_agc_max_gain_db);
    near.set(SPEEX_PREPROCESS_SET_AGC_DECREMENT, k_agc_decrement_db);
    near.set(SPEEX_PREPROCESS_SET_AGC_INCREMENT, k_agc_increment_db);
    near.set(SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, k_echo_suppress);
    near.set(SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, k_echo_suppress_active);
    near.set_echo_state(options.echo_cancelation ? near.canceller() : nullptr);
    near.set(SPEEX_PREPROCESS_SET_DENOISE, 1);
    near.enable_speech_detection();
    near.set(SPEEX_PREPROCESS_SET_AGC, options.auto_gain);

    dsp_channel near_raw(samples, rate);
    near_raw.set(SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, k_noise_suppress);
    near_raw.set(SPEEX_PREPROCESS_SET_DENOISE, 1);
    near_raw.enable_speech_detection();
    near_raw.set(SPEEX_PREPROCESS_SET_AGC, 0);

    dsp_channel far(samples, rate);
    far.set(SPEEX_PREPROCESS_SET_DENOISE, 0);
    far.enable_speech_detection();
    far.set(SPEEX_PREPROCESS_SET_AGC, 0);
    far.detector().set_fixed_floor(k_far_floor);
    far.detector().set_hangover(k_far_hangover);

    options_ = options;
    near_ = std::move(near);
    near_raw_ = std::move(near_raw);
    far_ = std::move(far);
    frame_bytes_ = 2 * samples;
    skew_limit_ = 2 * frame_bytes_;
    ducker_.reset();
    echo_detected_ = false;
    metrics_ = vexa::refc_obj<audio_dsp_metrics>(new audio_dsp_metrics());
    echo_.clear_votes();
    reset();
  }

  audio_dsp_options get_options() override { return options_; }

  void reset() override {
    capture_queue_.clear();
    playback_queue_.clear();
    drop_playback_ = 1;
  }

  uint32_t put_capture(const netbuf& samples) override { return put(capture_queue_, samples); }
  uint32_t put_playback(const netbuf& samples) override { return put(playback_queue_, samples); }

  bool get_frame(audio_dsp_packet& packet) override {
    audio_format& format = *packet.format;
    const bool cancel = options_.echo_cancelation;
    int usable = capture_queue_.size();
    if (cancel) {
      if (drop_playback_ > 0) {
        if (playback_queue_.size() < drop_playback_ * frame_bytes_) return false;
        playback_queue_.erase_front(drop_playback_ * frame_bytes_);
        drop_playback_ = 0;
      }
      if (std::abs(capture_queue_.size() - playback_queue_.size()) > skew_limit_) {
        reset();
        return false;
      }
      usable = std::min(capture_queue_.size(), playback_queue_.size());
    }
    if (usable < frame_bytes_) return false;

    audio_dsp_metrics& m = *metrics_;
    if (cancel) {
      far_side(m);
    } else {
      playback_queue_.clear();
    }

    std::vector<int16_t> in = front_frame(capture_queue_);
    std::vector<int16_t> out(in.size());
    if (cancel) {
      speex_echo_capture(near_.canceller(), in.data(), out.data());
      speex_echo_ctl(near_.canceller(), SPEEX_ECHO_GET_RESIDUAL_TO_ERROR_RATIO, &m.residual_echo_ratio);
    } else {
      out = in;
      m.residual_echo_ratio = 0;
    }
    m.near_speech = near_.run(out.data());
    const speech_detector& d = near_.detector();
    m.near_level = d.level();
    m.near_noise_floor = d.noise_floor();
    m.near_snr = d.snr();
    m.near_threshold = d.threshold();
    m.near_clipping = d.clipping() ? 1 : 0;
    m.agc_gain_db = near_.agc_gain_db();

    // The canceller and the gain control change the near signal; whether
    // the near end is active is judged on what the microphone gave.
    bool active = m.near_speech & 1;
    if (cancel) {
      std::vector<int16_t> raw = in;
      active = near_raw_.run(raw.data()) & 1;
    }
    echo_.near_frame(active);

    if (cancel) {
      m.echo_score = 0;
      if (echo_.test_due()) {
        m.echo_score = echo_.run_test(m.lag_scores);
        if (m.echo_score > 0.7f) echo_detected_ = true;
      }
      m.echo_detected = echo_detected_;
      const bool duck = echo_detected_ && m.far_speech != 0 && options_.echo_ducking;
      const audio_frame_format& f = options_.format;
      ducker_.apply(out.data(), out.size(), f.frame_length / f.duration_ms(), duck);
    }
    capture_queue_.erase_front(frame_bytes_);

    packet.data = netbuf::from_buffer(reinterpret_cast<const char*>(out.data()), frame_bytes_);
    format.sample_type = options_.format.sample_type;
    format.rate = options_.format.rate;
    format.channels = options_.format.channels;
    m.capture_backlog = static_cast<uint32_t>(capture_queue_.size() / frame_bytes_);
    m.playback_backlog = static_cast<uint32_t>(playback_queue_.size() / frame_bytes_);
    packet.metrics = metrics_;
    metrics_ = vexa::refc_obj<audio_dsp_metrics>(new audio_dsp_metrics());
    return true;
  }

private:
  uint32_t put(netbuf& queue, const netbuf& samples) {
    queue.append(samples);
    skew_limit_ = std::max(skew_limit_, 2 * samples.size());
    return static_cast<uint32_t>(2 * samples.size());
  }

  std::vector<int16_t> front_frame(const netbuf& queue) const {
    std::vector<int16_t> frame(static_cast<size_t>(frame_bytes_ / 2));
    queue.copy_front(reinterpret_cast<char*>(frame.data()), frame_bytes_);
    return frame;
  }

  // The playback frame of this moment: its speech bits, the onsets of the
  // far end for the echo test, and the canceller's reference.
  void far_side(audio_dsp_metrics& m) {
    const std::vector<int16_t> play = front_frame(playback_queue_);
    m.far_speech = 0;
    std::vector<int16_t> copy = play;
    m.far_speech = far_.run(copy.data());
    m.far_level = far_.detector().level();
    m.far_noise_floor = far_.detector().noise_floor();
    echo_.far_frame(m.far_speech & 1);
    speex_echo_playback(near_.canceller(), play.data());
    playback_queue_.erase_front(frame_bytes_);
  }

  audio_dsp_options options_;
  vexa::refc_obj<audio_dsp_metrics> metrics_;
  netbuf capture_queue_;
  netbuf playback_queue_;
  int32_t frame_bytes_ = 0;
  int32_t skew_limit_ = 0;
  dsp_channel near_;
  dsp_channel near_raw_;
  dsp_channel far_;
  bool echo_detected_ = false;
  ducker ducker_;
  int32_t drop_playback_ = 0;
  echo_watch echo_;
};

}  // namespace

vexa::refc_obj<i_audio_dsp_graph> create_speex_dsp() {
  return vexa::refc_obj<i_audio_dsp_graph>(new brenlo_speex_dsp());
}

}  // namespace brenlo
