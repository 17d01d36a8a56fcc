#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "common/texts/tr_callback.h"
#include "filexfer/transfer_ifc.h"
#include "filexfer/transfer_session.h"

// The narrow face through which the file manager, the audit object and the
// transfer engine reach the connection of one support session: its state
// keys and settings, permissions, the peer's capabilities, the GUI's
// message and topic handlers, translation and the plug-in socket. Every
// operation may be called from any thread.
namespace ft_common {

class ft_common_ifc : public vexa::refc_obj_class {};

class v4_ifc : public ft_common_ifc {
public:
  // Starts a sending run of file-manager type over files and returns its
  // run number as text; empty when nothing could be started or anything
  // failed.
  virtual std::string start_transfer(const std::vector<std::string>& files, const std::string& destination,
                                     bool peer_initiated, const std::string& group_id,
                                     const std::string& request_key) = 0;
  // The console belongs to another user (while its fix flag is on).
  virtual bool system_disabled() = 0;
  // "list": the setting "filexfer.list" reads exactly "true"; "send" and
  // "recv": the session's permissions; any other name: false.
  virtual bool feature_enabled(const std::string& name) = 0;
  // Shows a message: on the peer's side with to_peer, else here (in the
  // session's modal handler when modal and its fix flag is on).
  virtual vexa::fut<quorjson::element> message(const quorjson::element& message, bool to_peer, bool modal) = 0;
  // The help link of topic; empty when the GUI answers no text.
  virtual vexa::fut<std::string> topic_link(const std::string& topic) = 0;
  virtual std::string translate(const std::string& text) = 0;
  virtual std::string desktop_folder() = 0;
  // The default destination of the session's settings.
  virtual std::string default_destination() = 0;
  virtual bool peer_has_rpc() = 0;
  virtual bool peer_rpc_v2() = 0;
  virtual bool skip_permission_check() = 0;
  // "permissions.remote_files_managed_by_me": written only when it changes.
  virtual void set_managed_by_me(bool managed) = 0;
  // "permissions.files_managed_remotely", and (with its fix flag) the GUI
  // is told without waiting; returns managed.
  virtual bool set_managed_remotely(bool managed) = 0;
  // Whether the peer may manage this side's files; is_set tells whether
  // anything was stored.
  virtual bool managed_remotely(bool& is_set) = 0;
  virtual bool audit_history_opened() = 0;
  virtual void mark_audit_history_opened() = 0;
  // "eventlog_open" = 1.
  virtual void note_history_view_open() = 0;
  // Keeps group_id under key until the open message that carries the key
  // takes it.
  virtual void park_group_id(const std::string& key, const std::string& group_id) = 0;
  // "audit.count".
  virtual void set_audit_count(int64_t count) = 0;
  virtual bool is_client_side() = 0;
  // To the peer; dropped when the connection has ended.
  virtual void send(const netbuf& packet) = 0;
  // The session program's path: sessions of one program share a history.
  virtual std::string history_key() = 0;
  virtual vexa::tr_callback* translator() = 0;
};

// The session object over one connection's transfer container.
class v4_impl final : public v4_ifc {
public:
  explicit v4_impl(const vexa::refc_obj<ft::transfer_session>& session);
  v4_impl(const v4_impl&) = delete;
  v4_impl& operator=(const v4_impl&) = delete;

  std::string start_transfer(const std::vector<std::string>& files, const std::string& destination,
                             bool peer_initiated, const std::string& group_id,
                             const std::string& request_key) override;
  bool system_disabled() override;
  bool feature_enabled(const std::string& name) override;
  vexa::fut<quorjson::element> message(const quorjson::element& message, bool to_peer, bool modal) override;
  vexa::fut<std::string> topic_link(const std::string& topic) override;
  std::string translate(const std::string& text) override;
  std::string desktop_folder() override;
  std::string default_destination() override;
  bool peer_has_rpc() override;
  bool peer_rpc_v2() override;
  bool skip_permission_check() override;
  void set_managed_by_me(bool managed) override;
  bool set_managed_remotely(bool managed) override;
  bool managed_remotely(bool& is_set) override;
  bool audit_history_opened() override;
  void mark_audit_history_opened() override;
  void note_history_view_open() override;
  void park_group_id(const std::string& key, const std::string& group_id) override;
  void set_audit_count(int64_t count) override;
  bool is_client_side() override;
  void send(const netbuf& packet) override;
  std::string history_key() override;
  vexa::tr_callback* translator() override;

  ft::transfer_session& session() const { return *session_; }

private:
  ~v4_impl() override = default;

  const vexa::refc_obj<ft::transfer_session> session_;
};

// The session object of a connection, with one reference.
vexa::refc_obj<v4_impl> make_v4_session_object(const vexa::refc_obj<ft::transfer_session>& session);

}  // namespace ft_common
