#include "camera/v4l2_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "camera_testing/scripted_v4l2.h"
#include "testing/support.h"

namespace {

using camera_testing::scripted_camera;
using camera_testing::step;

struct delivered {
  int width, height;
  uint32_t fourcc;
  std::vector<uint8_t> data;
};

// A root with the scripted cameras' nodes as plain files.
struct scripted_root {
  vexa_testing::temp_folder folder;
  std::shared_ptr<camera_testing::scripted_v4l2> io;
  std::unique_ptr<quor::camera::v4l2_host> host;
  explicit scripted_root(std::vector<scripted_camera> cameras) {
    for (const scripted_camera& c : cameras) std::ofstream(folder.file(c.node)) << "";
    std::filesystem::create_directory(folder.file("by-id"));
    io = std::make_shared<camera_testing::scripted_v4l2>(folder.path(), cameras);
    host = std::make_unique<quor::camera::v4l2_host>(folder.path(), folder.file("by-id"), io);
  }
};

step frame_step(std::vector<uint8_t> data, int64_t at_us) {
  step s;
  s.data = std::move(data);
  s.timestamp_us = at_us;
  return s;
}

TEST(V4l2Host, ListingSkipsMetadataNodesAndNamesByIdLinks) {
  scripted_camera camera{.node = "video0", .card = "Desk Cam", .steps = {}};
  scripted_camera metadata{.node = "video1", .card = "Desk Cam", .device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, .steps = {}};
  scripted_camera other{.node = "video2", .card = "Other Cam", .bus = "usb-3", .steps = {}};
  scripted_root root({camera, metadata, other});
  std::filesystem::create_symlink("../video0", root.folder.file("by-id/usb-Desk_Cam-video-index0"));
  const auto cameras = root.host->cameras();
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].id, "usb-Desk_Cam-video-index0");
  EXPECT_EQ(cameras[0].name, "Desk Cam");
  EXPECT_EQ(cameras[0].position, quor::camera::position::unspecified);
  EXPECT_EQ(cameras[1].id, "usb-3:Other Cam");
  EXPECT_EQ(root.io->open_count(), 0) << "listing leaves no node open";
}

// Each camera of the table plays its script once; what reaches the frame
// callback is compared with what the row expects.
TEST(V4l2Host, CamerasFromTheTable) {
  const std::vector<uint8_t> plain = camera_testing::yuyv_rows(320, 240, 0);
  const std::vector<uint8_t> padded = camera_testing::yuyv_rows(320, 240, 64);
  const std::vector<uint8_t> large = camera_testing::yuyv_rows(640, 480, 0);
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  step interrupted, again, gone, short_frame = frame_step(plain, 100000);
  interrupted.what = step::interrupted;
  again.what = step::again;
  gone.what = step::gone;
  short_frame.bytesused = int64_t(plain.size()) - 1;
  struct Case {
    const char* name;
    scripted_camera camera;
    std::vector<size_t> sizes;  // of the frames delivered
    int width, height;
    uint32_t fourcc;
    bool removal;
  };
  const Case cases[] = {
      {"YUYV at 320 x 240", {.node = "video0", .steps = {frame_step(plain, 0), frame_step(plain, 100000)}},
       {153600, 153600}, 320, 240, V4L2_PIX_FMT_YUYV, false},
      {"padded rows are copied row by row", {.node = "video0", .row_padding = 64, .steps = {frame_step(padded, 0)}},
       {153600}, 320, 240, V4L2_PIX_FMT_YUYV, false},
      {"a forced 640 x 480", {.node = "video0", .width = 640, .height = 480, .steps = {frame_step(large, 0)}},
       {614400}, 640, 480, V4L2_PIX_FMT_YUYV, false},
      {"an MJPG camera", {.node = "video0", .formats = {V4L2_PIX_FMT_MJPEG}, .steps = {frame_step(jpeg, 0)}}, {4}, 320,
       240, V4L2_PIX_FMT_MJPEG, false},
      {"the rate refused: thinned by timestamp",
       {.node = "video0",
        .refuse_rate = true,
        .steps = {frame_step(plain, 0), frame_step(plain, 33000), frame_step(plain, 66000), frame_step(plain, 100000),
                  frame_step(plain, 133000), frame_step(plain, 200000)}},
       {153600, 153600, 153600}, 320, 240, V4L2_PIX_FMT_YUYV, false},
      {"EINTR, EAGAIN and a short frame are passed over",
       {.node = "video0", .steps = {interrupted, again, short_frame, frame_step(plain, 200000)}}, {153600}, 320, 240,
       V4L2_PIX_FMT_YUYV, false},
      {"ENODEV mid-stream", {.node = "video0", .steps = {frame_step(plain, 0), gone, frame_step(plain, 100000)}},
       {153600}, 320, 240, V4L2_PIX_FMT_YUYV, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_root root({c.camera});
    std::atomic<int> changes{0};
    root.host->set_change_listener([&] { ++changes; });
    const auto cameras = root.host->cameras();
    ASSERT_EQ(cameras.size(), 1u);
    root.host->open(cameras[0].id);
    std::mutex mutex;
    std::vector<delivered> frames;
    root.host->start([&](const quor::camera::frame& f) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back({f.width, f.height, f.fourcc, std::vector<uint8_t>(f.data, f.data + f.length)});
    });
    ASSERT_TRUE(vexa_testing::eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return frames.size() >= c.sizes.size() && (!c.removal || changes > 0);
    }));
    root.host->close();
    EXPECT_EQ(root.io->open_count(), 0) << "a clean close";
    ASSERT_EQ(frames.size(), c.sizes.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].data.size(), c.sizes[i]);
      EXPECT_EQ(frames[i].width, c.width);
      EXPECT_EQ(frames[i].height, c.height);
      EXPECT_EQ(frames[i].fourcc, c.fourcc);
    }
    if (c.fourcc == V4L2_PIX_FMT_YUYV) {
      // Row y holds y + 1 everywhere: no row starts in another.
      const delivered& f = frames[0];
      for (int y = 0; y < f.height; ++y) ASSERT_EQ(f.data[size_t(y) * f.width * 2 + f.width], uint8_t(y + 1)) << y;
    }
    if (c.removal) {
      EXPECT_GE(changes.load(), 1);
      EXPECT_TRUE(root.host->cameras().empty());
    }
  }
}

// A real capture node, when this machine has one.
TEST(V4l2Host, RealDevice) {
  quor::camera::v4l2_host host("/dev", "/dev/v4l/by-id", quor::camera::system_v4l2_io());
  const auto cameras = host.cameras();
  if (cameras.empty()) GTEST_SKIP() << "no capture node opens here (no device, no loopback module)";
  const std::string listed = vexa_testing::run_tool("v4l2-ctl --list-devices 2>/dev/null", "");
  EXPECT_NE(listed.find(cameras[0].name), std::string::npos) << listed;
  host.open(cameras[0].id);
  std::atomic<int> frames{0};
  host.start([&](const quor::camera::frame& f) {
    if (f.length > 0) ++frames;
  });
  EXPECT_TRUE(vexa_testing::eventually([&] { return frames >= 20; }, std::chrono::seconds(30)));
  host.close();
}

}  // namespace
