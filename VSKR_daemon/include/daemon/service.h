#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/tasks/executor.h"
#include "daemon/commands.h"
#include "daemon/manual_executor.h"

namespace daemon_impl {

class ipc_communicator;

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

private:
  int state_ = made;
  bool agents_enabled_ = false;
  std::unique_ptr<ipc_communicator> server_;
};

// The executor that queues on the process-wide service.
vexa::executor service_executor();

// Replaces every "%NAME%" in the arguments by the value of the parameter
// NAME, parameters in ascending order of name.
void substitute_parameters(const std::map<std::string, std::string>& parameters, std::vector<std::string>& arguments);

// service::get().switch_state(next).
void switch_state(int next);

}  // namespace daemon_impl
