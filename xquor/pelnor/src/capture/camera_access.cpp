/*
 * Answers whether the camera may be used, through a future that is set at once when the
 * permission's status already decides it, or later from the ask callback when it does not. The
 * permission is the one installed through useCameraPermission, or else the system's; a mutex
 * guards that choice.
 */
#include "pelnor/camera_access.h"

#include <mutex>

#include "base/log/errlog.h"
#include "camera/camera_permission.h"

namespace Pelnor::AVFoundation {

namespace {

std::mutex g_mutex;
std::shared_ptr<quor::camera::camera_permission> g_chosen;

std::shared_ptr<quor::camera::camera_permission> permission() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_chosen) return g_chosen;
  // Made anew on each call and not stored, so a permission installed later is picked up by the
  // next check.
  return std::shared_ptr<quor::camera::camera_permission>(quor::camera::make_system_permission());
}

}  // namespace

void useCameraPermission(std::shared_ptr<quor::camera::camera_permission> chosen) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_chosen = std::move(chosen);
}

vexa::fut<bool> checkCameraAccess() {
  vexa::fut<bool> result;
  const vexa::errlog log("check access");
  // Linux has no version without permissions, so there is no branch for
  // an old system: the status is always read.
  const std::shared_ptr<quor::camera::camera_permission> source = permission();
  switch (source->status()) {
    case 0:
      log.log("camera authorization missing, ask for permission");
      // The callback can run after this function has returned, so it holds result by value and
      // makes its own log.
      source->ask([result](bool granted) mutable {
        const vexa::errlog answer_log("check access");
        answer_log.log(granted ? "camera authorization granted" : "camera authorization denied");
        result.set(granted);
      });
      break;
    case 1:
      log.log("you've been restricted from using the camera on this device. Without camera access this feature "
              "won't work. Please contact the device owner so they can give you access.");
      result.set(false);
      break;
    case 3:
      log.log("camera authorization already granted");
      result.set(true);
      break;
    default:
      log.log("denied camera access");
      result.set(false);
      break;
  }
  return result;
}

}  // namespace Pelnor::AVFoundation
