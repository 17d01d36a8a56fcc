/*
 * Runs the job supervisor and other programs as child processes of a test, with
 * VSKR_DAEMON_TEST_ROOT naming the folder they work under. Constructing running_supervisor writes
 * login records for two users, whose session leaders are live child processes, then forks the
 * supervisor and returns once it answers "list" on its control socket. jobs() asks over that same
 * socket, so it has to come before the supervisor is told to end, and stop() keeps to that order.
 * run_program is independent of this and serves for single commands such as launchctl. System
 * calls that a fixture cannot do without throw vexa::exception when they fail.
 */
#include "launchd_testing/supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/core/exception.h"
#include "launchd/control.h"
#include "launchd/locations.h"
#include "testing/support.h"

extern char** environ;

namespace launchd_testing {

namespace {

// Long enough for a loaded machine; the supervisor itself stops its jobs
// within seconds.
constexpr auto k_bound = std::chrono::seconds(60);

// Makes the missing parents too: "/r/run/user" is made as "/r", "/r/run", "/r/run/user". Only the
// last folder gets the given owner and mode. The path must be absolute, as the search starts
// behind the leading slash to avoid an empty first part.
void make_folder(const std::string& path, mode_t mode, uid_t owner) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    // A folder that exists already is fine, so callers may ask for the same one again.
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      throw vexa::exception("cannot make " + part + ": " + vexa::system_error_string());
    // Without a further slash, part was the whole path. Going on would add one to npos, which
    // wraps to 0 and starts the search over.
    if (slash == std::string::npos) break;
  }
  // The mode passed to mkdir is cut by the umask, while chmod sets exactly the wanted one. The
  // user id serves as the group id too.
  if (::chown(path.c_str(), owner, owner) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw vexa::exception("cannot hand " + path + " to " + std::to_string(owner) + ": " + vexa::system_error_string());
}

// Writes a file beside the target and renames it over, so a reader finds the old content or the
// new, not a part. "/r/users/501" is first written as "/r/users/.#501", and the shared folder
// keeps the rename within one file system.
void write_whole(const std::string& path, const std::string& content) {
  const std::string beside = path.substr(0, path.rfind('/') + 1) + ".#" + path.substr(path.rfind('/') + 1);
  {
    // The block ends before the rename, so the stream is closed and its buffer written out by
    // then.
    std::ofstream out(beside, std::ios::trunc);
    out << content;
    if (!out) throw vexa::exception("cannot write " + beside);
  }
  if (::rename(beside.c_str(), path.c_str()) != 0)
    throw vexa::exception("cannot place " + path + ": " + vexa::system_error_string());
}

std::string logind_folder(const std::string& root) { return launchd::locations(root).logind_folder(); }

// Builds the null-terminated list execve expects. The entries point into the strings of words,
// which must outlive the list and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (std::string& word : words) list.push_back(word.data());
  list.push_back(nullptr);
  return list;
}

// A process that only waits to be ended, standing for a session's leader.
pid_t start_leader() {
  const pid_t pid = ::fork();
  if (pid < 0) throw vexa::exception("cannot start a session leader: " + vexa::system_error_string());
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child never leaves this loop and so never returns into the test's code. pause() comes
    // back after a handled signal, hence the repetition.
    for (;;) ::pause();
  }
  return pid;
}

// Kills the child and reaps it, so no zombie keeps its pid. The pid must be that of one child,
// since kill() takes 0 for the caller's whole process group.
void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string supervisor_path() { return QUOR_LAUNCHD_TEST_PROGRAM; }
std::string launchctl_path() { return QUOR_LAUNCHCTL_TEST_PROGRAM; }

// For uid 501 the three functions give "quortest501", root + "/home/501" and root +
// "/run/user/501".
std::string fixture_user(uid_t uid) { return "quortest" + std::to_string(uid); }
std::string fixture_home(const std::string& root, uid_t uid) { return root + "/home/" + std::to_string(uid); }
std::string fixture_runtime_dir(const std::string& root, uid_t uid) { return root + "/run/user/" + std::to_string(uid); }

