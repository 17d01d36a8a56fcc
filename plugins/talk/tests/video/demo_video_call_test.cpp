// A recorded video call between two session demo programs that meet over a
// local grid whose server lists the talk, audio, video and recording
// plug-ins. Each program loads the talk bundle and runs on a virtual sound
// device whose microphone hears a tone of its side (desk 1500 Hz, client
// 2500 Hz) and on a virtual camera of its own (moving bars with the frame
// number in the top rows). The client starts recording into a folder of
// the test, as its session page's Record does, then calls with video; the
// desk accepts it. After a few seconds of VP8 pictures both viewers change
// what they watch to the high snapshot quality, so that each side's
// picture stream goes on as JPEG pictures; a few seconds later the client
// stops recording and hangs up. The file is then read with decoders that
// share nothing with the program: qsr_dump takes the VP8 frames of the
// picture streams out as IVF for vpxdec and their JPEG pictures as files
// for djpeg, and the speex frames go to speexdec in an Ogg stream.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "camera/camera_host.h"
#include "demo_call_sides.h"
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

using demo_call_sides::eventually;
using demo_call_sides::k_client_hz;
using demo_call_sides::k_desk_hz;
using demo_call_sides::k_rate;
constexpr int k_width = 320;
constexpr int k_height = 240;
constexpr size_t k_luma = size_t(k_width) * k_height;
constexpr size_t k_i420 = k_luma * 3 / 2;
// The high snapshot row's size.
constexpr uint32_t k_snapshot_width = 160;
constexpr uint32_t k_snapshot_height = 120;
// The recording copies of either side's stream (sound and pictures) the
// client counts before the viewers change to snapshots: a few seconds of
// the call.
constexpr int k_recorded_copies = 400;
// The copies counted after both streams changed, before the recording
// stops: about seven seconds of sound, and as many snapshots (one a
// second).
constexpr int k_snapshot_copies = 350;
// The high snapshot quality in the peer's offer as either side numbers it
// (the VP8 row is "0").
constexpr const char* k_snapshot_row = "1";
// Pictures a snapshot stream holds at the least.
constexpr size_t k_least_snapshots = 4;
// A recorded stream holds at least two seconds of pictures (10 a second)
// and of sound (50 frames a second).
constexpr size_t k_least_pictures = 20;
constexpr size_t k_least_sound_frames = 100;
// Every decoded picture against its bars as the encoder took them; the
// VP8 row keeps them at 55 dB or more (mean about 64 dB) on this machine,
// the JPEG one at 70 quality at about 48 dB.
constexpr double k_least_luma_db = 30.0;
// A snapshot against the camera's picture: the row's 160x120 on the way
// to the codec's 320x240 costs the bars' edges, 29 to 33 dB on this
// machine.
constexpr double k_least_snapshot_camera_db = 27.0;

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

// The luma plane of a 320x240 picture.
std::vector<uint8_t> luma_of(const Pelnor::VideoFrameRef& frame) {
  const Pelnor::VideoFrameRef planar = frame ? Pelnor::convertFrame(frame, Pelnor::fourcc("YU12")) : frame;
  if (!planar) return {};
  const Pelnor::FrameBytes bytes = Pelnor::frameBytes(*planar);
  if (bytes.length < k_luma) return {};
  return std::vector<uint8_t>(bytes.data, bytes.data + k_luma);
}

Pelnor::VideoFrameRef bars_of(uint32_t number) {
  const std::vector<uint8_t> bars = quor::camera::numbered_bars(number, k_width, k_height);
  return Pelnor::makeFrame(Pelnor::makeFormat(k_width, k_height, Pelnor::fourcc("BGR4")), bars.data(), bars.size());
}

// The luma plane of the bars of that frame number, as the VP8 encoder's
// input carries it.
std::vector<uint8_t> reference_luma(uint32_t number) { return luma_of(bars_of(number)); }

// The bars as the JPEG encoder takes them, as RGB by way of 4:2:0 YUV,
// whose conversion back to RGB keeps the luma's 16..235 range.
Pelnor::VideoFrameRef snapshot_rgb(const Pelnor::VideoFrameRef& bars) {
  return Pelnor::convertFrame(bars, Pelnor::fourcc("RGB3"));
}

// The luma plane of the bars of that frame number as the JPEG encoder's
// input carries it: the handler scales the camera's pictures to the row's
// size, and the encoder takes them back to its fixed 320x240.
std::vector<uint8_t> snapshot_input_luma(uint32_t number) {
  const Pelnor::VideoFrameRef row_size = Pelnor::scaleFrame(bars_of(number), k_snapshot_width, k_snapshot_height);
  const Pelnor::VideoFrameRef rgb = row_size ? snapshot_rgb(row_size) : row_size;
  return luma_of(rgb ? Pelnor::scaleFrame(rgb, k_width, k_height) : rgb);
}

// The same without the row's size on the way: the camera's picture that
// the snapshot stands for.
std::vector<uint8_t> snapshot_bars_luma(uint32_t number) { return luma_of(snapshot_rgb(bars_of(number))); }

