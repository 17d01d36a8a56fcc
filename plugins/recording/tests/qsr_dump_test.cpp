// qsr_dump on a file the recorder wrote: the listing, a raw stream and a
// VP8 "video" stream taken out as IVF, a stream that went on with JPEG
// pictures taken out as one file each, and malformed input.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files/xfile.h"
#include "recording/recorder.h"
#include "recording/recording_reader.h"
#include "recording_packets.h"
#include "support/media.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

struct run_result {
  int status = -1;
  std::string out;
};

run_result run(const std::string& arguments) {
  run_result result;
  FILE* pipe = popen((std::string(QSR_DUMP_PATH) + " " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The first bytes of a VP8 key frame of w x h, then filler.
std::string key_frame(int w, int h, char fill) {
  std::string frame = {char(0x50), char(0x02), char(0x00), char(0x9d), char(0x01), char(0x2a),
                       char(w & 0xFF), char(w >> 8), char(h & 0xFF), char(h >> 8)};
  return frame + std::string(20, fill);
}

// The start of a JPEG picture (start of image, an APP0 marker), then a
// text that tells the pictures apart.
std::string jpeg_picture(const std::string& text) { return std::string("\xFF\xD8\xFF\xE0", 4) + text; }

// A file of one source's "video" frames, 100 ms apart from time 0.
void record_video(const std::string& path, const std::vector<std::string>& frames) {
  vexa_testing::manual_clock clock;
  auto recorder = quor_recording::get_recorder();
  recorder->start(std::make_unique<vexa::xfile>(path, vexa::xfile::mode_write), {}, false);
  for (const std::string& frame : frames) {
    netbuf packet = rec_data(frame, "video", "remote", "_");
    recorder->write(packet);
    recorder->wait_for_jobs();
    clock.advance(100);
  }
  recorder->close();
  recorder->wait_for_jobs();
}

class qsr_dump_test : public testing::Test {
protected:
  void SetUp() override {
    vexa_testing::manual_clock clock;
    auto recorder = quor_recording::get_recorder();
    recorder->start(std::make_unique<vexa::xfile>(path, vexa::xfile::mode_write),
                    {{"GRID", "g1"}, {"CODE", "987654321"}}, false);
    const auto send = [&](const std::string& payload, const std::string& kind, const std::string& channel) {
      netbuf packet = rec_data(payload, kind, "local", channel);
      recorder->write(packet);
      recorder->wait_for_jobs();
      clock.advance(40);
    };
    send("opts-row", "video", "opts");
    send(frames[0], "video", "_");
    send("screen-1", "vnc", "0");
    send(frames[1], "video", "_");
    send("screen-2", "vnc", "0");
    recorder->close();
    recorder->wait_for_jobs();
  }

  vexa_testing::temp_folder dir;
  const std::string path = dir.file("session.qsr");
  const std::vector<std::string> frames = {key_frame(320, 240, 'a'), std::string("\x51\x03\x00inter", 8)};
};

TEST_F(qsr_dump_test, lists_header_streams_and_totals) {
  const run_result listed = run(path);
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("header CODE=*\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("header GRID=g1\n"), std::string::npos);
  EXPECT_NE(listed.out.find("header MODULE=QuorLumvar\n"), std::string::npos);
  EXPECT_NE(listed.out.find("video/local/opts records 1 bytes 8 time 0..0 ms\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("video/local/_ records 2 bytes 38 time 40..120 ms\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("vnc/local/0 records 2 bytes 16 time 80..160 ms\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("total 3 streams 5 records 0.2 s\n"), std::string::npos) << listed.out;
}

TEST_F(qsr_dump_test, extracts_vp8_as_ivf_and_other_streams_raw) {
  const auto file = quor_recording::read_recording_file(path);
  ASSERT_EQ(file.streams.size(), 3u);
  const std::string video = std::to_string(file.streams[1].id), screen = std::to_string(file.streams[2].id);

  ASSERT_EQ(run(path + " --extract " + video + " " + dir.file("video.ivf")).status, 0);
  const pelnor_testing::bytes ivf = pelnor_testing::read_file(dir.file("video.ivf"));
  ASSERT_GE(ivf.size(), 32u);
  EXPECT_EQ(std::string(ivf.begin(), ivf.begin() + 4), "DKIF");
  EXPECT_EQ(std::string(ivf.begin() + 8, ivf.begin() + 12), "VP80");
  EXPECT_EQ(ivf[12] | ivf[13] << 8, 320);
  EXPECT_EQ(ivf[14] | ivf[15] << 8, 240);
  const auto ivf_frames = pelnor_testing::ivf_frames(ivf);
  ASSERT_EQ(ivf_frames.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::string(ivf_frames[i].data.begin(), ivf_frames[i].data.end()), frames[i]);
    EXPECT_EQ(ivf_frames[i].pts, 80 * i);
  }

  ASSERT_EQ(run(path + " --extract " + screen + " " + dir.file("screen.raw")).status, 0);
  EXPECT_EQ(vexa_testing::read_file(dir.file("screen.raw")), "screen-1screen-2");
}

// A recording that began during a call joins the picture stream between
// key frames: the IVF starts at the first key frame, its time at 0.
TEST_F(qsr_dump_test, a_vp8_stream_joined_between_key_frames_starts_at_its_first_key_frame) {
  const std::string joined = dir.file("joined.qsr");
  record_video(joined, {frames[1], frames[1], key_frame(160, 120, 'b'), frames[1]});
  const auto file = quor_recording::read_recording_file(joined);
  ASSERT_EQ(file.streams.size(), 1u);
  ASSERT_EQ(run(joined + " --extract " + std::to_string(file.streams[0].id) + " " + dir.file("joined.ivf")).status, 0);
  const pelnor_testing::bytes ivf = pelnor_testing::read_file(dir.file("joined.ivf"));
  ASSERT_GE(ivf.size(), 32u);
  EXPECT_EQ(std::string(ivf.begin(), ivf.begin() + 4), "DKIF");
  EXPECT_EQ(ivf[12] | ivf[13] << 8, 160);
  EXPECT_EQ(ivf[14] | ivf[15] << 8, 120);
  const auto ivf_frames = pelnor_testing::ivf_frames(ivf);
  ASSERT_EQ(ivf_frames.size(), 2u);
  EXPECT_EQ(std::string(ivf_frames[0].data.begin(), ivf_frames[0].data.end()), key_frame(160, 120, 'b'));
  EXPECT_EQ(ivf_frames[0].pts, 0u);
  EXPECT_EQ(ivf_frames[1].pts, 100u);
}

// A viewer that changes to a snapshot quality mid-call: the peer's VP8
// frames go on as JPEG pictures in the same stream, and back again.
TEST_F(qsr_dump_test, a_stream_changed_to_snapshots_gives_its_vp8_frames_as_ivf_and_each_jpeg_as_a_file) {
  const std::string changed = dir.file("changed.qsr");
  const std::vector<std::string> recorded = {frames[0], frames[1], jpeg_picture("first"), jpeg_picture("second"),
                                             key_frame(320, 240, 'c'), frames[1]};
  record_video(changed, recorded);
  const auto file = quor_recording::read_recording_file(changed);
  ASSERT_EQ(file.streams.size(), 1u);
  const std::string id = std::to_string(file.streams[0].id);

  ASSERT_EQ(run(changed + " --extract " + id + " " + dir.file("changed.ivf")).status, 0);
  const pelnor_testing::bytes ivf = pelnor_testing::read_file(dir.file("changed.ivf"));
  ASSERT_GE(ivf.size(), 32u);
  EXPECT_EQ(ivf[24] | ivf[25] << 8, 4) << "the header's frame count";
  const auto ivf_frames = pelnor_testing::ivf_frames(ivf);
  ASSERT_EQ(ivf_frames.size(), 4u);
  const size_t vp8[] = {0, 1, 4, 5};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(ivf_frames[i].data.begin(), ivf_frames[i].data.end()), recorded[vp8[i]]) << i;
    EXPECT_EQ(ivf_frames[i].pts, 100 * vp8[i]) << i;
  }

  // Into a folder that is not there yet.
  const std::string pictures = dir.file("pictures/remote");
  const run_result taken = run(changed + " --extract-jpeg " + id + " " + pictures);
  ASSERT_EQ(taken.status, 0) << taken.out;
  EXPECT_EQ(taken.out, pictures + "/00001.jpg 200 ms\n" + pictures + "/00002.jpg 300 ms\n");
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(pictures)) written.push_back(entry.path().string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{pictures + "/00001.jpg", pictures + "/00002.jpg"}));
  EXPECT_EQ(vexa_testing::read_file(pictures + "/00001.jpg"), recorded[2]);
  EXPECT_EQ(vexa_testing::read_file(pictures + "/00002.jpg"), recorded[3]);
}

// Streams without JPEG pictures: a VP8-only video stream and a screen
// stream whose bytes happen to begin as a JPEG picture does.
TEST_F(qsr_dump_test, a_stream_without_jpeg_pictures_gives_no_pictures_and_status_1) {
  const std::string screen_path = dir.file("screen.qsr");
  {
    vexa_testing::manual_clock clock;
    auto recorder = quor_recording::get_recorder();
    recorder->start(std::make_unique<vexa::xfile>(screen_path, vexa::xfile::mode_write), {}, false);
    netbuf packet = rec_data(jpeg_picture("screen"), "vnc", "desk", "0");
    recorder->write(packet);
    recorder->close();
    recorder->wait_for_jobs();
  }
  const auto video = quor_recording::read_recording_file(path);
  const auto screen = quor_recording::read_recording_file(screen_path);
  ASSERT_EQ(screen.streams.size(), 1u);
  const struct {
    std::string file, id;
  } cases[] = {{path, std::to_string(video.streams[1].id)}, {screen_path, std::to_string(screen.streams[0].id)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " stream " + c.id);
    const std::string folder = dir.file("none-" + c.id);
    const run_result taken = run(c.file + " --extract-jpeg " + c.id + " " + folder);
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.out.find("no JPEG pictures in stream " + c.id), std::string::npos) << taken.out;
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
}

TEST_F(qsr_dump_test, bad_input_ends_with_status_1) {
  vexa_testing::write_file(dir.file("cut.qsr"), vexa_testing::read_file(path).substr(0, 100) + "Z");
  const run_result cut = run(dir.file("cut.qsr"));
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("malformed recording: "), std::string::npos) << cut.out;
  const run_result unknown = run(path + " --extract 99999 " + dir.file("none"));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("no stream 99999"), std::string::npos) << unknown.out;
  const run_result unknown_pictures = run(path + " --extract-jpeg 99999 " + dir.file("none"));
  EXPECT_EQ(unknown_pictures.status, 1);
  EXPECT_NE(unknown_pictures.out.find("no stream 99999"), std::string::npos) << unknown_pictures.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("none")));
  // A folder in the place of a file.
  vexa_testing::write_file(dir.file("plain"), "");
  record_video(dir.file("snapshots.qsr"), {jpeg_picture("only")});
  const auto snapshots = quor_recording::read_recording_file(dir.file("snapshots.qsr"));
  const run_result blocked = run(dir.file("snapshots.qsr") + " --extract-jpeg " +
                                 std::to_string(snapshots.streams[0].id) + " " + dir.file("plain"));
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.out.find("cannot make " + dir.file("plain")), std::string::npos) << blocked.out;
}

TEST_F(qsr_dump_test, other_arguments_end_with_the_usage_and_status_2) {
  for (const std::string& arguments :
       {std::string(), path + " --extract-jpeg 1", path + " --jpeg 1 " + dir.file("x")}) {
    SCOPED_TRACE(arguments);
    const run_result wrong = run(arguments);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.out.find("qsr_dump FILE --extract-jpeg ID DIR"), std::string::npos) << wrong.out;
  }
}

}  // namespace