// Writes the records of one session and its user, with the folders they name. The user's record
// lists this session alone, so a second call for the same uid replaces the first id there.
void write_session(const std::string& root, const session_record& record) {
  const std::string folder = logind_folder(root);
  make_folder(folder + "/sessions", 0755, 0);
  make_folder(folder + "/users", 0755, 0);
  make_folder(fixture_home(root, record.uid), 0700, record.uid);
  make_folder(fixture_runtime_dir(root, record.uid), 0700, record.uid);
  const std::string user = fixture_user(record.uid);
  std::ostringstream session;
  session << "UID=" << record.uid << "\nUSER=" << user << "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\n"
          << "TYPE=x11\nORIGINAL_TYPE=x11\nCLASS=" << record.session_class << "\nSEAT=seat0\nVTNR=7\n"
          << "DISPLAY=" << record.display << "\nLEADER=" << record.leader << "\n";
  // The user's record is placed before the session's, so whoever finds the session can already
  // look up its user.
  write_whole(folder + "/users/" + std::to_string(record.uid),
              "NAME=" + user + "\nSTATE=active\nRUNTIME=" + fixture_runtime_dir(root, record.uid) +
                  "\nHOME=" + fixture_home(root, record.uid) + "\nSESSIONS=" + record.id + "\nDISPLAY=" + record.id +
                  "\n");
  write_whole(folder + "/sessions/" + record.id, session.str());
}

// Takes away only the session's own file. The user's record stays and still names the id. A
// session that is not there is an error.
void remove_session(const std::string& root, const std::string& id) {
  if (::unlink((logind_folder(root) + "/sessions/" + id).c_str()) != 0)
    throw vexa::exception("cannot remove the session " + id + ": " + vexa::system_error_string());
}

std::vector<std::string> environment_with_root(const std::string& root) {
  std::vector<std::string> variables;
  // An inherited value is dropped, so that the new one is the sole entry. The "=" in the prefix
  // spares variables whose names merely begin alike.
  for (char** entry = environ; *entry; ++entry)
    if (std::string(*entry).rfind("VSKR_DAEMON_TEST_ROOT=", 0) != 0) variables.emplace_back(*entry);
  variables.push_back("VSKR_DAEMON_TEST_ROOT=" + root);
  return variables;
}

program_run run_launchctl(const std::string& root, const std::vector<std::string>& arguments, uid_t uid) {
  return run_program(launchctl_path(), arguments, environment_with_root(root), uid);
}

