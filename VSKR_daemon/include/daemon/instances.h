#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace daemon_impl {

// One continuous instance: a package command that the service keeps
// running as long as its agent file stays in the sessions folder.
struct process {
  // Dropped: never runs again.
  bool stopped = false;
  // A run is under way or awaited.
  bool running = false;
  // Relative time in ms of the last start; 0: never started.
  uint64_t start_time = 0;
  std::string agent_file;
  std::string instance_id;
  std::string executable;
  std::map<std::string, std::string> parameters;
  std::vector<std::string> arguments;
};

// The most of an agent file that is read: a larger one counts as one that
// cannot be parsed.
constexpr size_t k_max_agent_file = 1 << 20;

// The agent file's bytes for a record: the arguments last to first and
// their count, the executable, the parameters and their count, the
// instance id, in the packet codec's fields.
std::string encode_agent_file(const process& record);
// Reads bytes back into record's instance id, parameters, executable and
// arguments, as far as they parse; false when not all did.
bool decode_agent_file(const std::string& bytes, process& record);
// Writes record's agent file (os_fs::file_put). Throws the file layer's
// vexa::exception.
void write_agent_file(const process& record);
// A new instance from its agent file, with DAEMON_FILE, DAEMON_ID and
// DAEMON_RUNTIME set and the arguments' place-holders filled. A file that
// cannot be read or parsed gives what was read of it; never throws.
std::shared_ptr<process> create_instance(const std::string& agent_file);
// True when the parameter "file_check" is empty or absent or names an
// existing path; logs under the instance id when not.
bool file_check_ok(const process& record);

}  // namespace daemon_impl
