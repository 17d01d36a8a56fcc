// The module's echo canceller against the system's stock libspeexdsp on the
// same recording, and the DSP graph (through audio/tools/dsp_file) on it:
// speech from espeak-ng, shaped by sox into an echo 40 ms late at -6 dB,
// with near-end talk and noise over it. sox runs repeatable (-R): its noise
// and dither are the same on every run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../support/signals.h"
#include "testing/support.h"

// The stock canceller under its own names; this file does not include the
// module's renaming header, so these are the system library's.
#include <speex/speex_echo.h>

// The module's canceller, under the names its renaming header gives it.
extern "C" {
SpeexEchoState* brenlo_speex_echo_state_init(int frame_size, int filter_length);
void brenlo_speex_echo_state_destroy(SpeexEchoState* st);
int brenlo_speex_echo_ctl(SpeexEchoState* st, int request, void* ptr);
void brenlo_speex_echo_playback(SpeexEchoState* st, const spx_int16_t* play);
void brenlo_speex_echo_capture(SpeexEchoState* st, const spx_int16_t* rec, spx_int16_t* out);
}

namespace {

constexpr int k_rate = 16000;
constexpr int k_frame = 320;
constexpr int k_filter = 12 * k_frame;
// Near-end talk starts here, in seconds.
constexpr double k_near_talk_at = 6.0;

struct canceller_calls {
  SpeexEchoState* (*init)(int, int);
  void (*destroy)(SpeexEchoState*);
  int (*ctl)(SpeexEchoState*, int, void*);
  void (*playback)(SpeexEchoState*, const spx_int16_t*);
  void (*capture)(SpeexEchoState*, const spx_int16_t*, spx_int16_t*);
};

const canceller_calls k_stock{speex_echo_state_init, speex_echo_state_destroy, speex_echo_ctl, speex_echo_playback,
                              speex_echo_capture};
const canceller_calls k_ours{brenlo_speex_echo_state_init, brenlo_speex_echo_state_destroy, brenlo_speex_echo_ctl,
                             brenlo_speex_echo_playback, brenlo_speex_echo_capture};

// The canceller's output for the recording, fed as the DSP graph feeds it:
// each frame's playback, then its capture.
std::vector<int16_t> cancel(const canceller_calls& calls, const std::vector<int16_t>& far,
                            const std::vector<int16_t>& near) {
  SpeexEchoState* st = calls.init(k_frame, k_filter);
  int rate = k_rate;
  calls.ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> out(near.size());
  for (size_t at = 0; at + k_frame <= near.size(); at += k_frame) {
    std::vector<int16_t> play(k_frame, 0);
    for (size_t k = 0; k < k_frame && at + k < far.size(); ++k) play[k] = far[at + k];
    calls.playback(st, play.data());
    calls.capture(st, near.data() + at, out.data() + at);
  }
  calls.destroy(st);
  return out;
}

double energy(const std::vector<int16_t>& x, size_t from, size_t count) {
  double sum = 0;
  for (size_t i = from; i < from + count && i < x.size(); ++i) sum += double(x[i]) * x[i];
  return sum;
}

class EchoCanceller : public ::testing::Test {
protected:
  void SetUp() override {
    // Words 400 ms apart: every word is an onset after silence for the echo
    // test to time.
    tool("espeak-ng -s 150 -g 40 -w '" + file("far22.wav") +
         "' 'Good morning. This is the far end of the call. Can you hear me well? "
         "I will go on talking for a while. The weather is fine today.'");
    tool("sox -R '" + file("far22.wav") + "' -r 16000 -c 1 -b 16 '" + file("far.wav") + "'");
    tool("espeak-ng -v en+f3 -s 160 -w '" + file("talk22.wav") + "' 'Yes, I can hear you, go on.'");
    tool("sox -R '" + file("talk22.wav") + "' -r 16000 -c 1 -b 16 '" + file("talk.wav") + "' pad 6 0");
    // The room: 40 ms late, 6 dB down, a little duller than the speaker.
    tool("sox -R '" + file("far.wav") + "' '" + file("echo.wav") + "' pad 0.04 0 gain -6 lowpass 5000");
    tool("sox -R -n -r 16000 -c 1 -b 16 '" + file("noise.wav") + "' synth 14 whitenoise gain -48");
    tool("sox -R -m -v 1 '" + file("echo.wav") + "' -v 1 '" + file("talk.wav") + "' -v 1 '" + file("noise.wav") +
         "' -b 16 '" + file("near.wav") + "'");
    far_ = raw(file("far.wav"));
    near_ = raw(file("near.wav"));
    talk_end_ = raw(file("talk.wav")).size();
    ASSERT_GT(far_.size(), size_t{8 * k_rate});
  }

