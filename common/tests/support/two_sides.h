#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/session_program.h"
#include "common/settings/settings.h"
#include "plugin_outside.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

// Two sides of one support session in one test program, desk and client:
// each a real session program (without a session) under the host's state
// tree, with settings of its own, linked per plug-in name by loopback
// sockets that keep the order and the bounds of every packet and can
// hold, drop and count them.
//
// Use:
//   two_sides::pair sides;                      // starts the host once
//   sides.add("audio", audio_session_new);      // the factory on both sides
//   ASSERT_TRUE(sides.connect("audio"));        // versions, sockets, link, start
//   sides.desk.transport("audio").hold();       // the desk's packets wait ...
//   sides.desk.transport("audio").release_held();  // ... and go, in order
//   sides.client.transport("audio").drop(true); // counted, never delivered
//   sides.desk.transport("audio").sent();       // every packet's bytes
//   sides.client.node("talk").get("state");     // the session's state
//   sides.client.chat();                        // the session's chat lines
// Several plug-ins may share one pair ("talk" and "audio"); the sockets of
// one name link only with each other. A side may also run alone.

namespace two_sides {

inline plugin_abi::state_ref host_root() { return plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()); }

// The host of the test program: started once, with the plug-in side's
// defaults (no bundles are loaded through it).
inline void start_host() {
  static const bool started = [] {
    plugin::startup(nullptr, true);
    return true;
  }();
  (void)started;
}

// A plug-in's descriptor in the settings, so that its settings have the
// shipped defaults; info is the plug-in's descriptor function.
inline void add_schema(const std::string& name, plugin_abi::plugin_info_function info) {
  start_host();
  quor_lumvar::settings::schema_add(name, plugin_outside::decode_descriptor(info).tree);
}

inline quorjson::element text(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

// The sending end of one side's plug-in socket: notes every packet and,
// once linked, hands it to the peer's socket, unless held or dropped.
class loopback final : public plugin_abi::socket_trans {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 1; }
  int32_t send(void* buffer) override {
    const netbuf bytes(buffer, true);
    plugin_abi::socket_sink* target = nullptr;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      sent_.push_back(bytes.to_string());
      if (dropping_) {
        ++dropped_;
      } else if (held_ || !peer_) {
        if (peer_) waiting_.push_back(bytes);
      } else {
        target = peer_;
        ++delivering_;
        if (last_ && last_(sent_.back())) {
          held_ = true;
          last_ = {};
        }
      }
    }
    changed_.notify_all();
    if (target) {
      netbuf copy = bytes;
      target->received(copy.get_ptr());
      delivered();
    }
    return 0;
  }
  void destroy() override {}

  void link(plugin_abi::socket_sink* peer) {
    const std::lock_guard<std::mutex> hold(mutex_);
    peer_ = peer;
  }
  // Returns once no packet is on its way into the peer's socket, so that
  // the peer may be let go (generously bounded).
  void unlink() {
    std::unique_lock<std::mutex> hold(mutex_);
    peer_ = nullptr;
    changed_.wait_for(hold, std::chrono::seconds(60), [&] { return delivering_ == 0; });
  }
  void hold() {
    const std::lock_guard<std::mutex> hold(mutex_);
    held_ = true;
  }
  // Lets packets through until one that last picks has gone, then holds.
  void hold_after(std::function<bool(const std::string& bytes)> last) {
    const std::lock_guard<std::mutex> hold(mutex_);
    last_ = std::move(last);
  }
  // Delivers what waited, in order, and lets later packets through. What
  // is sent meanwhile waits behind, so that nothing overtakes a packet
  // that was held.
  void release_held() {
    for (;;) {
      std::deque<netbuf> waiting;
      plugin_abi::socket_sink* target = nullptr;
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (waiting_.empty() || !peer_) {
          held_ = false;
          return;
        }
        waiting.swap(waiting_);
        target = peer_;
        ++delivering_;
      }
      for (netbuf& packet : waiting) target->received(packet.get_ptr());
      delivered();
    }
  }
  // While on, packets are noted and counted but never reach the peer, as
  // on a link that lost them.
  void drop(bool on) {
    const std::lock_guard<std::mutex> hold(mutex_);
    dropping_ = on;
  }
  size_t dropped() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return dropped_;
  }
  // Every packet sent so far, oldest first, as bytes.
  std::vector<std::string> sent() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }
  size_t count() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return sent_.size();
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    sent_.clear();
  }
  // Waits (generously bounded) until count packets were sent.
  bool wait_sent(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return sent_.size() >= count; });
  }
  // Waits (generously bounded) until a sent packet satisfies match.
  bool wait_for(const std::function<bool(const std::string& bytes)>& match) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] {
      for (const std::string& packet : sent_) {
        if (match(packet)) return true;
      }
      return false;
    });
  }

