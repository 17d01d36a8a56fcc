#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/tasks/queued_executor.h"
#include "daemon/commands.h"
#include "daemon/os_sys.h"

namespace daemon_impl {

// The receiver of one started program's events. error and stopped are
// final: exactly one of them ends a run's events.
class os_proc_cb : public vexa::refc_obj_class {
public:
  virtual void starting() {}
  virtual void error(const char* message) = 0;
  virtual void session(const std::string&) {}
  virtual void started(uint64_t pid) = 0;
  virtual void stopped(int32_t exit_code) = 0;
  virtual void cout(const std::string&) {}
};

// Stops one started program.
class os_proc_ctrl : public vexa::refc_obj_class {
public:
  virtual void stop() = 0;
};

// The second generation's process control: programs run in login
// sessions through the helper agents, every event to a receiver.
class os_sys_v2 {
public:
  virtual ~os_sys_v2() = default;
  // Runs executable and drops its stop handle.
  virtual void start(const vexa::refc_obj<os_proc_cb>& receiver, const std::map<std::string, std::string>& parameters,
                     const std::string& executable, const std::vector<std::string>& arguments) = 0;
  virtual vexa::refc_obj<os_proc_ctrl> run(const vexa::refc_obj<os_proc_cb>& receiver,
                                           const std::map<std::string, std::string>& parameters,
                                           const std::string& executable, const std::vector<std::string>& arguments) = 0;
  // Follows the caller's own running process.
  virtual void running_cb(const daemon_client::ifc_caller_info& caller, const vexa::refc_obj<os_proc_cb>& receiver,
                          const std::map<std::string, std::string>& parameters) = 0;

  // A new version-1 process control over control: each run's events end
  // its future, the exit code on "stopped", the message on "error"; a
  // receiver let go before either fails it with "not stopped" once the
  // program had started, else "not started".
  static os_sys* v1(os_sys_v2& control);
};

// The second generation's helper agents: their launch job and the
// acceptor of their connections.
class os_sys_v2_agent_proxy {
public:
  virtual ~os_sys_v2_agent_proxy() = default;
  virtual void init_accept() = 0;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual void check() = 0;
};

// Names the process-wide second generation that enable_v2 installs; the
// agents' own objects, which live to the process's end. Before enable_v2.
void provide_v2(os_sys_v2& control, os_sys_v2_agent_proxy& proxy);

// Switches to the second generation once: the provided objects become the
// process-wide ones and the version-1 control an adapter over them. Later
// calls, and a call with nothing provided, do nothing.
void enable_v2();

// The second generation's objects once enabled, else null. Set only by
// enable_v2, which the service runs in its start-up: read without a lock.
os_sys_v2* v2_control();
os_sys_v2_agent_proxy* v2_agent_proxy();

// The one serial queue of every second-generation process and session
// step, over the scheduler pool; made on first use.
vexa::queued_executor& control_queue();

// The service's stop: the agent proxy stopped, then the work queued on the
// control queue before it given up to 400 ms to run.
void stop_and_drain();

}  // namespace daemon_impl
