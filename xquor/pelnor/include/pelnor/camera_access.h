#pragma once

#include <memory>

#include "base/tasks/fut.h"

namespace quor::camera {
class camera_permission;
}

namespace Pelnor::AVFoundation {

// Whether the cameras may be used. Complete on return, except while the
// user is asked: then it completes on the answering thread.
vexa::fut<bool> checkCameraAccess();

// Uses permission instead of the system's (null: the system's again).
void useCameraPermission(std::shared_ptr<quor::camera::camera_permission> permission);

}  // namespace Pelnor::AVFoundation
