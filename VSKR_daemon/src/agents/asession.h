#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/files/fs_notifier.h"
#include "base/tasks/fut.h"
#include "daemon/exit_watch.h"
#include "daemon/os_sys.h"

// The service's side of the first generation: the listener on the agent
// socket, one agent session per connection, the registry of the agents and
// of the console, and the process control over them. Everything but the
// listener's thread and the connection readers runs on the service
// executor, one task at a time, so none of it has a lock.
namespace daemon_impl::agents_v1 {

// The frame codec of the link: a 4-byte length in host order and the
// packet. read_message is false once the peer ends, a read fails or the
// announced length is over 1 MiB (logged "frame too long"): the connection
// is over then. write_message is false when a write fails.
bool read_message(int fd, std::string& message);
bool write_message(int fd, const std::string& message);

// The run request, which the agent reads from the end: the run key first,
// then the program, its arguments and whether it is bound to the console.
std::string run_request(const std::string& run_key, const std::string& executable,
                        const std::vector<std::string>& arguments, bool session_switch);

// One message of an agent, read whole before anything is done with it:
// a report of a pending run (is_run says which keys are), the console
// report, or anything else, of which only the first field is read. Throws
// the packet codec's vexa::exception when a field it needs is broken.
struct agent_message {
  enum kind {
    report,   // of a pending run: command and, for "cout", "pid" and "exit", its value
    console,  // "console" and whether the session owns it
    unknown,  // neither: only the key was read
  };
  kind what = unknown;
  std::string key;
  std::string command;
  std::string text;  // "cout"
  int value = 0;     // "pid", "exit"
  bool on = false;   // "console"
};
agent_message read_agent_message(std::string packet, const std::function<bool(const std::string&)>& is_run);

// The user id that a "session" parameter names: its leading decimal
// number, 0 when it does not start with one.
uint32_t uid_of(const std::string& text);

// One agent's connection. Made by its reader, entered into the registry by
// connected(true); its end fails every run still pending with "agent gone".
class asession : public vexa::refc_obj_class {
public:
  class singleton;

  asession(int fd, vexa::refc_obj<singleton> registry);
  // Logs "done" (component "asession"), closes the socket and fails the
  // pending runs.
  ~asession() override;

  // Service executor only, as every operation below. A connection that
  // starts or ends has not reported the console; the latest connection of
  // a user is that user's agent.
  void connected(bool on);
  // One message of the agent. One that cannot be read whole throws out of
  // here and has no further effect; the connection stays.
  void received(const std::string& message);

  int socket() const { return fd_; }
  uint32_t uid() const { return uid_; }
  // The reader's, before it posts anything.
  void set_uid(uint32_t uid) { uid_ = uid; }

  // Run key to the future of the run's exit code.
  std::map<std::string, vexa::fut<int>> pending;

private:
  const int fd_;
  uint32_t uid_ = 0;
  const vexa::refc_obj<singleton> registry_;
};

// The registry of the agents and of the console gate. The process-wide one
// lives to the process's end; tests make their own.
class asession::singleton : public vexa::refc_obj_class {
public:
  // The process-wide registry, made on first use (any thread).
  static singleton& get();
  static vexa::refc_obj<singleton> get_ref();
  // A registry made as get() makes it: where the job manager can start
  // agents by a watched file, it watches the console and touches the start
  // file ("agentstart" beside the executable) at once.
  static vexa::refc_obj<singleton> make();

  ~singleton() override;

  // Kills the watched processes of every user who does not own the
  // console ("clearing console fus: %1%", "clearing pid fus: %1%",
  // component "daemon"); they stay watched until their end is known.
  void sweep();
  // Watches the process of uid, and sweeps: a process of a user who does
  // not own the console is killed at once.
  void watch_pid(const exit_watch& watch, int pid, uint32_t uid);
  // The end of a watched process is known.
  void unwatch_pid(int pid, uint32_t uid);
  // The console changed: starts the agent-start loop unless it runs.
  void console_changed();
  // One pass of the loop: ends once the console's owner has reported the
  // console through its agent, else touches the start file and comes back
  // in 300 ms of the relative clock.
  void start_agent(int);

  // The users whose agent reported that its session owns the console.
  std::set<uint32_t> console_users;
  // The latest connection of each user.
  std::map<uint32_t, vexa::refc_obj<asession>> agents;
  // The processes bound to the console, per user, with the watch whose
  // descriptor every kill goes through.
  std::map<uint32_t, std::map<int, exit_watch>> watched;
  // Empty where the job manager cannot start agents by a watched file.
  std::string start_file;
  // The one wake of the login session a run request may make.
  bool wake_done = false;
  // 1 while the agent-start loop runs.
  int kick_pending = 0;

private:
  singleton() = default;
  void start_watching();

  class singleton_cb;
  vexa::refc_obj<vexa::fs_notifier_ex> console_watch_;
  int64_t timer_ = 0;
};

// The listener: its own thread accepts the agents' connections and hands
// each to a reader on the scheduler pool. Throws vexa::exception's system
// errors ("pipe" or "socket", called in "acceptor") when the wake pipe or
// the socket cannot be made. In a socket folder that is not safe (the
// unsafe folder logged) it listens nowhere, as the command socket does.
class acceptor {
public:
  explicit acceptor(vexa::refc_obj<asession::singleton> registry);
  // Ends the thread and deletes the socket file; connections already
  // accepted go on until their agents end.
  ~acceptor();
  acceptor(const acceptor&) = delete;
  acceptor& operator=(const acceptor&) = delete;

  bool listening() const { return listener_ >= 0; }
  const std::string& path() const { return path_; }

private:
  class thread;
  int wake_[2] = {-1, -1};
  int listener_ = -1;
  std::string path_;
  vexa::refc_obj<asession::singleton> registry_;
  thread* thread_ = nullptr;
};

// Reads one agent connection until it ends (component "client"), on a
// scheduler-pool thread: its uid from the socket's peer credentials, then
// each message posted to the service executor after connected(true).
void client(int fd, const vexa::refc_obj<asession::singleton>& registry);

// The first generation's process control over a registry (component "run").
class os_sys_impl : public os_sys {
public:
  explicit os_sys_impl(vexa::refc_obj<asession::singleton> registry);

  vexa::fut<int> start(const std::string& instance_id, const std::map<std::string, std::string>& parameters,
                       const std::string& executable, const std::vector<std::string>& arguments) override;
  vexa::fut<int> running(const daemon_client::ifc_caller_info& caller,
                         const std::map<std::string, std::string>& parameters) override;

private:
  vexa::refc_obj<asession::singleton> registry_;
};

}  // namespace daemon_impl::agents_v1
