#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace daemon_service {

// Where and under which names the daemon lives. Every other part of the
// daemon asks this object, so the whole layout is in one place. On Linux
// every fixed location lies under the platform root, which is empty in
// programs and a temporary folder in tests.
class installation {
public:
  // The process-wide object, made on first use and never destroyed.
  static installation& get();

  virtual ~installation() = default;

  // The name of the command socket.
  virtual std::string service_name() const;
  // Sets display to the display name; returns the short name that log files
  // and the agent socket are named after.
  virtual std::string names(std::string& display) const;
  // The command filter of the command handler: every command is allowed.
  virtual bool command_allowed(const std::string& command) const;
  // The launcher's file name.
  virtual std::string executable_name() const;
  // The command that runs the launcher: from the install folder when
  // installed, else from the desktop bundle's folder, then arguments.
  // Throws "get_this_dll_path" when the bundle's folder cannot be told.
  virtual std::vector<std::string> command_line(const std::vector<std::string>& arguments, bool installed) const;
  // True when the package's folder exists and is not a regular file.
  virtual bool package_installed(const std::string& package_id) const;
  virtual std::string install_folder() const;
  // The packages folder, then "/" + id when the id is not empty.
  virtual std::string packages_folder(const std::string& package_id) const;
  // The folder shared with the session agents.
  virtual std::string runtime_path() const;
  // Called when the service has no instance left and after each delay it
  // returns: 3,600,000 ms until the next tick, or 0 once the thirteenth tick
  // since the last reset has scheduled the service's removal. Any thread.
  virtual int idle_tick();
  virtual void idle_reset();
  // Makes the runtime folder and opens it to every user (sticky, so that
  // nobody removes another's files). Failures are logged, never raised.
  virtual void prepare_runtime_path() const;
  // The daemon's files, in byte order: the launcher and the desktop bundle.
  virtual std::set<std::string> daemon_files() const;
  // Whether the daemon runs its second generation.
  virtual bool new_version() const;
  // Whether the service start-up watches session changes.
  virtual bool watch_sessions() const;
  // The command of the built-in package "internal"; none here.
  virtual std::optional<std::string> internal_command() const;

  // The folder of the daemon's sockets.
  std::string socket_folder() const;
  // The folder of the continuous instances' agent files: "sessions" beside
  // the running executable.
  std::string sessions_folder() const;
  // The file that the helper agents' launch job watches: "agentstart"
  // beside the running executable.
  std::string agent_start_file() const;

  // Copies the daemon's files from the bundle's folder into the install
  // folder, unless the daemon runs from there already or the install
  // folder's parent is unsafe. Throws what the file layer throws; files
  // copied before a failure stay.
  void install() const;

  // The removal of the helper service that the thirteenth idle tick
  // schedules; until one is set, the tick only logs it.
  static void set_removal(std::function<void()> removal);

protected:
  installation() = default;

private:
  std::atomic<int> idle_countdown_{13};
};

// The folder under which every fixed location of the daemon lies: empty in
// programs; in tests, what the test support set.
std::string platform_root();

// True when path is a folder, no link, owned by the daemon's user (root;
// in test builds, the test's) and not writable by group or others. Logs
// "unsafe folder: %1%" when it is not. The folders above the daemon's
// fixed locations must be safe before the daemon puts anything there.
bool safe_folder(const std::string& path);

// Makes path (and the folders above it up to the platform root) a
// root-owned folder of mode 0755 when missing, then checks it as
// safe_folder does.
bool prepare_safe_folder(const std::string& path);

}  // namespace daemon_service
