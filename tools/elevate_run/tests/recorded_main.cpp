// The launcher for tests: each alert is appended to the file named by
// ELEVATE_RUN_TEST_ALERTS (its header and its message, each ended by a NUL)
// instead of shown, and the authorization always goes through the "pkexec"
// found on PATH, also as root, so that a stand-in of the test's own answers
// for the user. Without that file's name it refuses to run (status 2).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "launcher.h"

namespace {

class recorded_alerts : public elevate_run::alert_presenter {
public:
  explicit recorded_alerts(std::string path) : path_(std::move(path)) {}

  void alert(const std::string& header, const std::string& message) override {
    std::ofstream(path_, std::ios::app | std::ios::binary) << header << '\0' << message << '\0';
  }

private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* alerts = std::getenv("ELEVATE_RUN_TEST_ALERTS");
  if (!alerts || !*alerts) return 2;
  recorded_alerts presenter(alerts);
  const elevate_run::launcher with{
      [](const std::vector<std::string>& command) { return platform::run_command(command, STDOUT_FILENO); },
      false, presenter, &elevate_run::log_to_syslog, STDOUT_FILENO};
  return elevate_run::run_launcher({argv + 1, argv + argc}, with);
}
