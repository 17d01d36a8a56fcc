/*
 * Takes 20 pictures from a real camera to an encoded VP8 file and has an outside decoder read it.
 * The camera host goes in first, since System::initialize and the capture driver work on the
 * cameras it lists. A frame_collector joined to the device's frame signal gathers the pictures.
 * Encoding starts after the device is told to close, and works on the list copied from the
 * collector.
 */
#include <gtest/gtest.h>

#include <memory>

#include "camera/v4l2_host.h"
#include "pelnor/capture_device.h"
#include "pelnor/pixels.h"
#include "pelnor/system.h"
#include "pelnor/video_codec.h"
#include "support/frame_collector.h"
#include "support/media.h"
#include "testing/support.h"

namespace {

using namespace pelnor_testing;

// The machine's first camera, where there is one: listed as v4l2-ctl lists
// it, 20 pictures of 320 x 240 "BGR4" captured through the camera session
// and encoded to VP8 that vpxdec decodes back to 20 pictures.
TEST(RealCamera, TwentyPicturesCapturedAndEncoded) {
  auto host = std::make_shared<quor::camera::v4l2_host>("/dev", "/dev/v4l/by-id", quor::camera::system_v4l2_io());
  const std::vector<quor::camera::camera_info> cameras = host->cameras();
  // Skips before the host is installed, so a machine without a camera has nothing to undo; past
  // this point cameras[0] exists.
  if (cameras.empty()) GTEST_SKIP() << "no capture node opens here (no device, no loopback module)";
  const bytes listed = command_output("v4l2-ctl --list-devices 2>/dev/null");
  EXPECT_NE(std::string(listed.begin(), listed.end()).find(cameras[0].name), std::string::npos);

  Pelnor::AVFoundation::useCameraHost(host);
  Pelnor::System::initialize("");
  auto driver = Pelnor::CaptureDeviceDriver::instance();
  ASSERT_TRUE(driver);
  auto device = driver->deviceById(cameras[0].id);
  ASSERT_TRUE(device);
  vexa::refc_obj<frame_collector> seen(new frame_collector);
  device->frameSignal.connect(seen.raw(), &frame_collector::onFrame);
  device->configure({});
  device->startLater();
  // At least 20, not exactly: more frames may arrive before the close takes effect, and the loop
  // below takes the first 20.
  ASSERT_TRUE(vexa_testing::eventually([&] { return seen->count() >= 20; }, std::chrono::seconds(30)));
  device->closeLater();
  const std::vector<Pelnor::VideoFrameRef> frames = seen->frames();

  const Pelnor::VideoFormat yu12 = Pelnor::makeFormat(320, 240, Pelnor::fourcc("YU12"));
  auto encoder = Pelnor::VideoCodec::createEncoder("vp8-libvpx", yu12, {1000, 10}, false);
  ASSERT_TRUE(encoder);
  std::vector<ivf_frame> packets;
  for (size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const Pelnor::VideoFrameRef& picture = frames[i];
    ASSERT_EQ(picture->format, Pelnor::makeFormat(320, 240, Pelnor::fourcc("BGR4")));
    const Pelnor::VideoFrameRef planar = Pelnor::convertFrame(picture, Pelnor::fourcc("YU12"));
    ASSERT_TRUE(planar);
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    encoder->encode(planar, out);
    ASSERT_FALSE(data_of(out).empty());
    // Timestamps rise by 1000000 a picture, from 0 to 19000000.
    packets.push_back({data_of(out), uint64_t(i) * 1000000});
  }
  vexa_testing::temp_folder folder;
  const std::string ivf = folder.file("camera.ivf");
  write_file(ivf, ivf_file(320, 240, 10000000, 1, packets));
  // An I420 picture takes 320 * 240 * 3 / 2 = 115200 bytes, so 20 make 2304000. The size proves
  // that no picture was lost, not that the pixels match.
  EXPECT_EQ(command_output("vpxdec --i420 -o - '" + ivf + "' 2>/dev/null").size(), size_t(320 * 240 * 3 / 2 * 20));
  Pelnor::AVFoundation::useCameraHost(nullptr);
}

}  // namespace
