#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/files/fs_notifier.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "daemon/commands.h"
#include "daemon/instances.h"
#include "daemon/manual_executor.h"

namespace daemon_impl {

class ipc_communicator;
class request_deadlines;

// The root service: its own work queue, drained by the service's main
// thread, and the daemon's commands, which run only on that thread.
class service : public vexa::manual_executor, public daemon_client::ifc {
public:
  // The stages the main loop steps through.
  enum stage : int {
    made = 0,          // nothing started
    initialising = 1,  // process control decided, agents enabled
    started = 2,       // runtime folder prepared, command socket open
    running = 4,       // serving
    stopping = 6,      // agent proxy stopped
    stopped = 7,
  };

  service();
  ~service() override;

  // The process-wide service, made on first use and never destroyed.
  static service& get();

  // Runs the actions of a stage; a stage below the current one throws
  // "update". An unchanged stage is recorded and runs nothing.
  void switch_state(int next);
  int state() const { return state_; }
  // Ends the command server (its socket file goes with it).
  void close_server();
  // Whether the command server listens.
  bool serving() const;

  bool check(const std::string& package_id) override;
  std::string install(const std::string& package_file, bool& flag) override;
  std::string start(const std::string& instance_id, const std::string& package_id, const std::string& command_id,
                    const std::map<std::string, std::string>& options, int32_t& result,
                    const daemon_client::ifc_caller_info& caller) override;
  void delete_instance(const std::string& instance_id) override;
  std::string version(int64_t& protocol, std::string& info, std::string* runtime_path) override;

  // Runs the command handler for one request on the service's thread and
  // returns its reply; waits at most 20,000 ms on the relative clock, then
  // (as on any failure) logs "error: <message> while running <command>"
  // and returns an empty reply. Any thread but the service's.
  std::string run_request(int socket, const std::string& request);

  // Brings the instances in line with the agent files of the sessions
  // folder: starts new ones, drops those whose file is gone. Service
  // thread only, as every operation below.
  void rescan_agents();
  // Starts an instance unless it runs or was dropped; one whose program or
  // file check is missing has its agent file deleted instead.
  void run_instance(const std::shared_ptr<process>& instance);
  // After a run: the restart comes 4 s after an exit (10 s after a failure
  // to run), less the time the run took.
  void instance_ended(const std::shared_ptr<process>& instance, const vexa::exception* failure, int exit_code);
  // Keeps the idle countdown in step with the number of instances.
  void notify_instances();
  const std::map<std::string, std::shared_ptr<process>>& instances() const { return instances_; }
  // Runs work on the service's thread after milliseconds of the relative
  // clock; returns the task's id.
  int64_t after(int64_t milliseconds, std::function<void()> work);

private:
  void removal_step();
  // Hands the end of a run to instance_ended on the service's thread.
  void follow(vexa::fut<int> run, const std::shared_ptr<process>& instance);
  int64_t last_notified_ = -1;
  bool agents_enabled_ = false;
  std::map<std::string, std::shared_ptr<process>> instances_;
  int state_ = made;
  int64_t removal_timer_ = -1;
  // Counts the removal countdowns: a step whose timer had already fired
  // when its countdown was cancelled belongs to an old one and does nothing.
  uint64_t removal_round_ = 0;
  // The timed steps not run yet.
  std::set<int64_t> timers_;
  std::shared_ptr<request_deadlines> deadlines_;
  std::unique_ptr<ipc_communicator> server_;
  vexa::refc_obj<vexa::fs_notifier_ex> sessions_watch_;
};

// The executor that queues on the process-wide service.
vexa::executor service_executor();

// Replaces every "%NAME%" in the arguments by the value of the parameter
// NAME, parameters in ascending order of name.
void substitute_parameters(const std::map<std::string, std::string>& parameters, std::vector<std::string>& arguments);

// service::get().switch_state(next).
void switch_state(int next);

}  // namespace daemon_impl