// Collects both outputs until each pipe has ended, then reaps the child. The wait has no time
// limit, and a descendant that keeps an output open prolongs it. The program must be a path,
// because execve does not search PATH.
program_run run_program(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, uid_t uid) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables = environment;
  // Both lists are built before the fork, which leaves the child nothing but system calls before
  // execve.
  std::vector<char*> argv = pointers(words);
  std::vector<char*> envp = pointers(variables);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw vexa::exception("pipe: " + vexa::system_error_string());
  if (::pipe2(err, O_CLOEXEC) != 0) throw vexa::exception("pipe: " + vexa::system_error_string());
  const pid_t pid = ::fork();
  if (pid < 0) throw vexa::exception("cannot run " + program + ": " + vexa::system_error_string());
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    // The groups go first and the user id last, since a process that has given up root may no
    // longer change its groups. With uid 0 the child keeps the caller's identity.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  program_run result;
  // Both pipes are watched together. Reading one to its end first could block forever, with the
  // child stuck on the other pipe once that is full.
  pollfd reading[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(reading, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read then returns 0.
      if (reading[i].fd < 0 || !reading[i].revents) continue;
      char buffer[4096];
      const ssize_t got = ::read(reading[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(reading[i].fd);
        // poll() skips negative descriptors, so the closed pipe stays in its slot without waking
        // the loop.
        reading[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that exits with 2 gives 2, one ended by a signal gives -1. 125 means the switch of
  // user failed and 127 that execve did, unless the program itself exits with these.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

running_supervisor::running_supervisor(std::string platform_root) : root_(std::move(platform_root)) {
  if (::geteuid() != 0) throw vexa::exception("the job supervisor runs as root only");
  // The fixture users' jobs reach their folders under the root.
  ::chmod(root_.c_str(), 0755);
  // The leaders start first because the session records carry their pids.
  leaders_ = {start_leader(), start_leader()};
  write_session(root_, {"c501", k_first_uid, "user", ":0", leaders_[0]});
  write_session(root_, {"c502", k_second_uid, "user", ":1", leaders_[1]});
  make_folder(logind_folder(root_) + "/seats", 0755, 0);
  write_whole(logind_folder(root_) + "/seats/seat0",
              "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=c501\nACTIVE_UID=501\n"
              "SESSIONS=c501 c502\nUIDS=501 502\n");

  std::vector<std::string> words = {supervisor_path()};
  std::vector<std::string> variables = environment_with_root(root_);
  std::vector<char*> argv = pointers(words);
  std::vector<char*> envp = pointers(variables);
  const std::string log_path = root_ + "/quor_launchd.log";
  // Output is appended, so a second supervisor under the same root continues the log of the first.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw vexa::exception("cannot open " + log_path + ": " + vexa::system_error_string());
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies does not leave a root supervisor behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    // Nothing of the test runner's stays open in the supervisor's jobs.
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid_ < 0) throw vexa::exception("cannot start the job supervisor: " + vexa::system_error_string());

  const std::string socket = launchd::locations(root_).control_socket();
  int status = 0;
  bool ended = false;
  // The wait ends on either outcome, an answer or the supervisor's death, and ended tells them
  // apart.
  const bool answers = vexa_testing::eventually(
      [&] {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return ended = true;
        return launchd::call_supervisor(socket, {"list"}).code == launchd::exit_ok;
      },
      k_bound);
  if (answers && !ended) return;
  // A supervisor that ended was already reaped by waitpid above, so its pid may no longer be
  // signalled.
  if (!ended) end_process(pid_);
  pid_ = 0;
  throw vexa::exception("the job supervisor did not come up: " + log());
}

// The leaders go last, so the pids in the session records stay valid while the supervisor runs.
running_supervisor::~running_supervisor() {
  if (running()) stop();
  for (pid_t leader : leaders_) end_process(leader);
}

// Reads lines of domain, label and pid parted by tabs: "system\tcom.example.helper\t42\n" becomes
// one entry with pid 42. The list is also empty when the supervisor does not run or answers with
// an error.
std::vector<job_process> running_supervisor::jobs() const {
  std::vector<job_process> found;
  if (!running()) return found;
  const launchd::reply answer = launchd::call_supervisor(launchd::locations(root_).control_socket(), {"job-pids"});
  if (answer.code != launchd::exit_ok) return found;
  std::istringstream lines(answer.text);
  std::string domain;
  std::string label;
  pid_t pid = 0;
  while (std::getline(lines, domain, '\t') && std::getline(lines, label, '\t') && lines >> pid) {
    // The number is read up to the line end, which would otherwise become the first character of
    // the next domain.
    lines.ignore(1);
    found.push_back({domain, label, pid});
  }
  return found;
}

std::vector<pid_t> running_supervisor::job_pids() const {
  std::vector<pid_t> pids;
  for (const job_process& job : jobs()) pids.push_back(job.pid);
  return pids;
}

// True only if the supervisor ended by itself within k_bound, with exit code 0, and left none of
// its jobs behind. It is false too when nothing was running.
bool running_supervisor::stop() {
  if (!running()) return false;
  // The pids are fetched before the signal, as nobody answers for them afterwards.
  const std::vector<pid_t> pids = job_pids();
  ::kill(pid_, SIGTERM);
  int status = 0;
  const bool ended = vexa_testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, k_bound);
  if (!ended) end_process(pid_);
  pid_ = 0;
  // Signal 0 only probes for the process. ESRCH alone counts as gone, so a job that ended but was
  // not reaped still counts as living.
  bool none_lives = true;
  for (pid_t pid : pids)
    if (::kill(pid, 0) == 0 || errno != ESRCH) none_lives = false;
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && none_lives;
}

std::string running_supervisor::log() const {
  std::ifstream in(root_ + "/quor_launchd.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the whole file anew on each try, so text written before the call matches as well.
bool running_supervisor::wait_for_log(const std::string& text) const {
  return vexa_testing::eventually([&] { return log().find(text) != std::string::npos; }, k_bound);
}

}  // namespace launchd_testing
