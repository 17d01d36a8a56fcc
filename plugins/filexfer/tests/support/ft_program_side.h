#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/session_program.h"
#include "common/settings/settings.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

// A file-transfer side on a real session program (without a session) under
// the real host's state tree, with a loopback plug-in socket end that can
// hold and count the packets; its session object comes from a factory, the
// engine's or a loaded bundle's. Nothing here needs the engine's code.

namespace ft_sides {

inline plugin_abi::state_ref host_root() { return plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()); }

inline quorjson::element text(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

// The sending end of one side's plug-in socket: notes every packet and,
// once linked, hands it to the peer's socket, unless held.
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
      if (held_ || !peer_) {
        if (peer_) waiting_.push_back(bytes);
      } else {
        target = peer_;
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
    }
    return 0;
  }
  void destroy() override {}

  void link(plugin_abi::socket_sink* peer) {
    const std::lock_guard<std::mutex> hold(mutex_);
    peer_ = peer;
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
        if (waiting_.empty()) {
          held_ = false;
          return;
        }
        waiting.swap(waiting_);
        target = peer_;
      }
      for (netbuf& packet : waiting) target->received(packet.get_ptr());
    }
  }
  // Every packet sent so far, oldest first, as bytes.
  std::vector<std::string> sent() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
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

private:
  ~loopback() = default;
  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
  std::deque<netbuf> waiting_;
  plugin_abi::socket_sink* peer_ = nullptr;
  bool held_ = false;
  std::function<bool(const std::string&)> last_;
};

// Notes the session's chat lines.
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

// One side of a started host: its session program with settings of its
// own, a file-transfer session object that the factory made and, once
// made, its socket. The factory may be a loaded bundle's.
class program_side {
public:
  program_side(bool client, plugin_abi::session_plugin_factory factory) {
    static std::atomic<int> serial{0};
    path_ = "ft_sides.s" + std::to_string(++serial);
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
    const std::string chat = "chat.append";
    program_->callback_manage(xapi_in<std::string>::local(), &chat, chat_.raw(), true);
    session_ = vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>(factory(program_.raw()));
  }
  ~program_side() {
    stop();
    if (!program_->closed()) program_->clear();
  }
  program_side(const program_side&) = delete;
  program_side& operator=(const program_side&) = delete;

  plugin_abi::state_ref root() const {
    const std::string empty;
    return plugin_abi::state_ref(program_->state(xapi_in<std::string>::local(), &empty));
  }
  plugin_abi::state_ref node() const { return plugin_abi::state_ref(root().child("filexfer")); }
  // A setting of the running session, as the command line or the GUI sets
  // it.
  bool set_setting(const std::string& key, const quorjson::element& value) const {
    return root().settings_set(key, value, plugin_abi::settings_origin::RunningSession);
  }

  // The socket over a new loopback end; the host's order: version, socket.
  plugin_abi::socket_sink& open_socket() {
    session_->remote_version(10);
    socket_ = vexa_abi::refc_obj<plugin_abi::socket_sink>(session_->create_socket(transport_.raw()));
    return *socket_.raw();
  }
  void start() { socket_->start(); }
  void stop() {
    if (socket_) socket_->stop();
  }
  plugin_abi::socket_sink& socket_sink() const { return *socket_.raw(); }
  loopback& transport() const { return *transport_.raw(); }
  std::vector<std::string> chat() const { return chat_->lines(); }
  quor_lumvar::session_program_ifc_imp& program() const { return *program_.raw(); }
  plugin_abi::session_plugin_ifc& session() const { return *session_.raw(); }

private:
  std::string path_;
  vexa_abi::refc_obj<quor_lumvar::session_program_ifc_imp> program_;
  vexa_abi::refc_obj<chat_recorder> chat_{new chat_recorder};
  vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> session_;
  vexa_abi::refc_obj<loopback> transport_{new loopback};
  vexa_abi::refc_obj<plugin_abi::socket_sink> socket_;
};

// Each side's packets reach the other's socket from now on.
inline void link(program_side& a, program_side& b) {
  a.transport().link(&b.socket_sink());
  b.transport().link(&a.socket_sink());
}

}  // namespace ft_sides

namespace ft_sides {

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

}  // namespace ft_sides
