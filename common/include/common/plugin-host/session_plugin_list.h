#pragma once

#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugins.h"
#include "common/plugin-host/session_program.h"

// The plug-in host's part of one session: it makes the session's program
// when the session is configured, replaces it when the session resumes
// after a broken link, routes the session's plug-in data and commands to the
// program's sockets and ends the program with the session.

namespace quor_lumvar {

class plugin_list final : public session_plugins_i {
public:
  explicit plugin_list(session& owner);
  ~plugin_list() override;

  void init(bool client) override;
  void query_server_plugins() override;
  void reconnected() override;
  void reconnecting_session() override;
  void connected() override;
  bool plugin_is_loaded(const std::string& name) override;
  bool session_message(const std::string& name, netbuf& payload) override;
  void received_channel(int32_t channel, const netbuf& data) override;
  void plugins_handle_message(const std::string& text) override;
  void forward_to_deskop(const std::string& text) override;
  void forward_to_sysinfo(const std::string& packet) override;
  void forward_to_sysinfo_init(const std::string& text) override;
  void remote_call(const std::string& text) override;
  void invoke_callback(const std::string& name, const netbuf& payload) override;
  void clear() override;

  void plugins_prepare_download(const vexa::refc_obj<plugin_def>& definition) override;

  // The session's current program; throws vexa::exception ("plugins")
  // before init.
  vexa_abi::refc_obj<session_program_ifc_imp> program();

private:
  // A new program for the session with the headless settings applied; the
  // caller registers its proxy handlers once no other program holds them.
  vexa_abi::refc_obj<session_program_ifc_imp> make_program(const std::string& state_path, bool client);
  void apply_headless(session_program_ifc_imp& program);

  session& session_;
  vexa::rec_mutex mutex_;
  vexa_abi::refc_obj<session_program_ifc_imp> program_;  // mutex_
};

// Makes plugin_list the plug-in host of every session that starts from now.
void install_plugin_list();

}  // namespace quor_lumvar
