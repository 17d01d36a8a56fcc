#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "desktop/desktop_session.h"

// Two desktop plug-ins facing each other inside one test program: each
// side's session program and plug-in socket are stand-ins that note what
// the plug-in sends and hand it to the other side's socket the way the
// session core does (a "fwd_cmd " packet loses its prefix and the plug-in
// name, a bare text becomes a packet of that one string).

namespace socket_pair {

inline void start_host() {
  static const bool started = [] {
    plugin::startup(nullptr, true);
    return true;
  }();
  (void)started;
}

inline plugin_abi::state_ref host_root() { return plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()); }

// What one side sent, in order, as "socket ..." or "session ...".
class wire {
public:
  void add(const std::string& road, const netbuf& bytes) {
    const std::lock_guard<std::mutex> hold(mutex_);
    sent_.emplace_back(road, bytes.to_string());
  }
  std::vector<std::pair<std::string, std::string>> sent() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    sent_.clear();
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

class fake_transport final : public plugin_abi::socket_trans {
public:
  explicit fake_transport(wire& sent) : sent_(sent) {}
  void add_ref() override { ++refs_; }
  void release() override {
    if (--refs_ == 0) delete this;
  }
  int32_t version() override { return 1; }
  int32_t send(void* buffer) override {
    const netbuf bytes(buffer, true);
    sent_.add("socket", bytes);
    if (peer) peer->received(bytes.get_ptr());
    return 0;
  }
  void destroy() override {}

  plugin_abi::socket_sink* peer = nullptr;

private:
  ~fake_transport() = default;
  std::atomic<int32_t> refs_{0};
  wire& sent_;
};

// The session program of one side: real state nodes below the host's
// root, every other call noted.
class fake_program final : public plugin_abi::session_program_ifc {
public:
  fake_program(wire& sent, const std::string& path, bool client, std::string broadcast = {})
      : sent_(sent), path_(path), client_(client), broadcast_(std::move(broadcast)) {
    root_.reset(host_root().child(path));
  }
  void add_ref() override { ++refs_; }
  void release() override {
    if (--refs_ == 0) delete this;
  }
  int32_t version() override { return 10; }
  plugin_abi::state_ifc* state(const xapi_in<std::string>* path_table, const void* path) override {
    const std::string name = xapi_in<std::string>::str(path_table, path);
    return name.empty() ? root_.ifc() : root_.child(name);
  }
  int32_t callback_manage(const xapi_in<std::string>* name_table, const void* name, plugin_abi::callback_ifc* callback,
                          bool add) override {
    const std::string key = xapi_in<std::string>::str(name_table, name);
    note(std::string(add ? "register " : "unregister ") + key);
    const std::lock_guard<std::mutex> hold(mutex_);
    if (add) {
      callbacks_[key] = vexa_abi::refc_obj<plugin_abi::callback_ifc>(callback);
    } else {
      callbacks_.erase(key);
    }
    return 0;
  }
  int32_t callback_invoke(const xapi_in<std::string>* name_table, const void* name, void* buffer) override {
    vexa_abi::refc_obj<plugin_abi::callback_ifc> target;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      const auto found = callbacks_.find(xapi_in<std::string>::str(name_table, name));
      if (found != callbacks_.end()) target = found->second;
    }
    if (target) target->callback(name_table, name, buffer);
    return 0;
  }
  int32_t connect_socket(const char*, int32_t) override { return 1; }
  int32_t reserved() override { return 0; }
  bool is_client() override { return client_; }
  bool is_desk() override { return !client_; }
  int32_t call_through(const plugin_abi::callable_view* callable_table, void* value) override {
    callable_table->call_(value);
    return 0;
  }
  int32_t send_reliable(void* buffer) override {
    netbuf bytes(buffer, true);
    sent_.add("session", bytes);
    if (!peer) return 0;
    if (bytes.size() >= 8 && bytes.to_string().compare(0, 8, "fwd_cmd ") == 0) {
      bytes.erase_front(8);
      std::string plugin_name;
      vexa_packet<std::string>::pop(bytes, plugin_name);
      if (plugin_name == "desktop") peer->local_message(bytes.get_ptr());
    } else {
      netbuf packet;
      vexa_packet<std::string>::push(packet, bytes.to_string());
      peer->local_message(packet.get_ptr());
    }
    return 0;
  }
  // As the session program does: the host's frame allocation, which the
  // tests' frame hook answers.
  vexa_abi::image_frame_ifc* frame_alloc(const xapi_in<std::string>* name_table, const void* name, const int32_t* size,
                                         void* options) override {
    return plugin_abi::g_init_ifc ? plugin_abi::g_init_ifc->frame_alloc(name_table, name, size, options) : nullptr;
  }
  int32_t file_select(const xapi_in<std::map<std::string, std::string>>*, const void*, void*) override { return 2; }
  int32_t chat_append(const xapi_in<std::map<std::string, std::string>>* line_table, const void* line) override {
    const std::map<std::string, std::string> copy = xapi_in<std::map<std::string, std::string>>::copy(line_table, line);
    std::string text = "chat";
    for (const auto& [key, value] : copy) text += " " + key + "=" + value;
    note(text);
    return 0;
  }
  int32_t status(bool streaming, bool control, bool viewing) override {
    note(std::string("status ") + (streaming ? "1" : "0") + (control ? "1" : "0") + (viewing ? "1" : "0"));
    return 0;
  }
  // The folder in instance_path; none while that is empty.
  int32_t instance_folder(plugin_abi::result_out out) override {
    if (instance_path.empty()) return 1;
    netbuf text = netbuf::from_string(instance_path);
    out.function(out.user, text.get_ptr());
    return 0;
  }
  int32_t connect_file_save(const xapi_in<std::string>*, const void*, plugin_abi::result_out) override { return 1; }
  int32_t connect_file_clear() override {
    note("connect_file_clear");
    return 0;
  }
  int32_t socket_enable(const char*, bool) override { return 1; }
  int32_t session_broadcast(plugin_abi::result_out out) override {
    netbuf text = netbuf::from_string(broadcast_);
    out.function(out.user, text.get_ptr());
    return 0;
  }
  int32_t this_path(plugin_abi::result_out) override { return 1; }
  int32_t connect_info_create(const xapi_in<std::string>* name_table, const void* name,
                              const xapi_out<quorjson::element>* value_table, void* value) override {
    const std::string key = xapi_in<std::string>::str(name_table, name);
    note("connect_info_create " + key);
    quorjson::element info;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      const auto found = connect_infos_.find(key);
      if (found == connect_infos_.end()) return 1;
      info = found->second;
    }
    value_table->set_(value, xapi_in<quorjson::element>::local(), &info);
    return 0;
  }
  int32_t daemon_package_file(plugin_abi::result_out out) override {
    std::string package;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      package = daemon_package_;
    }
    if (package.empty()) return 1;
    netbuf text = netbuf::from_string(package);
    out.function(out.user, text.get_ptr());
    return 0;
  }
  int32_t recording(const xapi_in<std::string>*, const void*) override { return 1; }
  plugin_abi::audit_ifc* audit() override { return nullptr; }
  int32_t set_audit_level(int32_t) override { return 1; }
  void destroy() override {}

  std::vector<std::string> notes() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return notes_;
  }
  size_t callback_count() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return callbacks_.size();
  }

  // The host's answers on the road to restart and resume: the connect
  // information by name (a name not given has none) and the daemon package
  // (empty: none).
  void script_restart(std::map<std::string, quorjson::element> infos, std::string package) {
    const std::lock_guard<std::mutex> hold(mutex_);
    connect_infos_ = std::move(infos);
    daemon_package_ = std::move(package);
  }

  plugin_abi::socket_sink* peer = nullptr;
  // Set before the program is used.
  std::string instance_path;
  const plugin_abi::state_ref& root() const { return root_; }

