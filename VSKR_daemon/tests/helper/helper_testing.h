#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "daemon/helper_service.h"
#include "daemon/installation.h"
#include "daemon_testing/platform_root.h"
#include "platform/system_programs.h"
#include "platform_testing/recording_stub.h"
#include "testing/support.h"

namespace helper_testing {

using strings = std::vector<std::string>;

inline bool has_line(const strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The helper service's calls under a platform root of the test's own, with
// the job manager's launchctl a recorded stand-in that answers 0.
class helper_fixture : public ::testing::Test {
public:
  static daemon_service::installation& layout() { return daemon_service::installation::get(); }
  // The launcher beside this test program, which stands for the desktop
  // bundle.
  static std::string launcher() { return layout().command_line({}, false).front(); }
  static std::string bundle_folder() { return vexa::dirname(vexa::get_this_dll_path()); }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path() + "/root", ::getuid()};
  platform_testing::recording_stub launchctl_{folder_.path(), "launchctl"};
  platform::system_program_override launchctl_program_{"/bin/launchctl", launchctl_.command()};
};

// A runner that answers for pkexec and notes each command line.
struct scripted_prompt {
  platform::elevated_result answer;
  std::vector<strings> commands;

  platform::command_runner runner() {
    return [this](const strings& command) {
      commands.push_back(command);
      return answer;
    };
  }
};

inline platform::elevated_result exited(int status) {
  platform::elevated_result result;
  result.started = true;
  result.exit_status = status;
  return result;
}

}  // namespace helper_testing