private:
  ~loopback() = default;
  void delivered() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      --delivering_;
    }
    changed_.notify_all();
  }
  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
  std::deque<netbuf> waiting_;
  plugin_abi::socket_sink* peer_ = nullptr;
  // Packets handed to the peer's socket and not yet taken.
  size_t delivering_ = 0;
  bool held_ = false;
  bool dropping_ = false;
  size_t dropped_ = 0;
  std::function<bool(const std::string&)> last_;
};

// Notes the session's chat lines, each as "key=value ..." in key order.
class chat_recorder final : public plugin_abi::callback_ifc {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    netbuf packet(data, true);
    std::map<std::string, std::string> line;
    vexa::pop_string_map(packet, line);
    std::string text;
    for (const auto& [key, value] : line) text += (text.empty() ? "" : " ") + key + "=" + value;
    const std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(text);
    return 0;
  }
  std::vector<std::string> lines() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

private:
  ~chat_recorder() = default;
  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One side: its session program and, per plug-in name, the session object
// its factory made, the socket it made and that socket's sending end.
class side {
public:
  explicit side(bool client) : client_(client) {
    start_host();
    static std::atomic<int> serial{0};
    path_ = std::string("two_sides.") + (client ? "client" : "desk") + std::to_string(++serial);
    // Settings of this program's own in every origin but the schema's
    // defaults, none shared with other sides.
    quorjson::element paths;
    auto& list = paths.make_array();
    list.emplace_back().make_string() = "settings.defaults.";
    for (int origin = 1; origin <= static_cast<int>(plugin_abi::settings_origin::FeaturesSession); ++origin) {
      list.emplace_back().make_string() = path_ + "_store.o" + std::to_string(origin) + ".";
    }
    plugin::state_set(host_root(), path_ + ".settings.paths", paths);
    program_ = vexa_abi::refc_obj<quor_lumvar::session_program_ifc_imp>(
        new quor_lumvar::session_program_ifc_imp(nullptr, path_, client));
    root().settings_init();
    // As a session's node names its own path.
    root().set_string("this", path_.c_str());
    const std::string chat = "chat.append";
    program_->callback_manage(xapi_in<std::string>::local(), &chat, chat_.raw(), true);
  }
  ~side() {
    stop_all();
    end_plugins();
    const std::string chat = "chat.append";
    program_->callback_manage(xapi_in<std::string>::local(), &chat, chat_.raw(), false);
    if (!program_->closed()) program_->clear();
  }
  side(const side&) = delete;
  side& operator=(const side&) = delete;

  // The plug-in's session object for this side, made by factory.
  plugin_abi::session_plugin_ifc& add(const std::string& name, plugin_abi::session_plugin_factory factory) {
    plugin_entry& entry = plugins_[name];
    entry.session = vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(factory(program_.raw()));
    return *entry.session.raw();
  }
  plugin_abi::session_plugin_ifc& plugin(const std::string& name) { return *entry(name).session.raw(); }

