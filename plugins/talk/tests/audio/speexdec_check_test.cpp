#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <speex/speex.h>
#include <speex/speex_header.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/tasks/task.h"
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

// The speex packets of captured frames: each frame is a run of
// 4-byte little-endian lengths, each before its packet.
std::vector<std::string> speex_packets(const std::vector<std::string>& frames) {
  std::vector<std::string> packets;
  for (const std::string& frame : frames) {
    for (size_t at = 0; at + 4 <= frame.size();) {
      const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(frame[at + i])); };
      const uint32_t length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
      EXPECT_GT(length, 0u);
      EXPECT_LE(length, frame.size() - at - 4);
      if (length == 0 || length > frame.size() - at - 4) break;
      packets.push_back(frame.substr(at + 4, length));
      at += 4 + length;
    }
  }
  return packets;
}

// An Ogg speex stream: the wideband header, a comment header, then one
// packet per 20 ms frame.
std::string ogg_stream(const std::vector<std::string>& packets) {
  std::string out;
  ogg_stream_state stream;
  ogg_stream_init(&stream, 1);
  const auto flush_pages = [&](bool all) {
    ogg_page page;
    while (all ? ogg_stream_flush(&stream, &page) : ogg_stream_pageout(&stream, &page)) {
      out.append(reinterpret_cast<const char*>(page.header), static_cast<size_t>(page.header_len));
      out.append(reinterpret_cast<const char*>(page.body), static_cast<size_t>(page.body_len));
    }
  };
  const auto put = [&](const unsigned char* data, size_t size, bool first, bool last, ogg_int64_t granule,
                       ogg_int64_t number) {
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char*>(data);
    packet.bytes = static_cast<long>(size);
    packet.b_o_s = first;
    packet.e_o_s = last;
    packet.granulepos = granule;
    packet.packetno = number;
    ogg_stream_packetin(&stream, &packet);
  };

  SpeexHeader header;
  speex_init_header(&header, 16000, 1, &speex_wb_mode);
  header.frames_per_packet = 1;
  int header_size = 0;
  char* header_bytes = speex_header_to_packet(&header, &header_size);
  put(reinterpret_cast<unsigned char*>(header_bytes), static_cast<size_t>(header_size), true, false, 0, 0);
  speex_header_free(header_bytes);
  flush_pages(true);

  const std::string vendor = "talk test";
  std::string comments(4, '\0');
  comments[0] = static_cast<char>(vendor.size());
  comments += vendor + std::string(4, '\0');
  put(reinterpret_cast<const unsigned char*>(comments.data()), comments.size(), false, false, 0, 1);
  flush_pages(true);

  for (size_t i = 0; i < packets.size(); ++i) {
    put(reinterpret_cast<const unsigned char*>(packets[i].data()), packets[i].size(), false, i + 1 == packets.size(),
        static_cast<ogg_int64_t>(i + 1) * 320, static_cast<ogg_int64_t>(i) + 2);
    flush_pages(false);
  }
  flush_pages(true);
  ogg_stream_clear(&stream);
  return out;
}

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

  const std::vector<std::string> packets = speex_packets(collector->frames());
  ASSERT_GE(packets.size(), 100u);
  vexa_testing::temp_folder folder;
  const std::string ogg = folder.file("capture.ogg"), raw = folder.file("capture.raw");
  std::ofstream(ogg, std::ios::binary) << ogg_stream(packets);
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
