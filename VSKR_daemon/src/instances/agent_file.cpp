#include <sys/stat.h>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "daemon/file_read.h"
#include "daemon/installation.h"
#include "daemon/instances.h"
#include "daemon/os_fs.h"
#include "daemon/service.h"

namespace daemon_impl {

std::string encode_agent_file(const process& record) {
  std::string bytes;
  for (auto argument = record.arguments.rbegin(); argument != record.arguments.rend(); ++argument)
    vexa_packet<std::string>::push(bytes, *argument);
  vexa_packet<unsigned long>::push(bytes, static_cast<unsigned long>(record.arguments.size()));
  vexa_packet<std::string>::push(bytes, record.executable);
  for (const auto& [name, value] : record.parameters) {
    vexa_packet<std::string>::push(bytes, name);
    vexa_packet<std::string>::push(bytes, value);
  }
  vexa_packet<unsigned long>::push(bytes, static_cast<unsigned long>(record.parameters.size()));
  vexa_packet<std::string>::push(bytes, record.instance_id);
  return bytes;
}

bool decode_agent_file(const std::string& bytes, process& record) {
  std::string rest = bytes;
  try {
    vexa_packet<std::string>::pop(rest, record.instance_id);
    unsigned long count = 0;
    vexa_packet<unsigned long>::pop(rest, count);
    // An empty text takes one byte, so a pair at least two: no count can
    // claim more than the file holds.
    if (count > rest.size() / 2) return false;
    for (; count > 0; --count) {
      std::string value;
      std::string name;
      vexa_packet<std::string>::pop(rest, value);
      vexa_packet<std::string>::pop(rest, name);
      record.parameters[std::move(name)] = std::move(value);
    }
    vexa_packet<std::string>::pop(rest, record.executable);
    vexa_packet<unsigned long>::pop(rest, count);
    if (count > rest.size()) return false;
    for (; count > 0; --count) {
      std::string argument;
      vexa_packet<std::string>::pop(rest, argument);
      record.arguments.push_back(std::move(argument));
    }
  } catch (const vexa::exception&) {
    return false;
  }
  return true;
}

void write_agent_file(const process& record) {
  file_put(record.agent_file, encode_agent_file(record));
}

std::shared_ptr<process> create_instance(const std::string& agent_file) {
  auto record = std::make_shared<process>();
  record->agent_file = agent_file;
  std::string bytes;
  struct stat status {};
  if (read_regular_file(agent_file, k_max_agent_file, false, bytes, status) && decode_agent_file(bytes, *record)) {
    record->parameters["DAEMON_FILE"] = agent_file;
    record->parameters["DAEMON_ID"] = record->instance_id;
  }
  record->parameters["DAEMON_FILE"] = agent_file;
  record->parameters["DAEMON_RUNTIME"] = daemon_service::installation::get().runtime_path();
  substitute_parameters(record->parameters, record->arguments);
  return record;
}

bool file_check_ok(const process& record) {
  const auto check = record.parameters.find("file_check");
  if (check == record.parameters.end() || check->second.empty() || file_exists(check->second)) return true;
  const vexa::errlog log(record.instance_id.c_str());
  log.log_fmt_s("file check does not exists: %1%", check->second);
  return false;
}

}  // namespace daemon_impl
