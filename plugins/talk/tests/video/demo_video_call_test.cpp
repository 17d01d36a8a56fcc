// A recorded video call between two session demo programs that meet over a
// local grid whose server lists the talk, audio, video and recording
// plug-ins. Each program loads the talk bundle and runs on a virtual sound
// device whose microphone hears a tone of its side (desk 1500 Hz, client
// 2500 Hz) and on a virtual camera of its own (moving bars with the frame
// number in the top rows). The client starts recording into a folder of
// the test, as its session page's Record does, then calls with video; the
// desk accepts it, and after a few seconds of the call the client stops
// recording and hangs up. The file is then
// read with decoders that share nothing with the program: qsr_dump takes
// the VP8 streams out as IVF for vpxdec, and the speex frames go to
// speexdec in an Ogg stream.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "camera/camera_host.h"
#include "demo_process.h"
#include "grid_process.h"
#include "ogg_speex.h"
#include "pelnor/pixels.h"
#include "pelnor/video_format.h"
#include "pelnor/video_frame.h"
#include "recording/recording_reader.h"
#include "signals.h"
#include "support/media.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using demo_program::demo_process;

constexpr double k_rate = 16000;
constexpr double k_desk_hz = 1500;
constexpr double k_client_hz = 2500;
constexpr int k_width = 320;
constexpr int k_height = 240;
constexpr size_t k_luma = size_t(k_width) * k_height;
constexpr size_t k_i420 = k_luma * 3 / 2;
// The recording copies of either side's stream (sound and pictures) the
// client counts before it stops recording: a few seconds of the call.
constexpr int k_recorded_copies = 400;
// A recorded stream holds at least two seconds of pictures (10 a second)
// and of sound (50 frames a second).
constexpr size_t k_least_pictures = 20;
constexpr size_t k_least_sound_frames = 100;
// Every decoded picture against its bars; the VP8 row keeps the bars at
// 55 dB or more (mean about 64 dB) on this machine.
constexpr double k_least_luma_db = 30.0;

// The talk scenario whose server also lists the video and recording
// plug-ins.
std::string video_scenario() {
  std::string scenario = demo_program::grid_scenario("talk_session.json");
  const std::string audio = R"({"name": "audio", "version": "1"})";
  const size_t at = scenario.find(audio);
  if (at != std::string::npos) {
    scenario.insert(at + audio.size(),
                    R"(, {"name": "video", "version": "1"}, {"name": "recording", "version": "1"})");
  }
  return scenario;
}

