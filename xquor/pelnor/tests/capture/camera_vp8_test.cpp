/*
 * Takes camera pictures through conversion, encoding and an IVF file, then decodes that file with
 * outside tools. The converted pictures are kept as the reference for the decoded ones. The tools
 * vpxdec, ffmpeg and ffprobe must be on the path.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "camera/camera_host.h"
#include "pelnor/capture_device.h"
#include "pelnor/pixels.h"
#include "pelnor/system.h"
#include "pelnor/video_codec.h"
#include "support/frame_collector.h"
#include "support/media.h"
#include "testing/support.h"

namespace {

using namespace pelnor_testing;

// 30 pictures of the virtual camera on the manual tick, in "YU12", through
// the factory's "vp8-libvpx" encoder at 320,240/1000/10 into an IVF file:
// vpxdec and ffmpeg's own decoder agree, close to the source, with key
// frames at 0, 10 and 20 and the camera's frame numbers in order.
TEST(CameraToVp8, ThirtyFramesThroughRealDecoders) {
  vexa_testing::temp_folder folder;
  std::ofstream(folder.file("a.camera")) << "id=cam-a\nname=Bars\n";
  auto host = std::make_shared<quor::camera::virtual_host>(folder.path(), true);
  Pelnor::AVFoundation::useCameraHost(host);
  Pelnor::System::initialize("");
  std::vector<vexa::refc_obj<Pelnor::CaptureDevice>> devices;
  Pelnor::listDevices(Pelnor::System::instance().raw(), devices);
  ASSERT_EQ(devices.size(), 1u);
  vexa::refc_obj<frame_collector> seen(new frame_collector);
  devices[0]->frameSignal.connect(seen.raw(), &frame_collector::onFrame);
  // Configuring opens the device even with no settings; it has to come before the start, which
  // does nothing on a closed device.
  devices[0]->configure({});
  devices[0]->startLater();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(host->tick());
  devices[0]->closeLater();
  const std::vector<Pelnor::VideoFrameRef> frames = seen->frames();
  ASSERT_EQ(frames.size(), 30u);

  const Pelnor::VideoFormat yu12 = Pelnor::makeFormat(320, 240, Pelnor::fourcc("YU12"));
  auto encoder = Pelnor::VideoCodec::createEncoder("vp8-libvpx", yu12, {1000, 10}, false);
  ASSERT_TRUE(encoder);
  std::vector<ivf_frame> packets;
  std::vector<bytes> sources;
  for (size_t i = 0; i < 30; ++i) {
    const Pelnor::VideoFrameRef planar = Pelnor::convertFrame(frames[i], Pelnor::fourcc("YU12"));
    ASSERT_TRUE(planar);
    sources.push_back(data_of(planar));
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    encoder->encode(planar, out);
    // The last two numbers are the depth and the code: 842093913 is "YU12" read as a number.
    EXPECT_EQ(out->description, "vp8/320,240/12,842093913");
    // Times count in units of 1/10000000 second, the rate given to ivf_file below, so a step of
    // 1000000 is 0.1 second, or 10 pictures a second.
    packets.push_back({data_of(out), uint64_t(i) * 1000000});
  }
  const std::string ivf = folder.file("camera.ivf");
  write_file(ivf, ivf_file(320, 240, 10000000, 1, packets));
  const bytes vpxdec = command_output("vpxdec --i420 -o - '" + ivf + "' 2>/dev/null");
  const bytes ffmpeg = command_output("ffmpeg -nostdin -v error -c:v vp8 -i '" + ivf + "' -f rawvideo -pix_fmt yuv420p -");
  // The luma plane has 76800 bytes and the two chroma planes 19200 each, 115200 together.
  const size_t picture = 320 * 240 * 3 / 2;
  ASSERT_EQ(vpxdec.size(), picture * 30);
  // VP8 decoding is exact, so two decoders must agree to the byte; only the comparison with the
  // source needs a tolerance.
  EXPECT_EQ(vpxdec, ffmpeg);
  for (size_t i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(psnr(vpxdec.data() + i * picture, sources[i].data(), picture), 30.0);
    // The number is read from the decoded picture itself, so a lost, repeated or swapped picture
    // shows up here even if the total is right.
    EXPECT_EQ(read_number(vpxdec.data() + i * picture, 320), i);
  }
  const bytes keys =
      command_output("ffprobe -v error -show_frames -show_entries frame=key_frame -of csv=p=0 '" + ivf + "'");
  std::vector<int> key_frames;
  std::istringstream lines(std::string(keys.begin(), keys.end()));
  std::string line;
  // Each output line is one picture, so n is its index; a line starting with 1 marks a key frame.
  for (int n = 0; std::getline(lines, line); ++n)
    if (line.rfind("1", 0) == 0) key_frames.push_back(n);
  EXPECT_EQ(key_frames, (std::vector<int>{0, 10, 20}));
  Pelnor::AVFoundation::useCameraHost(nullptr);
}

}  // namespace