private:
  ~fake_program() = default;
  void note(const std::string& text) {
    const std::lock_guard<std::mutex> hold(mutex_);
    notes_.push_back(text);
  }

  std::atomic<int32_t> refs_{0};
  wire& sent_;
  const std::string path_;
  const bool client_;
  const std::string broadcast_;
  plugin_abi::state_ref root_;
  std::mutex mutex_;
  std::map<std::string, vexa_abi::refc_obj<plugin_abi::callback_ifc>> callbacks_;
  std::vector<std::string> notes_;
  std::map<std::string, quorjson::element> connect_infos_;  // mutex_
  std::string daemon_package_;                              // mutex_
};

// One side: its program, its plug-in object and, once linked, its socket.
struct side {
  side(const std::string& path, bool client, std::string broadcast = {})
      : program(new fake_program(sent, path, client, std::move(broadcast))),
        session(new desktop_session(program.raw())) {}
  ~side() {
    if (socket) socket->stop();
  }

  // The socket to the peer, which announced the given version.
  void create_socket(int32_t peer_version) {
    session->remote_version(peer_version);
    transport = vexa_abi::refc_obj<fake_transport>(new fake_transport(sent));
    socket = vexa_abi::refc_obj<plugin_abi::socket_sink>(session->create_socket(transport.raw()));
  }

  wire sent;
  vexa_abi::refc_obj<fake_program> program;
  vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> session;
  vexa_abi::refc_obj<fake_transport> transport;
  vexa_abi::refc_obj<plugin_abi::socket_sink> socket;
};

// Each side's sends reach the other's socket from now on.
inline void link(side& a, side& b) {
  a.transport->peer = b.socket.raw();
  a.program->peer = b.socket.raw();
  b.transport->peer = a.socket.raw();
  b.program->peer = a.socket.raw();
}

// A sent message as "<road> <command>" (with the status name for a
// status record) for tests that compare sequences.
inline std::string describe(const std::string& road, const std::string& bytes) {
  netbuf packet = netbuf::from_string(bytes);
  std::string name;
  try {
    if (road == "session") {
      if (bytes.compare(0, 8, "fwd_cmd ") != 0) return "session text " + bytes;
      packet.erase_front(8);
      vexa_packet<std::string>::pop(packet, name);  // the plug-in's name
    } else {
      vexa_packet<std::string>::pop(packet, name);  // the channel tag
      if (name != "c") return road + " tag " + name;
    }
    vexa_packet<std::string>::pop(packet, name);
    if (name == "handles") {
      std::string status;
      vexa_packet<std::string>::pop(packet, status);
      name += " " + status;
    }
  } catch (const vexa::exception&) {
    return road + " bytes " + bytes;
  }
  return road + " " + name;
}

inline std::vector<std::string> described(wire& sent) {
  std::vector<std::string> all;
  for (const auto& [road, bytes] : sent.sent()) all.push_back(describe(road, bytes));
  return all;
}

}  // namespace socket_pair
