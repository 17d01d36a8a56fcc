#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "camera/camera_host.h"
#include "pelnor/system.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "testing/test_executors.h"

namespace {

using Pelnor::System;
using device_ref = vexa::refc_obj<Pelnor::CaptureDevice>;

// The cameras of a folder, telling whether anybody asked to hear of
// cameras coming and going.
class listened_host : public quor::camera::virtual_host {
public:
  using virtual_host::virtual_host;
  void set_change_listener(std::function<void()> listener) override {
    listener_set = true;
    virtual_host::set_change_listener(std::move(listener));
  }
  std::atomic<bool> listener_set{false};
};

class watcher : public vexa::slotable_class {
public:
  void onState(const System::SystemState& s) {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(s);
  }
  void onDevice(const device_ref& d) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(d->id);
  }
  std::mutex mutex;
  std::vector<System::SystemState> states;
  std::vector<std::string> events;
};

// Without the device enumerator the camera list is read once when the
// System starts and stays as it was: a camera plugged in later is never
// listed, one unplugged stays listed, and nobody hears of either. The
// camera layer starts once per process, so this is a program of its own.
TEST(VideoSystemFixedList, KeepsTheCamerasOfItsStart) {
  vexa_testing::flag_switch enumerator("2020-08-05 LIB-1123 use device enumerator and register to device change events",
                                       false);
  vexa_testing::temp_folder folder;
  vexa_testing::place_file(folder.file("a.camera"), "id=cam-a\nname=A\n");
  vexa_testing::place_file(folder.file("b.camera"), "id=cam-b\nname=B\n");
  auto host = std::make_shared<listened_host>(folder.path(), true);
  Pelnor::AVFoundation::useCameraHost(host);
  vexa_testing::manual_executor executor;
  const vexa::executor ex = vexa::executor::of(&executor);
  System::setExecutor(ex.function, ex.context);
  System::initialize("");
  vexa::refc_obj<System> system = System::instance();
  ASSERT_TRUE(system);
  executor.execute_tasks();
  EXPECT_FALSE(host->listener_set) << "no camera change is listened to";

  auto driver = Pelnor::CaptureDeviceDriver::instance();
  ASSERT_TRUE(driver);
  std::vector<device_ref> devices;
  driver->getDevices(devices);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->id, "cam-a");
  EXPECT_EQ(devices[1]->id, "cam-b");
  EXPECT_FALSE(driver->deviceById("")) << "an empty id finds no default camera";
  EXPECT_TRUE(driver->deviceById("cam-b"));

  vexa::refc_obj<watcher> seen(new watcher);
  system->stateChanged.connect(seen.raw(), &watcher::onState);
  system->deviceAdded.connect(seen.raw(), &watcher::onDevice);
  system->deviceRemoved.connect(seen.raw(), &watcher::onDevice);
  system->setEnabled(true);
  // Selection asks for the default camera, which only the enumerator
  // names: enabled, the System has no active device.
  EXPECT_EQ(seen->states, (std::vector<System::SystemState>{System::NoDevice}));

  // The machine's cameras change; the host sees it, the System does not.
  std::remove(folder.file("a.camera").c_str());
  vexa_testing::place_file(folder.file("c.camera"), "id=cam-c\nname=C\n");
  ASSERT_TRUE(vexa_testing::eventually([&] {
    executor.execute_tasks();
    const std::vector<quor::camera::camera_info> now = host->cameras();
    return now.size() == 2 && now[0].id == "cam-b" && now[1].id == "cam-c";
  }));
  executor.execute_tasks();
  devices.clear();
  driver->getDevices(devices);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->id, "cam-a");
  EXPECT_EQ(devices[1]->id, "cam-b");
  EXPECT_FALSE(driver->deviceById("cam-c"));
  std::vector<device_ref> listed;
  Pelnor::listDevices(system.raw(), listed);
  EXPECT_EQ(listed.size(), 2u);
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_TRUE(seen->events.empty());
    EXPECT_EQ(seen->states, (std::vector<System::SystemState>{System::NoDevice}));
  }
  Pelnor::AVFoundation::useCameraHost(nullptr);
  System::setExecutor(nullptr, nullptr);
}

}  // namespace
