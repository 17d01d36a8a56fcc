#include "pelnor/system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "camera/camera_host.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "testing/test_executors.h"

namespace {

using Pelnor::System;
using device_ref = vexa::refc_obj<Pelnor::CaptureDevice>;

// Cameras are plugged in whole, as a watcher of their folder must see them.
void write(const std::string& path, const std::string& text) { vexa_testing::place_file(path, text); }

class watcher : public vexa::slotable_class {
public:
  void onState(const System::SystemState& s) {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(s);
  }
  void onAdded(const device_ref& d) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("added " + d->id);
  }
  void onRemoved(const device_ref& d) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("removed " + d->id);
  }
  void onDevice(const Pelnor::CaptureDevice::DeviceState& s) {
    std::lock_guard<std::mutex> lock(mutex);
    device_states.push_back(s);
  }
  std::mutex mutex;
  std::vector<System::SystemState> states;
  std::vector<std::string> events;
  std::vector<Pelnor::CaptureDevice::DeviceState> device_states;
};

// The System is process-wide: its life runs as one sequence of steps, with
// the library executor a manual one that the test drains.
TEST(VideoSystem, ThroughItsStates) {
  vexa_testing::flag_switch enumerator("2020-08-05 LIB-1123 use device enumerator and register to device change events",
                                       true);
  EXPECT_FALSE(System::instance());
  EXPECT_EQ(vexa_testing::thrown_text([] { System::setActiveDevice(device_ref()); }), "/not_initialized");

  vexa_testing::temp_folder folder;
  auto host = std::make_shared<quor::camera::virtual_host>(folder.path(), true);
  Pelnor::AVFoundation::useCameraHost(host);
  vexa_testing::manual_executor executor;
  const vexa::executor ex = vexa::executor::of(&executor);
  System::setExecutor(ex.function, ex.context);
  vexa_testing::log_catcher lines({"Pelnor"});
  System::initialize("");
  vexa::refc_obj<System> system = System::instance();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->state, System::Disabled) << "no camera, disabled";
  System::initialize("");
  size_t initializing = 0, initialized = 0;
  for (const std::string& line : lines.snapshot()) {
    initializing += line.find("Initializing video system...") != std::string::npos;
    initialized += line.find("Video system initialized!") != std::string::npos;
  }
  EXPECT_EQ(initializing, 2u);
  EXPECT_EQ(initialized, 1u) << "a second initialize changes nothing";

  vexa::refc_obj<watcher> seen(new watcher);
  system->stateChanged.connect(seen.raw(), &watcher::onState);
  system->deviceAdded.connect(seen.raw(), &watcher::onAdded);
  system->deviceRemoved.connect(seen.raw(), &watcher::onRemoved);

  // Disabled, a camera arrives: the event reaches subscribers, no device is
  // touched and the state stays.
  write(folder.file("a.camera"), "id=cam-a\nname=A\n");
  ASSERT_TRUE(vexa_testing::eventually([&] {
    executor.execute_tasks();
    std::lock_guard<std::mutex> lock(seen->mutex);
    return seen->events == std::vector<std::string>{"added cam-a"};
  }));
  device_ref a = Pelnor::CaptureDeviceDriver::instance()->deviceById("cam-a");
  ASSERT_TRUE(a);
  a->stateSignal.connect(seen.raw(), &watcher::onDevice);
  EXPECT_TRUE(seen->states.empty());
  EXPECT_EQ(a->getState(), Pelnor::CaptureDevice::Closed);

  system->setEnabled(true);
  EXPECT_EQ(seen->states, (std::vector<System::SystemState>{System::Idle})) << "the camera became active";
  std::vector<device_ref> listed;
  Pelnor::listDevices(system.raw(), listed);
  ASSERT_EQ(listed.size(), 1u);

  // A user captures with the active device: the System asks it to close
  // (posted) and reports Capturing, then Idle once it is closed.
  a->configure({});
  a->startLater();
  executor.execute_tasks();
  executor.execute_tasks();
  EXPECT_EQ(seen->states, (std::vector<System::SystemState>{System::Idle, System::Capturing, System::Idle}));
  EXPECT_EQ(a->getState(), Pelnor::CaptureDevice::Closed);

  // Disabled: the state stays until the device's next event.
  system->setEnabled(false);
  EXPECT_EQ(seen->states.back(), System::Idle);
  a->open(320, 240);
  EXPECT_EQ(seen->states.back(), System::Disabled);
  a->close();

  // Enabled again with the camera gone: no device.
  system->setEnabled(true);
  std::remove(folder.file("a.camera").c_str());
  ASSERT_TRUE(vexa_testing::eventually([&] {
    executor.execute_tasks();
    std::lock_guard<std::mutex> lock(seen->mutex);
    return seen->events.size() == 2;
  }));
  EXPECT_EQ(seen->events.back(), "removed cam-a");
  EXPECT_EQ(system->state, System::NoDevice);

  // Selecting the device already active changes nothing and emits nothing.
  const size_t told = seen->states.size();
  System::selectDevice();
  EXPECT_EQ(seen->states.size(), told);
  Pelnor::AVFoundation::useCameraHost(nullptr);
  System::setExecutor(nullptr, nullptr);
}

}  // namespace