// Runs a tool to its end, its output in a file; its exit status, or -1.
int run_tool(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = net_test::spawn_with_output(argv, output);
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The luma plane of the bars of that frame number, as the encoder's input
// carries it.
std::vector<uint8_t> reference_luma(uint32_t number) {
  const std::vector<uint8_t> bars = quor::camera::numbered_bars(number, k_width, k_height);
  const Pelnor::VideoFrameRef bgra = Pelnor::makeFrame(
      Pelnor::makeFormat(k_width, k_height, Pelnor::fourcc("BGR4")), bars.data(), bars.size());
  const Pelnor::VideoFrameRef planar = Pelnor::convertFrame(bgra, Pelnor::fourcc("YU12"));
  if (!planar) return {};
  const Pelnor::FrameBytes bytes = Pelnor::frameBytes(*planar);
  if (bytes.length < k_luma) return {};
  return std::vector<uint8_t>(bytes.data, bytes.data + k_luma);
}

struct stream_ref {
  uint32_t id = 0;
  std::string source;
};

// The video picture streams qsr_dump lists ("stream ID video/SOURCE/_ ..."),
// not their options.
std::vector<stream_ref> listed_picture_streams(const std::string& listing) {
  std::vector<stream_ref> found;
  const std::regex line(R"(^stream (\d+) video/([a-z_]+)/_ )");
  for (const std::string& text : net_test::lines_of(listing)) {
    std::smatch match;
    if (std::regex_search(text, match, line)) found.push_back({uint32_t(std::stoul(match[1])), match[2]});
  }
  return found;
}

// The payloads of the file's records of one stream, in file order.
std::vector<std::string> payloads(const quor_recording::recording_contents& file, const std::string& kind,
                                  const std::string& source, const std::string& channel) {
  std::vector<std::string> found;
  for (const quor_recording::recording_data& record : file.data) {
    const quor_recording::recording_stream* stream = file.stream_of(record);
    if (stream && stream->kind == kind && stream->source == source && stream->channel == channel) {
      found.push_back(record.payload);
    }
  }
  return found;
}

template <typename Condition>
bool eventually(Condition condition) {
  return vexa_testing::eventually(condition, std::chrono::minutes(2), std::chrono::milliseconds(100));
}

class DemoVideoCall : public testing::Test {
protected:
  DemoVideoCall() {
    for (const auto& [side, hz] : {std::pair<std::string, double>{"desk", k_desk_hz}, {"client", k_client_hz}}) {
      fs::create_directories(home(side));
      fs::create_directories(cameras(side));
      vexa_testing::write_file(
          host_file(side),
          R"({"devices": [{"id": "mic", "direction": "capture", "default": 1, "tone_hz": )" +
              std::to_string(static_cast<int>(hz)) +
              R"(}, {"id": "speaker", "direction": "playback", "default": 1, "output": ")" +
              folder_.file(side + ".speaker.raw") + R"("}]})");
      vexa_testing::write_file(cameras(side) + "/" + side + ".camera",
                               "id=" + side + "-cam\nname=" + side + " camera\n");
      vexa_testing::write_file(input(side), "");
    }
    // The session page's handler of the talk plug-in's messages and
    // questions, which shows them; the call actions answer the video
    // question themselves.
    vexa_testing::write_file(answers(), "talk.message {}\n");
    fs::create_directories(recordings());
  }

  std::string home(const std::string& side) const { return folder_.file(side); }
  std::string cameras(const std::string& side) const { return folder_.file(side + ".cameras"); }
  std::string host_file(const std::string& side) const { return folder_.file(side + ".host.json"); }
  std::string input(const std::string& side) const { return folder_.file(side + ".input"); }
  std::string recordings() const { return folder_.file("recordings"); }
  std::string answers() const { return folder_.file("answers"); }

  std::unique_ptr<demo_process> start(const std::string& side, std::vector<std::string> args) {
    const demo_program::scoped_environment in({{"HOME", home(side)},
                                               {"QUOR_AUDIO_HOST", "virtual:" + host_file(side)},
                                               {"QUOR_VIRTUAL_CAMERAS", cameras(side)}});
    args.insert(args.begin(), {side, "--plugin", TALK_BUNDLE_PATH, "--print-state", "talk.internal_status",
                               "--print-state", "talk.video.camera.active", "--print-state", "talk.audio.remote",
                               "--print-state", "recording.destination", "--print-recording", "--input", input(side),
                               "--answers", answers(), "--quiet"});
    return std::make_unique<demo_process>(grid_, args, folder_.file(side + ".out"));
  }

  // Queues a call of a handler below the side's session node, as its
  // session page's controls do.
  void calls(const std::string& side, const std::string& node, const std::string& handler, const std::string& json) {
    vexa_testing::write_file(input(side), vexa_testing::read_file(input(side)) + "call " + node + " " + handler +
                                              " " + json + "\n");
  }

  // The one recording file in the test's folder; empty while there is none.
  std::string recording_file() const {
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(recordings())) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files.size() == 1 ? files.front() : std::string();
  }

  std::string both() const { return demo_program::both_sides(desk_, client_); }

  // Takes a picture stream out of the file, decodes it with vpxdec and
  // checks every picture against the bars of the number it shows.
  void check_pictures(const std::string& file, const stream_ref& stream, size_t recorded) {
    SCOPED_TRACE("video stream " + std::to_string(stream.id) + " " + stream.source);
    const std::string ivf = folder_.file(stream.source + ".ivf");
    const std::string yuv = folder_.file(stream.source + ".yuv");
    ASSERT_EQ(run_tool({QSR_DUMP_PATH, file, "--extract", std::to_string(stream.id), ivf},
                       folder_.file(stream.source + ".extract.out")),
              0);
    ASSERT_EQ(vexa_testing::read_file(ivf).substr(0, 4), "DKIF") << "the stream's first record is no key frame";
    ASSERT_EQ(run_tool({"vpxdec", "--i420", "-o", yuv, ivf}, folder_.file(stream.source + ".vpxdec.out")), 0)
        << vexa_testing::read_file(folder_.file(stream.source + ".vpxdec.out.err"));
    const std::string pictures = vexa_testing::read_file(yuv);
    ASSERT_EQ(pictures.size() % k_i420, 0u) << "not whole 320x240 pictures";
    const size_t count = pictures.size() / k_i420;
    EXPECT_EQ(count, recorded) << "vpxdec did not decode every record from the first key frame on";
    double least = 99.0, sum = 0;
    std::vector<uint32_t> numbers;
    for (size_t n = 0; n < count; ++n) {
      const uint8_t* luma = reinterpret_cast<const uint8_t*>(pictures.data()) + n * k_i420;
      const uint32_t number = pelnor_testing::read_number(luma, k_width);
      const std::vector<uint8_t> reference = reference_luma(number);
      const double db = reference.size() == k_luma ? pelnor_testing::psnr(luma, reference.data(), k_luma) : 0;
      numbers.push_back(number);
      least = std::min(least, db);
      sum += db;
    }
    const double mean = count ? sum / double(count) : 0;
    std::printf("[ figures  ] %s pictures %zu, luma PSNR least %.2f dB, mean %.2f dB\n", stream.source.c_str(),
                count, least, mean);
    EXPECT_GE(least, k_least_luma_db) << "mean " << mean << " dB over " << count << " pictures";
    // The bars moved: the pictures carry more than a single frame number.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_GE(size_t(std::unique(numbers.begin(), numbers.end()) - numbers.begin()), k_least_pictures);
  }

  // Decodes a speex stream with speexdec; its last second must be the
  // tone of hz.
  void check_sound(const std::vector<std::string>& frames, const std::string& name, double hz) {
    SCOPED_TRACE("speex stream " + name);
    ASSERT_GE(frames.size(), k_least_sound_frames);
    const std::vector<std::string> packets = ogg_speex::speex_packets(frames);
    ASSERT_GE(packets.size(), frames.size());
    const std::string ogg = folder_.file(name + ".ogg"), raw = folder_.file(name + ".raw");
    vexa_testing::write_file(ogg, ogg_speex::ogg_stream(packets));
    ASSERT_EQ(run_tool({"speexdec", ogg, raw}, folder_.file(name + ".speexdec.out")), 0)
        << vexa_testing::read_file(folder_.file(name + ".speexdec.out.err"));
    const std::vector<int16_t> decoded = signals::from_bytes(vexa_testing::read_file(raw));
    ASSERT_GE(decoded.size(), packets.size() * 320 / 2) << "speexdec gave less than half the frames";
    const std::vector<int16_t> last_second(decoded.end() - 16000, decoded.end());
    EXPECT_EQ(signals::peak_frequency(last_second, k_rate, 200, 4000, 50), hz);
    const double other = hz == k_desk_hz ? k_client_hz : k_desk_hz;
    EXPECT_GT(signals::power_at(last_second, hz, k_rate), 10 * signals::power_at(last_second, other, k_rate));
  }

  const vexa_testing::temp_folder folder_;
  net_test::grid_process grid_{video_scenario()};
  std::unique_ptr<demo_process> desk_;
  std::unique_ptr<demo_process> client_;
};