// The luma plane of a 320x240 RGB picture, by the conversion the
// snapshots' reference takes.
std::vector<uint8_t> luma_of_rgb(const std::string& rgb) {
  return luma_of(
      Pelnor::makeFrame(Pelnor::makeFormat(k_width, k_height, Pelnor::fourcc("RGB3")), rgb.data(), rgb.size()));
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

// A snapshot quality's picture, by its start-of-image marker.
bool jpeg_picture(const std::string& payload) { return payload.rfind("\xFF\xD8\xFF", 0) == 0; }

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

// The frame number each luma plane shows, and its PSNR against the
// reference of that number.
struct bars_figures {
  std::vector<uint32_t> numbers;
  double least = 99.0, mean = 0;
};
bars_figures against_bars(const std::vector<const uint8_t*>& lumas,
                          std::vector<uint8_t> (*reference_of)(uint32_t number)) {
  bars_figures figures;
  double sum = 0;
  for (const uint8_t* luma : lumas) {
    const uint32_t number = pelnor_testing::read_number(luma, k_width);
    const std::vector<uint8_t> reference = reference_of(number);
    const double db = reference.size() == k_luma ? pelnor_testing::psnr(luma, reference.data(), k_luma) : 0;
    figures.numbers.push_back(number);
    figures.least = std::min(figures.least, db);
    sum += db;
  }
  figures.mean = lumas.empty() ? 0 : sum / double(lumas.size());
  return figures;
}

// A binary PPM as djpeg writes it: "P6", width, height, 255, then the
// R, G, B bytes of each pixel.
struct ppm_picture {
  int width = 0, height = 0;
  std::string rgb;
};
std::optional<ppm_picture> read_ppm(const std::string& bytes) {
  ppm_picture picture;
  int maximum = 0, consumed = 0;
  if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &picture.width, &picture.height, &maximum, &consumed) != 3 ||
      maximum != 255 || picture.width <= 0 || picture.height <= 0) {
    return std::nullopt;
  }
  // One white-space byte ends the header.
  picture.rgb = bytes.substr(size_t(consumed) + 1);
  if (picture.rgb.size() != size_t(picture.width) * picture.height * 3) return std::nullopt;
  return picture;
}

class DemoVideoCall : public testing::Test {
protected:
  DemoVideoCall() {
    for (const auto& [side, hz] : demo_call_sides::k_sides) {
      fs::create_directories(home(side));
      fs::create_directories(cameras(side));
      vexa_testing::write_file(host_file(side),
                               demo_call_sides::sound_host(hz, folder_.file(side + ".speaker.raw")));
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
                               "--print-state", "recording.destination", "--print-state", "talk.video.image.remote",
                               "--print-state", "talk.video.image.local", "--print-recording", "--input", input(side),
                               "--answers", answers(), "--quiet",
                               // The plain microphone without echo cancellation or gain:
                               // nothing echoes on the virtual devices, and a canceller or
                               // a noise filter (the voice device runs both whatever the
                               // settings say) wears a steady tone down in a long call and,
                               // starved of processor time, lets the far side's tone into
                               // the near side's voice. Both have tests of their own.
                               "--setting", "talk.system_audio_mode=false", "--setting",
                               "talk.echo_cancelation=false", "--setting", "talk.auto_gain=false"});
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

  // The last count of a source's recording copies the client printed.
  int64_t client_copies(const std::string& source) const {
    const std::vector<std::string> counts = demo_program::lines_after(client_->lines(), "recording " + source + " ");
    return counts.empty() ? 0 : std::stoll(counts.back());
  }

