#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevated_run.h"

namespace elevate_run {

// Shows the alert of a failed authorization. Called at most once a run, on
// the launcher's main thread; returns once the user has dismissed it.
class alert_presenter {
public:
  virtual ~alert_presenter() = default;
  virtual void alert(const std::string& header, const std::string& message) = 0;
};

// One line of the launcher's system log, at a syslog priority.
using system_log = std::function<void(int priority, const std::string& line)>;

// The system log as the launcher writes it: syslog, every line also on
// standard error, so that the caller sees why nothing ran.
void log_to_syslog(int priority, const std::string& line);

// What one run of the launcher stands on.
struct launcher {
  // Runs the elevated command line (pkexec first unless is_root) and passes
  // the program's output on to the launcher's standard output.
  platform::command_runner runner;
  // The launcher's effective user is root, so the program runs without pkexec.
  bool is_root = false;
  alert_presenter& presenter;
  system_log log;
  // The launcher's own standard output, for the message of a failed user switch.
  int output_fd = 1;
};

// The header of the alert when the caller gives none.
inline constexpr char k_default_alert_header[] = "Quor Lumvar";

// Runs program with administrator rights, the prompt and icon noted in the
// log since pkexec shows a dialog of its own. True when the program ran
// (whatever its exit status) or the user dismissed the dialog; false, with
// "Auth failed" logged, when the program was refused, could not start or
// the authorization failed.
bool makesudo(const launcher& with, const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<std::string>& icon, const std::optional<std::string>& prompt);

// Runs the launcher on its command line (without its own name) and returns
// its exit status: 0 whether or not the program ran. "--s=" instead
// switches to that user and replaces the process by the program after it,
// returning only on failure: -3 when the text is no whole decimal user id
// or the switch fails ("setuid failed: N.\n" on output_fd, N the error
// number, EINVAL for the text), -2 when the program cannot be started.
// Options are read up to the program; what follows it is the program's.
int run_launcher(const std::vector<std::string>& arguments, const launcher& with);

}  // namespace elevate_run