TEST_F(DemoVideoCall, TheClientRecordsAVideoCallThatIndependentDecodersReadBack) {
  ASSERT_NE(grid_.port(), 0) << grid_.errors();
  desk_ = start("desk", {});
  const std::string code_line = desk_->wait_for_line("code ");
  ASSERT_FALSE(code_line.empty()) << both();
  client_ = start("client", {"--code", code_line.substr(5), "--setting", "recording.allow_stop=true", "--setting",
                             "customization.ask_for_recording_consent=false"});

  // The client records the session from before the call, so that every
  // stream of the call starts in the file where its encoder started: a
  // decoder that joins a speex stream of a pure tone later need not settle.
  calls("client", "recording", "recording.start", "null");
  ASSERT_TRUE(eventually([&] { return client_->printed("call recording.start 1"); })) << both();
  calls("client", "recording", "recording.destination.select", "\"" + recordings() + "\"");
  ASSERT_TRUE(eventually([&] { return !recording_file().empty(); })) << both();
  const std::string file = recording_file();

  const std::string status = "state talk.internal_status ";
  calls("client", "talk", "talk.handler", R"({"action":"request_call","audio":"1","video":"1"})");
  ASSERT_TRUE(eventually([&] { return desk_->printed(status + "\"incomingCall\""); })) << both();
  // The desk answers once both audio plug-ins know the other's devices: an
  // accept before that starts a call without sound.
  const auto knows_peer_audio = [](const demo_process& side) {
    return !demo_program::lines_after(side.lines(), "state talk.audio.remote {").empty();
  };
  ASSERT_TRUE(eventually([&] { return knows_peer_audio(*desk_) && knows_peer_audio(*client_); })) << both();
  calls("desk", "talk", "talk.handler", R"({"action":"accept_call","type":"video"})");
  ASSERT_TRUE(eventually([&] {
    return desk_->printed(status + "\"callEstablished\"") && client_->printed(status + "\"callEstablished\"");
  })) << both();
  // Both cameras run, each side playing the other's pictures.
  const std::string camera_on = "state talk.video.camera.active \"1\"";
  ASSERT_TRUE(eventually([&] { return desk_->printed(camera_on) && client_->printed(camera_on); })) << both();

  const std::string copies = std::to_string(k_recorded_copies);
  ASSERT_TRUE(eventually([&] {
    return client_->printed("recording local " + copies) && client_->printed("recording remote " + copies);
  })) << both();
  calls("client", "recording", "recording.stop", "null");
  ASSERT_TRUE(eventually([&] {
    return demo_program::in_order(client_->lines(), {"state recording.destination \"" + file + "\"",
                                                     "state recording.destination -"});
  })) << both();

  calls("client", "talk", "talk.handler", R"({"action":"end_call"})");
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> ended{status + "\"callEstablished\"", status + "\"\""};
    return demo_program::in_order(desk_->lines(), ended) && demo_program::in_order(client_->lines(), ended);
  })) << both();
  ::kill(desk_->pid(), SIGTERM);
  EXPECT_EQ(desk_->wait_for_exit(), 0) << both();
  EXPECT_EQ(client_->wait_for_exit(), 0) << both();


  // The file as the recorder left it, listed by qsr_dump.
  const std::string listing_out = folder_.file("listing.out");
  ASSERT_EQ(run_tool({QSR_DUMP_PATH, file}, listing_out), 0) << vexa_testing::read_file(listing_out + ".err");
  const std::string listing = vexa_testing::read_file(listing_out);
  const quor_recording::recording_contents contents = quor_recording::read_recording_file(file);

  std::vector<stream_ref> pictures = listed_picture_streams(listing);
  std::sort(pictures.begin(), pictures.end(),
            [](const stream_ref& a, const stream_ref& b) { return a.source < b.source; });
  ASSERT_EQ(pictures.size(), 2u) << listing;
  EXPECT_EQ(pictures[0].source, "local") << listing;
  EXPECT_EQ(pictures[1].source, "remote") << listing;
  for (const stream_ref& stream : pictures) {
    // What follows the stream's first key frame, where decoding begins.
    const std::vector<std::string> frames = payloads(contents, "video", stream.source, "_");
    const auto key = std::find_if(frames.begin(), frames.end(),
                                  [](const std::string& frame) { return !frame.empty() && (frame[0] & 1) == 0; });
    const size_t recorded = size_t(frames.end() - key);
    EXPECT_GE(recorded, k_least_pictures) << listing;
    check_pictures(file, stream, recorded);
  }

  // The client's own voice and the desk's as it arrived.
  check_sound(payloads(contents, "speex", "local", "_"), "local", k_client_hz);
  check_sound(payloads(contents, "speex", "remote", "_"), "remote", k_desk_hz);
}

}  // namespace
