#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A real job supervisor for tests: the test build of quor_launchd under a
// platform root of the test's own, with the login manager's records of two
// graphical seat0 sessions, as root. Tests that need it skip when they do
// not run as root.
namespace launchd_testing {

// The test builds: both take the platform root from VSKR_DAEMON_TEST_ROOT.
std::string supervisor_path();
std::string launchctl_path();

// The users of the fixture sessions. They have no password entry, so a
// job of theirs runs with group id = user id, no supplementary groups and
// the HOME line of their record.
inline constexpr uid_t k_first_uid = 501;
inline constexpr uid_t k_second_uid = 502;
std::string fixture_user(uid_t uid);  // "quortest<uid>"
// <root>/home/<uid> and <root>/run/user/<uid>, made for the user.
std::string fixture_home(const std::string& root, uid_t uid);
std::string fixture_runtime_dir(const std::string& root, uid_t uid);

// A graphical seat0 session record as the login manager writes it under
// <root>/run/systemd/sessions/<id>, with the user's record in users/<uid>
// (RUNTIME and HOME lines, both folders made and owned by the user).
struct session_record {
  std::string id;
  uid_t uid = 0;
  std::string session_class = "user";  // "greeter" for a login window's session
  std::string display = ":0";
  pid_t leader = 0;  // a process that lives while the session does
};
// Writes the record whole, as the manager does (beside it, then renamed),
// so that a supervisor never reads half of it.
void write_session(const std::string& root, const session_record& record);
void remove_session(const std::string& root, const std::string& id);

// A running job program as the supervisor reports it.
struct job_process {
  std::string domain;  // "system" or "gui/<uid>"
  std::string label;
  pid_t pid = 0;

  bool operator==(const job_process&) const = default;
};

// What a program printed and exited with (-1 when a signal ended it).
struct program_run {
  int code = -1;
  std::string out;
  std::string err;
};
// Runs program with arguments and exactly the environment given ("NAME=value"
// entries), as uid (0: this process's own, else with that group id and no
// supplementary groups), and waits for it. Throws vexa::exception when it
// cannot be started.
program_run run_program(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, uid_t uid = 0);
// This process's environment with VSKR_DAEMON_TEST_ROOT=root in it.
std::vector<std::string> environment_with_root(const std::string& root);
// The test build of launchctl under root, as uid.
program_run run_launchctl(const std::string& root, const std::vector<std::string>& arguments, uid_t uid = 0);

class running_supervisor {
public:
  // Writes the records of sessions "c501" (uid 501, display ":0") and
  // "c502" (uid 502, display ":1"), each with a leader process of its own,
  // with seat0 active on c501, then starts the supervisor under
  // platform_root (its stdout and stderr go to quor_launchd.log there)
  // and returns once it answers on its control socket. Throws
  // vexa::exception when this process is not root or the supervisor does
  // not come up. The supervisor gets SIGTERM should the thread that made
  // this end first (so that a test that dies leaves no root supervisor
  // behind): make it on the test's main thread. The root is made 0755 so
  // that the fixture users' jobs reach what lies under it.
  explicit running_supervisor(std::string platform_root);
  // Stops the supervisor as stop() does when it still runs, and ends the
  // session leaders.
  ~running_supervisor();
  running_supervisor(const running_supervisor&) = delete;
  running_supervisor& operator=(const running_supervisor&) = delete;

  const std::string& root() const { return root_; }
  pid_t pid() const { return pid_; }

  // The supervisor's running job programs (also those of unloaded jobs it
  // still waits for); empty once it stopped.
  std::vector<job_process> jobs() const;
  std::vector<pid_t> job_pids() const;

  // SIGTERM to the supervisor by its pid, then waits for it to end (it
  // gets SIGKILL after a generous bound); true when it ended by itself
  // and none of the job pids it reported before lives on; false also when
  // it was stopped before.
  bool stop();
  bool running() const { return pid_ > 0; }

  // Everything the supervisor and its jobs wrote so far.
  std::string log() const;
  // Waits until the log holds text; false when it did not within the bound.
  bool wait_for_log(const std::string& text) const;

private:
  std::string root_;
  pid_t pid_ = 0;
  std::vector<pid_t> leaders_;
};

}  // namespace launchd_testing