  // Takes a picture stream's VP8 frames out of the file, decodes them with
  // vpxdec and checks every picture against the bars of the number it
  // shows.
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
    std::vector<const uint8_t*> lumas;
    for (size_t n = 0; n < count; ++n) lumas.push_back(reinterpret_cast<const uint8_t*>(pictures.data()) + n * k_i420);
    bars_figures figures = against_bars(lumas, reference_luma);
    std::printf("[ figures  ] %s VP8 pictures %zu, luma PSNR least %.2f dB, mean %.2f dB\n", stream.source.c_str(),
                count, figures.least, figures.mean);
    EXPECT_GE(figures.least, k_least_luma_db) << "mean " << figures.mean << " dB over " << count << " pictures";
    // The bars moved: the pictures carry more than a single frame number.
    std::vector<uint32_t>& numbers = figures.numbers;
    std::sort(numbers.begin(), numbers.end());
    EXPECT_GE(size_t(std::unique(numbers.begin(), numbers.end()) - numbers.begin()), k_least_pictures);
  }

  // Takes a picture stream's JPEG pictures out of the file, one file each,
  // decodes each with djpeg and checks it against the bars of the number
  // it shows; the numbers grow from picture to picture.
  void check_snapshots(const std::string& file, const stream_ref& stream, size_t recorded) {
    SCOPED_TRACE("snapshots of video stream " + std::to_string(stream.id) + " " + stream.source);
    const std::string folder = folder_.file(stream.source + ".jpeg");
    const std::string taken = folder_.file(stream.source + ".extract-jpeg.out");
    ASSERT_EQ(run_tool({QSR_DUMP_PATH, file, "--extract-jpeg", std::to_string(stream.id), folder}, taken), 0)
        << vexa_testing::read_file(taken + ".err");
    const std::vector<std::string> written = net_test::lines_of(vexa_testing::read_file(taken));
    ASSERT_EQ(written.size(), recorded) << vexa_testing::read_file(taken);
    std::vector<std::vector<uint8_t>> lumas;
    for (size_t n = 0; n < recorded; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "/%05zu.jpg", n + 1);
      const std::string jpeg = folder + name, ppm = folder + name + ".ppm";
      SCOPED_TRACE(jpeg);
      ASSERT_EQ(written[n].rfind(jpeg + " ", 0), 0u) << written[n];
      ASSERT_EQ(run_tool({"djpeg", "-pnm", "-outfile", ppm, jpeg}, ppm + ".djpeg.out"), 0)
          << vexa_testing::read_file(ppm + ".djpeg.out.err");
      const std::optional<ppm_picture> picture = read_ppm(vexa_testing::read_file(ppm));
      ASSERT_TRUE(picture) << "djpeg wrote no colour picture";
      // The codec takes its pictures at 320x240 whatever the row's play size.
      ASSERT_EQ(picture->width, k_width);
      ASSERT_EQ(picture->height, k_height);
      lumas.push_back(luma_of_rgb(picture->rgb));
      ASSERT_EQ(lumas.back().size(), k_luma);
    }
    std::vector<const uint8_t*> planes;
    for (const std::vector<uint8_t>& luma : lumas) planes.push_back(luma.data());
    const bars_figures figures = against_bars(planes, snapshot_input_luma);
    const bars_figures camera = against_bars(planes, snapshot_bars_luma);
    std::printf("[ figures  ] %s JPEG pictures %zu, luma PSNR least %.2f dB, mean %.2f dB; against the camera's "
                "bars least %.2f dB, mean %.2f dB\n",
                stream.source.c_str(), recorded, figures.least, figures.mean, camera.least, camera.mean);
    EXPECT_GE(figures.least, k_least_luma_db) << "mean " << figures.mean << " dB over " << recorded << " pictures";
    EXPECT_GE(camera.least, k_least_snapshot_camera_db) << "mean " << camera.mean << " dB";
    for (size_t n = 1; n < figures.numbers.size(); ++n) {
      EXPECT_GT(figures.numbers[n], figures.numbers[n - 1]) << "picture " << n + 1;
    }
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

  // Both viewers change to the high snapshot quality at once: each asks the
  // other side's encoder for the JPEG row while its own encoder is being
  // changed. On the client the peer's pictures and its own preview then
  // play at the row's size.
  const std::string change = std::string(R"({"action":"change_quality","id":")") + k_snapshot_row + R"(","side":"0"})";
  calls("client", "talk", "talk.video_handler", change);
  calls("desk", "talk", "talk.video_handler", change);
  const auto plays_snapshots = [&](const std::string& side) {
    const std::vector<std::string> images =
        demo_program::lines_after(client_->lines(), "state talk.video.image." + side + " ");
    return !images.empty() && images.back().find("\"height\":120,") != std::string::npos &&
           images.back().find("\"width\":160}") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return plays_snapshots("remote") && plays_snapshots("local"); })) << both();
  const int64_t local_copies = client_copies("local"), remote_copies = client_copies("remote");
  ASSERT_TRUE(eventually([&] {
    return client_copies("local") >= local_copies + k_snapshot_copies &&
           client_copies("remote") >= remote_copies + k_snapshot_copies;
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
    // The stream's VP8 frames, then its JPEG pictures.
    const std::vector<std::string> records = payloads(contents, "video", stream.source, "_");
    const auto vp8 = [](const std::string& record) { return !jpeg_picture(record); };
    EXPECT_TRUE(std::is_partitioned(records.begin(), records.end(), vp8))
        << stream.source << ": a VP8 frame after a JPEG picture";
    const auto snapshots = std::partition_point(records.begin(), records.end(), vp8);
    // What follows the first key frame, where decoding begins.
    const auto key = std::find_if(records.begin(), snapshots,
                                  [](const std::string& frame) { return !frame.empty() && (frame[0] & 1) == 0; });
    const size_t recorded = size_t(snapshots - key), snapshot_count = size_t(records.end() - snapshots);
    EXPECT_GE(recorded, k_least_pictures) << listing;
    check_pictures(file, stream, recorded);
    EXPECT_GE(snapshot_count, k_least_snapshots) << listing;
    check_snapshots(file, stream, snapshot_count);
  }

  // The client's own voice and the desk's as it arrived.
  check_sound(payloads(contents, "speex", "local", "_"), "local", k_client_hz);
  check_sound(payloads(contents, "speex", "remote", "_"), "remote", k_desk_hz);
}

}  // namespace
