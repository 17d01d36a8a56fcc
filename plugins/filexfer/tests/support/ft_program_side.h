#pragma once

#include <atomic>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/session_program.h"
#include "common/settings/settings.h"
#include "two_sides.h"

// A file-transfer side on a real session program (without a session) under
// the real host's state tree, with the two-side fixture's loopback plug-in
// socket end, which can hold and count the packets; its session object
// comes from a factory, the engine's or a loaded bundle's. Nothing here
// needs the engine's code.

namespace ft_sides {

using two_sides::chat_recorder;
using two_sides::eventually;
using two_sides::host_root;
using two_sides::loopback;
using two_sides::text;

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
