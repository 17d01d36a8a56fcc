#pragma once

#include <string>

#include "base/core/refc.h"
#include "base/core/signals.h"
#include "base/tasks/executor.h"
#include "pelnor/capture_device.h"

namespace Pelnor {

// The process-wide entry of the video library: republishes the driver's
// camera arrivals and removals, keeps one active camera and a summary
// state.
class System : public vexa::slotable_class {
public:
  enum SystemState : int32_t {
    None = 0,       // not computed yet, or being destroyed
    Disabled = 1,   // enabled is false
    NoDevice = 2,   // enabled, no active device
    Idle = 3,       // enabled, active device not capturing
    Capturing = 4,  // enabled, the active device was capturing and is asked to close
    Error = 5,      // asking the active device threw
  };

  System();
  ~System() override;

  // The executor of all the library's work; before initialize.
  static void setExecutor(vexa::executor::function_type function, void* context);
  // The executor installed last (empty before any), for callers that must
  // wait until the library ran what it was handed.
  static vexa::executor getExecutor();
  // Starts the camera layer, the driver and the System once; the argument
  // is not read.
  static void initialize(const std::string& unused);
  // An added reference, empty before initialize.
  static vexa::refc_obj<System> instance();
  void setEnabled(bool value);

  // Throws vexa::exception "/not_initialized" before initialize.
  static void setActiveDevice(const vexa::refc_obj<CaptureDevice>& device);
  static void selectDevice();
  static void updateState();
  void setState(SystemState value);

  vexa::signal1<SystemState> stateChanged;
  vexa::signal1<vexa::refc_obj<CaptureDevice>> deviceAdded;
  vexa::signal1<vexa::refc_obj<CaptureDevice>> deviceRemoved;
  vexa::signal1<VideoFrameRef> frameCaptured;
  bool enabled = false;
  SystemState state = None;
};

// Appends every known camera in id order; nothing before initialize.
void listDevices(System* system, std::vector<vexa::refc_obj<CaptureDevice>>& list);

}  // namespace Pelnor
