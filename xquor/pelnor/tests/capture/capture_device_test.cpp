#include "pelnor/capture_device.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "camera/camera_host.h"
#include "pelnor/system.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using Pelnor::CaptureDevice;
using device_ref = vexa::refc_obj<CaptureDevice>;

// Cameras are plugged in whole, as a watcher of their folder must see them.
void write(const std::string& path, const std::string& text) { vexa_testing::place_file(path, text); }

// Records what a device or the driver says, from any thread.
class recorder : public vexa::slotable_class {
public:
  void onState(const CaptureDevice::DeviceState& s) {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(s);
  }
  void onFrame(const Pelnor::VideoFrameRef& f) {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(f);
  }
  void onAdded(const device_ref& d) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("added " + d->id);
  }
  void onRemoved(const device_ref& d) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("removed " + d->id);
  }
  std::vector<std::string> events_now() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<CaptureDevice::DeviceState> states;
  std::vector<Pelnor::VideoFrameRef> frames;
  std::vector<std::string> events;
};

uint32_t number_of(const Pelnor::VideoFrameRef& frame) {
  const Pelnor::FrameBytes bytes = Pelnor::frameBytes(*frame);
  uint32_t n = 0;
  for (int block = 0; block < 16; ++block) n = n << 1 | (bytes.data[(8 * 320 + block * 20 + 10) * 4 + 1] > 128);
  return n;
}

// The camera layer is process-wide, so the steps of one camera's life run
// in order in one case: the enumerator on, no executor (every deferred
// operation runs at once), cameras from files with manual ticks.
TEST(CaptureDevices, OnTheVirtualCamera) {
  vexa_testing::flag_switch enumerator("2020-08-05 LIB-1123 use device enumerator and register to device change events",
                                       true);
  vexa_testing::temp_folder folder;
  write(folder.file("a.camera"), "id=cam-a\nname=Desk camera\n");
  write(folder.file("b.camera"), "id=cam-b\nname=Other\nposition=front\n");
  auto host = std::make_shared<quor::camera::virtual_host>(folder.path(), true);
  Pelnor::AVFoundation::useCameraHost(host);
  vexa_testing::log_catcher lines({"Pelnor"});
  Pelnor::System::initialize("");

  auto driver = Pelnor::CaptureDeviceDriver::instance();
  ASSERT_TRUE(driver);
  vexa::refc_obj<recorder> seen(new recorder);
  driver->deviceAdded.connect(seen.raw(), &recorder::onAdded);
  driver->deviceRemoved.connect(seen.raw(), &recorder::onRemoved);
  std::vector<device_ref> devices;
  driver->getDevices(devices);
  ASSERT_EQ(devices.size(), 2u);
  const device_ref a = devices[0], b = devices[1];
  // Linux gives no position: with localized names off a camera of
  // unspecified position is "Unspecified".
  EXPECT_EQ(a->id, "cam-a");
  EXPECT_EQ(a->name, "Unspecified");
  EXPECT_EQ(b->name, "Front");
  EXPECT_EQ(driver->deviceById("").raw(), a.raw()) << "an empty id is the first in id order";
  EXPECT_FALSE(driver->deviceById("cam-x"));

  a->stateSignal.connect(seen.raw(), &recorder::onState);
  a->frameSignal.connect(seen.raw(), &recorder::onFrame);
  a->start();
  EXPECT_EQ(a->getState(), CaptureDevice::Closed) << "start on a closed device does nothing";
  a->configure({{"VideoSize", "640"}});
  EXPECT_EQ(a->getState(), CaptureDevice::Opened);
  a->configure({});
  a->startLater();
  EXPECT_EQ(seen->states, (std::vector<CaptureDevice::DeviceState>{CaptureDevice::Opening, CaptureDevice::Opened,
                                                                     CaptureDevice::Capturing}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host->tick());
  ASSERT_EQ(seen->frames.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen->frames[i]->format, Pelnor::makeFormat(320, 240, Pelnor::fourcc("BGR4")));
    EXPECT_EQ(number_of(seen->frames[i]), i);
  }

  // A second camera while one is open: the session's error, and the device
  // back to Closed so it can be opened later.
  EXPECT_NE(vexa_testing::thrown_text([&] { b->open(320, 240); })
                .find("Trying to open capture device, but another is already open."),
            std::string::npos);
  EXPECT_EQ(b->getState(), CaptureDevice::Closed);

  // Unplugged while open: one removal, and the device still closes cleanly.
  std::remove(folder.file("a.camera").c_str());
  ASSERT_TRUE(vexa_testing::eventually([&] { return seen->events_now() == std::vector<std::string>{"removed cam-a"}; }));
  EXPECT_EQ(a->getState(), CaptureDevice::Capturing);
  seen->states.clear();
  a->closeLater();
  EXPECT_EQ(seen->states, (std::vector<CaptureDevice::DeviceState>{CaptureDevice::Opened, CaptureDevice::Closing,
                                                                     CaptureDevice::Closed}));
  EXPECT_FALSE(host->tick()) << "nothing captures after close";

  // A camera gone before its open.
  EXPECT_NE(vexa_testing::thrown_text([&] { a->open(320, 240); }).find("Capture device not found."), std::string::npos);
  EXPECT_EQ(a->getState(), CaptureDevice::Closed);

  // Now the other camera opens; a known id keeps its name when the list
  // comes again with another.
  b->open(320, 240);
  EXPECT_EQ(b->getState(), CaptureDevice::Opened);
  b->close();
  write(folder.file("b.camera"), "id=cam-b\nname=Renamed\nposition=back\n");
  write(folder.file("c.camera"), "id=cam-c\nname=Third\n");
  ASSERT_TRUE(vexa_testing::eventually(
      [&] { return seen->events_now() == std::vector<std::string>{"removed cam-a", "added cam-c"}; }));
  EXPECT_EQ(driver->deviceById("cam-b")->name, "Front");

  const std::vector<std::string> logged = lines.snapshot();
  auto has = [&](const std::string& text) {
    for (const std::string& line : logged)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("Opening AVFoundation Device : Unspecified"));
  EXPECT_TRUE(has("Closing AVFoundation Device : Unspecified"));
  Pelnor::AVFoundation::useCameraHost(nullptr);
}

}  // namespace
