#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/fut.h"
#include "base/netbuf.h"
#include "base/refc.h"

// What the desktop plug-in uses of the desktop daemon and of the system
// around a stand-alone process. The daemon is not part of the program yet:
// until it is, the default objects are stand-ins that note each call (see
// desktop/seam_calls.h) and answer as a computer without the daemon would.

namespace osx {

// The process's application object: Linux has none, so the reference is
// empty.
vexa::refc_obj<vexa::refc_obj_class> current_app_create();

}  // namespace osx

namespace daemon_service {

class ifc {
public:
  virtual ~ifc() = default;
  // The daemon's package beside the plug-in's module: its folder and
  // "/vskr_daemon.json".
  virtual std::string package_file() = 0;
  // The daemon's runtime information once its service answers; an empty
  // text when it cannot be installed. Never fails.
  virtual vexa::fut<std::string> ensure_service_async(const netbuf& credentials) = 0;
  // The installed package id, or an empty text on any failure.
  virtual vexa::fut<std::string> check_package_async(const std::string& package_file) = 0;
};

// The process-wide service object.
ifc& default_ifc();

}  // namespace daemon_service

namespace daemon_client {

class ifc {
public:
  virtual ~ifc() = default;
  // Asks the daemon to start command for the instance. Throws
  // vexa::exception when the daemon cannot be reached.
  virtual void start(const std::string& instance_id, const std::string& package_id, const std::string& command,
                     const std::map<std::string, std::string>& options, std::string& out_text,
                     uint32_t& out_number) = 0;
};

// The process-wide daemon client.
ifc& default_ifc();

}  // namespace daemon_client

namespace vskr {

// Locks the computer's screen.
class screen_locker {
public:
  virtual ~screen_locker() = default;
  // With throw_errors false, failures are only logged.
  virtual void lock(bool throw_errors) = 0;
  // The process-wide locker, made on first use.
  static screen_locker& get();
};

}  // namespace vskr