  std::string file(const std::string& name) const { return folder_.file(name); }
  static std::string tool(const std::string& command) { return vexa_testing::run_tool(command, ""); }
  std::vector<int16_t> raw(const std::string& wav) const {
    return signals::from_bytes(tool("sox -R -R '" + wav + "' -t raw -e signed-integer -b 16 -L -"));
  }

  // Frames after 3 s where the far end talks (in this frame and the one
  // before, which the echo still carries) and the near end is quiet.
  std::vector<size_t> far_only_frames() const {
    std::vector<size_t> frames;
    const size_t talk_from = static_cast<size_t>((k_near_talk_at - 0.1) * k_rate);
    for (size_t at = 3 * k_rate; at + k_frame <= near_.size() && at + k_frame <= far_.size(); at += k_frame) {
      if (at + k_frame > talk_from && at < talk_end_ + k_rate / 10) continue;
      const double loud = 300.0 * 300.0 * k_frame;
      if (energy(far_, at, k_frame) > loud && energy(far_, at - k_frame, k_frame) > loud) frames.push_back(at);
    }
    return frames;
  }

  double erle_db(const std::vector<int16_t>& out) const {
    double in = 0, left = 0;
    for (size_t at : far_only_frames()) {
      in += energy(near_, at, k_frame);
      left += energy(out, at, k_frame);
    }
    return 10 * std::log10(in / std::max(left, 1.0));
  }

  vexa_testing::temp_folder folder_;
  std::vector<int16_t> far_;
  std::vector<int16_t> near_;
  size_t talk_end_ = 0;
};

TEST_F(EchoCanceller, ErleWithinOneDecibelOfTheStockCanceller) {
  ASSERT_GT(far_only_frames().size(), 100u);
  const double stock = erle_db(cancel(k_stock, far_, near_));
  const double ours = erle_db(cancel(k_ours, far_, near_));
  RecordProperty("erle_stock_db", std::to_string(stock));
  RecordProperty("erle_ours_db", std::to_string(ours));
  std::printf("ERLE over %zu far-only frames: stock %.2f dB, ours %.2f dB\n", far_only_frames().size(), stock, ours);
  EXPECT_GT(stock, 6.0) << "the scene gives a canceller nothing to do";
  EXPECT_NEAR(ours, stock, 1.0);
}

// dsp_file's measurement lines, one map per frame.
std::vector<std::map<std::string, double>> metrics_lines(const std::string& text) {
  std::vector<std::map<std::string, double>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::map<std::string, double> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) fields[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
    }
    lines.push_back(fields);
  }
  return lines;
}

TEST_F(EchoCanceller, TheGraphDetectsTheEchoAndDucksWhileTheFarEndTalks) {
  const std::string tool_path = DSP_FILE_TOOL;
  const auto ducked_lines = metrics_lines(
      tool("'" + tool_path + "' '" + file("far.wav") + "' '" + file("near.wav") + "' '" + file("ducked.wav") + "'"));
  tool("'" + tool_path + "' --no-ducking '" + file("far.wav") + "' '" + file("near.wav") + "' '" +
       file("plain.wav") + "'");
  const auto ducked = raw(file("ducked.wav"));
  const auto plain = raw(file("plain.wav"));
  ASSERT_EQ(ducked.size(), plain.size());
  ASSERT_EQ(ducked_lines.size(), ducked.size() / k_frame);

  int detected_at = -1;
  double ducked_energy = 0, plain_energy = 0;
  for (size_t i = 0; i < ducked_lines.size(); ++i) {
    const auto& m = ducked_lines[i];
    if (m.at("echo_detected") != 0 && detected_at < 0) detected_at = static_cast<int>(i);
    // Frames well inside a stretch of far-end talk after the detection.
    if (detected_at >= 0 && i >= 2 && m.at("far_speech") != 0 && ducked_lines[i - 1].at("far_speech") != 0 &&
        ducked_lines[i - 2].at("far_speech") != 0) {
      ducked_energy += energy(ducked, i * k_frame, k_frame);
      plain_energy += energy(plain, i * k_frame, k_frame);
    }
  }
  ASSERT_GE(detected_at, 0) << "no echo detected";
  // Detected while the far end still had most of its talk ahead.
  EXPECT_LT(detected_at, static_cast<int>(ducked_lines.size() / 2));
  ASSERT_GT(plain_energy, 0);
  // 10 dB, less the first milliseconds of the ramp.
  EXPECT_GT(10 * std::log10(plain_energy / std::max(ducked_energy, 1.0)), 8.0);
}

}  // namespace
