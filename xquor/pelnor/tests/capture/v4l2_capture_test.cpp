/*
 * Plays scripted cameras through the real V4L2 host and counts, sizes and checks the frames that
 * come out. The scripts are made first, from ffmpeg and cjpeg output and generated YUYV rows, and
 * scripted_v4l2 serves them beneath the host in place of devices. The host is installed before the
 * System starts, and then each camera in turn is started, awaited and closed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "camera/v4l2_host.h"
#include "camera_testing/scripted_v4l2.h"
#include "pelnor/capture_device.h"
#include "pelnor/system.h"
#include "support/frame_collector.h"
#include "support/media.h"
#include "testing/support.h"

namespace {

using camera_testing::scripted_camera;
using camera_testing::step;

// Makes one step of a camera's script, a frame's bytes and its time in microseconds. The data
// comes by value, so the same JPEG can serve two steps.
step frame_step(std::vector<uint8_t> data, int64_t at_us) {
  step s;
  s.data = std::move(data);
  s.timestamp_us = at_us;
  return s;
}

// Scripted V4L2 cameras through the camera session: every frame reaches
// the device as 320 x 240 "BGR4", a torn MJPG frame is dropped and the next
// one delivered.
TEST(V4l2Capture, FramesBecome320x240Bgr4) {
  vexa_testing::temp_folder folder;
  const std::string ppm = folder.file("in.ppm");
  pelnor_testing::write_file(ppm, pelnor_testing::command_output(
                                      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240 -frames:v 1 "
                                      "-f image2pipe -vcodec ppm -"));
  const std::vector<uint8_t> jpeg = pelnor_testing::command_output("cjpeg -quality 80 '" + ppm + "'");
  // Half of the file has the start marker but not the end marker. It stands between two whole
  // pictures, so the second delivery shows that capture goes on after it.
  const std::vector<uint8_t> torn(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  scripted_camera mjpg{.node = "video0", .card = "MJPG Cam", .bus = "usb-1", .formats = {V4L2_PIX_FMT_MJPEG},
                       .steps = {frame_step(jpeg, 0), frame_step(torn, 100000), frame_step(jpeg, 200000)}};
  // Twice the wanted size each way, so its frame must be scaled down to pass.
  scripted_camera large{.node = "video2", .card = "Large Cam", .bus = "usb-2", .width = 640, .height = 480,
                        .steps = {frame_step(camera_testing::yuyv_rows(640, 480, 0), 0)}};
  // Empty files give the host's device folder an entry for each node; the pictures come from the
  // scripts.
  std::ofstream(folder.file("video0")) << "";
  std::ofstream(folder.file("video2")) << "";
  auto io = std::make_shared<camera_testing::scripted_v4l2>(folder.path(), std::vector<scripted_camera>{mjpg, large});
  Pelnor::AVFoundation::useCameraHost(std::make_shared<quor::camera::v4l2_host>(folder.path(), folder.file("by-id"), io));
  Pelnor::System::initialize("");
  auto driver = Pelnor::CaptureDeviceDriver::instance();
  ASSERT_TRUE(driver);

  struct Case {
    const char* id;
    size_t frames;
  };
  // An id here is the bus, a colon and the card name. The first camera has three steps, one of
  // them torn, which leaves 2 frames.
  const Case cases[] = {{"usb-1:MJPG Cam", 2}, {"usb-2:Large Cam", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto device = driver->deviceById(c.id);
    ASSERT_TRUE(device);
    vexa::refc_obj<pelnor_testing::frame_collector> seen(new pelnor_testing::frame_collector);
    device->frameSignal.connect(seen.raw(), &pelnor_testing::frame_collector::onFrame);
    device->configure({});
    device->startLater();
    ASSERT_TRUE(vexa_testing::eventually([&] { return seen->count() >= c.frames; }));
    device->closeLater();
    const std::vector<Pelnor::VideoFrameRef> got = seen->frames();
    // The wait ends at c.frames or more, so this catches a surplus frame that has arrived by now.
    ASSERT_EQ(got.size(), c.frames);
    for (const Pelnor::VideoFrameRef& f : got) {
      EXPECT_EQ(f->format, Pelnor::makeFormat(320, 240, Pelnor::fourcc("BGR4")));
      EXPECT_EQ(f->data.size(), 320 * 240 * 4);
    }
  }
  // Both devices have been told to close, so no node may still be open.
  EXPECT_EQ(io->open_count(), 0);
  Pelnor::AVFoundation::useCameraHost(nullptr);
}

}  // namespace
