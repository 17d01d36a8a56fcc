#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/tasks/task.h"
#include "ogg_speex.h"
#include "signals.h"
#include "talk/audio_engine.h"
#include "talk/audio_system.h"
#include "talk/plugin_info.h"
#include "testing/support.h"
#include "two_sides.h"
#include "virtual_audio.h"

// What the capture hands the call's socket is speex as any decoder reads
// it: the frames of the 1 kHz microphone, out of their length prefixes and
// into an Ogg stream, decode with the speex tools' own decoder.

namespace {

class frame_collector final : public talk::audio_system_recording_callback {
public:
  void on_captured_frame(const netbuf& frame, bool voip) override {
    if (frame.empty() || !voip) return;
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame.to_string());
  }
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> frames_;
};

std::vector<int16_t> raw_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST(talk_speex_check, captured_frames_decode_with_speexdec_to_the_microphones_tone) {
  two_sides::add_schema("talk", &talk::plugin_info);
  talk::audio_system& system = *talk_fakes::audio().system;
  two_sides::side session{false};
  ASSERT_TRUE(session.set_setting("talk.system_audio_mode", two_sides::text("false")));
  ASSERT_TRUE(session.set_setting("talk.audio_captures", two_sides::text("mic")));
  const vexa::refc_obj<frame_collector> collector(new frame_collector);
  const auto on_worker = [&](std::function<void()> work) {
    vexa::start_call(system.worker(), [work] {
      work();
      return 0;
    }).sync();
  };
  on_worker([&] { system.start_capture_(&session.program(), collector, true); });
  // Two seconds of the microphone.
  ASSERT_TRUE(vexa_testing::eventually([&] {
    talk_fakes::audio().run_period();
    return collector->frames().size() >= 100;
  }));
  on_worker([&] { system.stop_capture(collector); });

  const std::vector<std::string> packets = ogg_speex::speex_packets(collector->frames());
  ASSERT_GE(packets.size(), 100u);
  vexa_testing::temp_folder folder;
  const std::string ogg = folder.file("capture.ogg"), raw = folder.file("capture.raw");
  std::ofstream(ogg, std::ios::binary) << ogg_speex::ogg_stream(packets);
  const std::string command = "speexdec '" + ogg + "' '" + raw + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<int16_t> decoded = raw_samples(raw);
  ASSERT_GE(decoded.size(), packets.size() * 320 / 2) << "speexdec gave less than half the frames";
  // The first frames carry the start of the processing; the last second is
  // the tone.
  const std::vector<int16_t> last_second(decoded.end() - 16000, decoded.end());
  EXPECT_EQ(signals::peak_frequency(last_second, 16000, 200, 4000, 50), 1000);
  EXPECT_GT(signals::power_at(last_second, 1000, 16000), 100 * signals::power_at(last_second, 2000, 16000));
}

}  // namespace
