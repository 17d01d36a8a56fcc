#include "daemon/commands.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "../layout/test_hooks.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "daemon/installation.h"
#include "daemon/ipc.h"
#include "daemon/line_error.h"

namespace {

using daemon_impl::line_error;

const vexa::errlog g_daemon_log("daemon");
const vexa::errlog g_handler_log("ipc_2_ifc");

template <typename T>
T pop(netbuf& buffer) {
  T value{};
  vexa_packet<T>::pop(buffer, value);
  return value;
}

std::string pop_safe_id(netbuf& buffer) {
  std::string id = pop<std::string>(buffer);
  if (!daemon_client::safe_id(id)) throw line_error("unsafe id", 57);
  return id;
}

void require_safe(const std::string& id, const char* text, int line) {
  if (daemon_client::safe_id(id)) return;
  g_daemon_log.log_fmt("unsafe id");
  throw line_error(text, line);
}

// The reply's error text, read first: a non-empty one is the daemon's
// failure, raised as it stands.
netbuf take_reply(const std::string& body) {
  netbuf reply = netbuf::from_string(body);
  const std::string error = pop<std::string>(reply);
  if (!error.empty()) throw vexa::exception(error);
  return reply;
}

bool trusted_server(uid_t uid) {
  if (uid == 0) return true;
  const unsigned* trusted = daemon_impl::test_hooks::trusted_uid ? daemon_impl::test_hooks::trusted_uid() : nullptr;
  return trusted && uid == *trusted;
}


// The client: every call is one exchange with the daemon.
class ipc_ifc_ final : public daemon_client::ifc {
public:
  bool check(const std::string& package_id) override {
    require_safe(package_id, "unsafe package id", 213);
    netbuf request;
    vexa_packet<std::string>::push(request, package_id);
    vexa_packet<std::string>::push(request, std::string("check"));
    netbuf reply = exchange(request);
    return pop<bool>(reply);
  }

  std::string install(const std::string& package_file, bool& flag) override {
    netbuf request;
    vexa_packet<std::string>::push(request, package_file);
    vexa_packet<std::string>::push(request, std::string("install"));
    netbuf reply = exchange(request);
    std::string text = pop<std::string>(reply);
    flag = pop<bool>(reply);
    return text;
  }

  std::string start(const std::string& instance_id, const std::string& package_id, const std::string& command_id,
                    const std::map<std::string, std::string>& options, int32_t& result,
                    const daemon_client::ifc_caller_info&) override {
    for (const std::string* id : {&instance_id, &package_id, &command_id})
      require_safe(*id, "unsafe instance id", 244);
    netbuf pid;
    vexa_packet<unsigned long long>::push(pid, static_cast<unsigned long long>(::getpid()));
    netbuf request;
    vexa_packet<std::string>::push(request, pid.to_string());
    for (const auto& [key, value] : options) {
      vexa_packet<std::string>::push(request, key);
      vexa_packet<std::string>::push(request, value);
    }
    vexa_packet<unsigned long>::push(request, static_cast<unsigned long>(options.size()));
    for (const std::string* field : {&command_id, &package_id, &instance_id})
      vexa_packet<std::string>::push(request, *field);
    vexa_packet<std::string>::push(request, std::string("start"));
    netbuf reply = exchange(request);
    std::string text = pop<std::string>(reply);
    result = pop<int>(reply);
    return text;
  }

  void delete_instance(const std::string& instance_id) override {
    require_safe(instance_id, "unsafe package id", 276);
    netbuf request;
    vexa_packet<std::string>::push(request, instance_id);
    vexa_packet<std::string>::push(request, std::string("delete"));
    exchange(request);
  }

  std::string version(int64_t& protocol, std::string& info, std::string* runtime_path) override {
    netbuf request;
    vexa_packet<std::string>::push(request, std::string("1,2"));
    vexa_packet<std::string>::push(request, std::string("version"));
    netbuf reply = exchange(request);
    protocol = pop<long>(reply);
    info = pop<std::string>(reply);
    // An older daemon sends neither the runtime path nor the list.
    if (reply.size() > 0 || runtime_path) {
      std::string path = pop<std::string>(reply);
      if (runtime_path) *runtime_path = path;
    }
    return reply.size() > 0 ? pop<std::string>(reply) : std::string();
  }

private:
  static netbuf exchange(const netbuf& request) {
    return take_reply(daemon_impl::os_ipc::get().send(request.to_string()));
  }
};

std::atomic<daemon_impl::os_ipc*> g_transport{nullptr};
std::atomic<daemon_client::ifc*> g_client{nullptr};

}  // namespace

namespace daemon_impl {

daemon_client::ifc_caller_info caller_info(int descriptor) {
  daemon_client::ifc_caller_info caller;
  if (descriptor <= 0) return caller;
  caller.handle = static_cast<uint64_t>(descriptor);
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
    throw line_error("cannot get pid from pipe", 66);
  caller.pid = static_cast<uint64_t>(peer.pid);
  caller.session = std::to_string(peer.uid);
  caller.is_admin = peer.uid == 0;
  return caller;
}

}  // namespace daemon_impl