  // In the host's order: the peer's version, then the socket over a new
  // loopback end. Null when the version is refused or no socket is made.
  plugin_abi::socket_sink* open_socket(const std::string& name, int32_t peer_version) {
    plugin_entry& found = entry(name);
    if (!found.session->remote_version(peer_version)) return nullptr;
    found.socket = vexa_abi::refc_obj<plugin_abi::socket_sink>(found.session->create_socket(found.transport.raw()));
    return found.socket.raw();
  }
  void start(const std::string& name) { entry(name).socket->start(); }
  // Stops the plug-in's socket, as the host does when the channel ends.
  void stop(const std::string& name) {
    plugin_entry& found = entry(name);
    found.transport->unlink();
    if (found.socket) found.socket->stop();
  }
  void stop_all() {
    unlink_all();
    for (auto& [name, plugin] : plugins_) {
      if (plugin.socket) plugin.socket->stop();
    }
  }
  // No packet of this side reaches the peer any more.
  void unlink_all() {
    for (auto& [name, plugin] : plugins_) plugin.transport->unlink();
  }
  // Ends every plug-in's session object, as the host does at the session's
  // end; once.
  void end_plugins() {
    for (auto& [name, plugin] : plugins_) {
      if (plugin.ended) continue;
      plugin.ended = true;
      plugin.session->release_session();
    }
  }

  plugin_abi::socket_sink& socket(const std::string& name) { return *entry(name).socket.raw(); }
  bool has_socket(const std::string& name) { return static_cast<bool>(entry(name).socket); }
  loopback& transport(const std::string& name) { return *entry(name).transport.raw(); }

  bool is_client() const { return client_; }
  const std::string& path() const { return path_; }
  plugin_abi::state_ref root() const {
    const std::string empty;
    return plugin_abi::state_ref(program_->state(xapi_in<std::string>::local(), &empty));
  }
  plugin_abi::state_ref node(const std::string& name) const { return plugin_abi::state_ref(root().child(name)); }
  // A setting of the running session, as the command line or the GUI sets
  // it.
  bool set_setting(const std::string& key, const quorjson::element& value) const {
    return root().settings_set(key, value, plugin_abi::settings_origin::RunningSession);
  }
  // Whether the plug-in asked the host to switch its socket on (the desk's
  // socket_enable); false when it never asked.
  bool socket_enabled(const std::string& name) {
    bool enabled = false;
    return program_->socket_enabled(name, enabled) && enabled;
  }
  std::vector<std::string> chat() const { return chat_->lines(); }
  quor_lumvar::session_program_ifc_imp& program() const { return *program_.raw(); }

private:
  struct plugin_entry {
    vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> session;
    vexa_abi::refc_obj<loopback> transport{new loopback};
    vexa_abi::refc_obj<plugin_abi::socket_sink> socket;
    bool ended = false;
  };
  plugin_entry& entry(const std::string& name) {
    const auto found = plugins_.find(name);
    if (found == plugins_.end()) throw std::logic_error("two_sides: no plug-in " + name);
    return found->second;
  }

  const bool client_;
  std::string path_;
  vexa_abi::refc_obj<quor_lumvar::session_program_ifc_imp> program_;
  vexa_abi::refc_obj<chat_recorder> chat_{new chat_recorder};
  std::map<std::string, plugin_entry> plugins_;
};

// The desk and the client of one session.
class pair {
public:
  pair() = default;
  // Neither side's packets reach the other while the sides end, so that
  // no socket is handed a packet after its own side released it.
  ~pair() {
    desk.unlink_all();
    client.unlink_all();
  }
  pair(const pair&) = delete;
  pair& operator=(const pair&) = delete;

  // The plug-in on both sides.
  void add(const std::string& name, plugin_abi::session_plugin_factory factory) {
    desk.add(name, factory);
    client.add(name, factory);
  }
  // Each side takes the other's version (its own unless given), makes its
  // socket, the two are linked and started, desk first. False, with
  // nothing linked, when either side refused or made no socket.
  bool connect(const std::string& name, int32_t desk_version = -1, int32_t client_version = -1) {
    const int32_t from_desk = desk_version >= 0 ? desk_version : desk.plugin(name).plugin_version();
    const int32_t from_client = client_version >= 0 ? client_version : client.plugin(name).plugin_version();
    plugin_abi::socket_sink* at_desk = desk.open_socket(name, from_client);
    plugin_abi::socket_sink* at_client = client.open_socket(name, from_desk);
    if (!at_desk || !at_client) return false;
    desk.transport(name).link(at_client);
    client.transport(name).link(at_desk);
    desk.start(name);
    client.start(name);
    return true;
  }
  side& of(bool client_side) { return client_side ? client : desk; }

  side desk{false};
  side client{true};
};

// Whether done() turns true before a generous bound; for work that another
// thread finishes without telling anyone.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace two_sides
