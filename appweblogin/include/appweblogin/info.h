#pragma once

#include <string>

// What the web login dialog asks about this machine.

namespace appweblogin {

// Where the answers come from; tests fill one of their own.
struct i_info {
  std::string (*user_name)();
  std::string (*host_name)();
  std::string (*device_name)();
  // The operating system's name and version, with details when asked.
  std::string (*os_name)(bool details);

  // "appweblogin_info_user": the login name. "appweblogin_info_device":
  // host name, device name and operating system (with details) joined by
  // single blanks, each left out when it throws or is empty; throws
  // vexa::exception::function("get") when none is left. Any other key
  // throws vexa::exception "unknown info key: <key>".
  std::string get(const std::string& key) const;
};

// The machine's own answers: the user account, the host name, the device
// name and the operating system text of the base runtime.
extern const i_info web_login_info;

}  // namespace appweblogin