namespace daemon_client {

bool safe_id(const std::string& id) {
  if (id.empty() || id.find("..") != std::string::npos) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) return false;
  }
  return vexa::safe_file_name(id);
}

ifc& default_ifc() {
  static ipc_ifc_* const client = new ipc_ifc_;
  ifc* const replaced = g_client.load();
  return replaced ? *replaced : *client;
}

ifc* replace_default(ifc* client) { return g_client.exchange(client); }

}  // namespace daemon_client

namespace daemon_impl {

std::string os_ipc::send(const std::string& request) {
  std::string path;
  int fd = -1;
  std::string reply;
  bool ok = vexa::ipc::open_socket(path, daemon_service::installation::get().service_name(), false, fd, false, false);
  // Only root's daemon may answer: anyone can bind a socket where a
  // stopped daemon's was.
  ucred server{};
  socklen_t size = sizeof server;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &size) == 0 && trusted_server(server.uid) &&
       vexa::ipc::write_frame(fd, request) && vexa::ipc::read_frame(fd, reply);
  if (fd >= 0) ::close(fd);
  if (!ok) throw line_error("cannot connect to ipc", 99);
  return reply;
}

os_ipc& os_ipc::get() {
  static os_ipc* const built_in = new os_ipc;
  os_ipc* const replaced = g_transport.load();
  return replaced ? *replaced : *built_in;
}

os_ipc* os_ipc::replace(os_ipc* transport) { return g_transport.exchange(transport); }

}  // namespace daemon_impl

std::string ipc_2_ifc(int descriptor, const std::string& request, daemon_client::ifc& service) {
  netbuf body = netbuf::from_string(request);
  std::string command;
  try {
    vexa_packet<std::string>::pop(body, command);
  } catch (const vexa::exception&) {
    g_handler_log.log_fmt("received no command");
    return std::string();
  }
  // Who asked, for every command: check, install and delete take no
  // identity, so the log is the only record of their callers.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (descriptor > 0 && ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer)
    g_handler_log.log_args("command %1% from uid %2%", command.c_str(), peer.uid);
  netbuf reply;
  std::string error;
  try {
    if (!daemon_service::installation::get().command_allowed(command)) throw vexa::exception("Command is not allowed.");
    if (command == "check") {
      const std::string package_id = pop_safe_id(body);
      vexa_packet<bool>::push(reply, service.check(package_id));
    } else if (command == "install") {
      const std::string package_file = pop<std::string>(body);
      bool flag = false;
      const std::string text = service.install(package_file, flag);
      vexa_packet<bool>::push(reply, flag);
      vexa_packet<std::string>::push(reply, text);
    } else if (command == "start") {
      const std::string instance_id = pop_safe_id(body);
      const std::string package_id = pop_safe_id(body);
      const std::string command_id = pop_safe_id(body);
      std::map<std::string, std::string> options;
      for (unsigned long count = pop<unsigned long>(body); count > 0; --count) {
        std::string value = pop<std::string>(body);
        std::string key = pop<std::string>(body);
        options[std::move(key)] = std::move(value);
      }
      netbuf pid_field = netbuf::from_string(pop<std::string>(body));
      const unsigned long long stated_pid = pop<unsigned long long>(pid_field);
      const daemon_client::ifc_caller_info caller = daemon_impl::caller_info(descriptor);
      vexa::fmt line("pipe info pid:%1% session:%2% in_pid:%3% is_admin:%4%");
      line.add(std::to_string(caller.pid));
      line.add(caller.session);
      line.add(std::to_string(stated_pid));
      line.add(caller.is_admin ? "1" : "0");
      g_handler_log.log(line.str());
      if (descriptor > 0 && stated_pid != caller.pid) throw line_error("input pid is invalid", 159);
      int32_t result = 0;
      const std::string text = service.start(instance_id, package_id, command_id, options, result, caller);
      vexa_packet<int>::push(reply, result);
      vexa_packet<std::string>::push(reply, text);
    } else if (command == "delete") {
      service.delete_instance(pop_safe_id(body));
      vexa_packet<std::string>::push(reply, std::string());
    } else if (command == "version") {
      if (body.size() > 0) g_handler_log.log_fmt_s("remote version: %1%", pop<std::string>(body));
      int64_t protocol = 0;
      std::string info;
      std::string runtime_path;
      const std::string list = service.version(protocol, info, &runtime_path);
      vexa_packet<std::string>::push(reply, list);
      vexa_packet<std::string>::push(reply, runtime_path);
      vexa_packet<std::string>::push(reply, info);
      vexa_packet<long>::push(reply, static_cast<long>(protocol));
    } else {
      throw line_error("unknown command", 184);
    }
  } catch (const vexa::exception& e) {
    g_handler_log.log_fmt_s("exception: %1%", e.description());
    reply = netbuf();
    error = e.description();
  } catch (...) {
    g_handler_log.log_fmt("exception: NA");
    reply = netbuf();
    error = "NA";
  }
  vexa_packet<std::string>::push(reply, error);
  return reply.to_string();
}
