#pragma once

#include "base/core/refc.h"
#include "base/files/fs_notifier.h"

namespace daemon_impl {

class service;

// Makes the sessions folder and watches it: changes within 500 ms of each
// other make one rescan of the agent files on the service's thread; a
// folder that goes is made again. Throws what the watcher throws.
vexa::refc_obj<vexa::fs_notifier_ex> watch_sessions(service& owner);

}  // namespace daemon_impl
