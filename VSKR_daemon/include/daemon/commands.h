#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace daemon_client {

// Who sent a start request. With handle 0 (the request did not come
// through a socket) every field keeps its empty value.
struct ifc_caller_info {
  // The accepted socket's descriptor.
  uint64_t handle = 0;
  // The peer's process id.
  uint64_t pid = 0;
  // The peer's effective user id in decimal.
  std::string session;
  // The peer's effective user id is 0.
  bool is_admin = false;
};

// The daemon's five commands, as the clients call them and the service
// serves them. Failures are vexa::exception with the daemon's message.
class ifc {
public:
  virtual ~ifc() = default;
  // Whether the package is installed.
  virtual bool check(const std::string& package_id) = 0;
  // Installs the package file; returns the installer's text and its flag.
  virtual std::string install(const std::string& package_file, bool& flag) = 0;
  // Starts command of the package for the instance; returns the text and
  // the result code.
  virtual std::string start(const std::string& instance_id, const std::string& package_id,
                            const std::string& command_id, const std::map<std::string, std::string>& options,
                            int32_t& result, const ifc_caller_info& caller) = 0;
  virtual void delete_instance(const std::string& instance_id) = 0;
  // The protocol number, the info text and, when asked, the runtime path;
  // returns the version list.
  virtual std::string version(int64_t& protocol, std::string& info, std::string* runtime_path) = 0;
};

// Whether id may name a package, an instance or a command: not empty, only
// ASCII letters, digits, '-', '.' and '_', no "..", and a usable file name
// (no trailing '.', no reserved device name in any letter case).
bool safe_id(const std::string& id);

// The process-wide client, which sends every call to the daemon's command
// socket. Unsafe ids are refused before anything is sent; a daemon that
// cannot be reached or whose server is not root's fails with "cannot
// connect to ipc (line:99)".
ifc& default_ifc();
// Puts client in the place of the process-wide one (null: the built-in one
// again) and returns the one it replaced. The caller keeps client alive
// until it is replaced in turn. Tests script the daemon this way.
ifc* replace_default(ifc* client);

}  // namespace daemon_client

namespace daemon_impl {

// The peer of a connected local socket: its pid and effective uid. A
// descriptor of 0 or less gives the empty description. Throws line_error
// "cannot get pid from pipe" (66) when the peer's credentials cannot be
// read.
daemon_client::ifc_caller_info caller_info(int descriptor);

// How a client reaches the daemon: one request body out, the reply body
// back. Throws "cannot connect to ipc (line:99)".
class os_ipc {
public:
  virtual ~os_ipc() = default;
  virtual std::string send(const std::string& request);
  static os_ipc& get();
  // Puts transport in the place of the process-wide one (null: the built-in
  // one again); returns the one replaced. Tests count what is sent.
  static os_ipc* replace(os_ipc* transport);
};

}  // namespace daemon_impl

// The service's command handler: decodes request, identifies the caller of
// a start from descriptor (0: none), calls service and returns the reply
// body. Every failure becomes the reply's error text; a request without a
// command gets an empty reply.
std::string ipc_2_ifc(int descriptor, const std::string& request, daemon_client::ifc& service);
