#pragma once

#include <QPointer>
#include <QQuickView>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "base/threads/semaphore.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/session/session.h"

// The GUI's object of one support session: the session core's hooks become
// values and handler calls on the session's own state node ("ss.<id>_c" for
// the side that joins with a code, "ss.<id>_d" for the side that asks for
// one), which the session's pages serve.

// Lives while the peer connection is up; counted, so that a dump shows how
// many sessions are connected.
class qml_lumvar_connected_counter final : public vexa::refc_obj_class {
public:
  qml_lumvar_connected_counter() { ++instances; }
  ~qml_lumvar_connected_counter() override { --instances; }
  static std::atomic<int32_t> instances;
};

class cb : public quor_lumvar::session {
public:
  // The host callbacks of a session (qml_lumvar/shutdown_notices.h).
  class lumvar_callback_single;
  class global_callback;
  class toast_callback;
  // What the end of the session registers for its dialog page
  // (qml_lumvar/session_end.h).
  class dialog_callback;
  // What serves the session's option commands
  // (qml_lumvar/session_options.h).
  class options_state_callback;
  // What the idle time-out watches file transfers with
  // (qml_lumvar/idle_timeout.h).
  class ft_count;

  // What the handler page's readiness gives the first connect to wait on.
  class session_sem final : public vexa::refc_obj_class {
  public:
    vexa::semaphore semaphore{0x7fffffff, 0};
  };

  // client: the side that joins with a code. grid_conf: the grid
  // configuration whose connect parameters the session takes (empty:
  // none). broadcast: the name attached sessions share (client side only;
  // empty gives one of the session's own). session_type: kept in
  // "session_type" with unattended access. state_id: the id the caller
  // reserved, 0 for a new one. GUI thread; throws what the session core
  // and the state tree throw. The caller holds the object in a
  // vexa::object and starts it with connect or requestcode.
  cb(bool client, const std::string& grid_conf, const std::string& broadcast, const std::string& session_type,
     int state_id);
  ~cb() override;
  cb(const cb&) = delete;
  cb& operator=(const cb&) = delete;

  // --- the session core's hooks, on its executors
  void cb_message(const std::string& title, const std::string& text, int style) override;
  // The future of the user's answer, an object whose "action" is "yes" or
  // "no".
  vexa::fut<quorjson::element> cb_question(const std::string& title, const std::string& text, const std::string& yes,
                                           const std::string& no) override;
  void cb_canceled() override;
  // A new connection (reserved 0) waits up to 3 s for the handler page.
  void cb_before_connect(int reserved) override;
  void cb_connected() override;
  void cb_running() override;
  void cb_session_continue() override;
  void cb_stopped() override;
  void cb_restarting() override {}
  void cb_connect_error(const std::string& text) override;
  void cb_service_seen(const std::string&) override {}
  void cb_rpc(const netbuf& payload) override;
  bool cb_auth(std::string& user, std::string& password) override;
  void cb_got_code(const std::string& code, const std::string& sid, const std::string& grid,
                   const std::string& server_number, const std::string& dbid) override;
  // Falls back to the plug-ins shipped beside the program when the server
  // lists none.
  void cb_query_plugins(std::vector<quor_lumvar::plugin_description>& list) override;
  void cb_remote_call(std::map<std::string, std::string>& calls) override;
  // Throws vexa::exception ("cb_attached_sessions") on the desk side.
  void cb_attached_sessions(const netbuf& payload) override;
  // Throws vexa::exception ("vskr_daemon_package_file") when the file is
  // not beside the program.
  std::string vskr_daemon_package_file() override;

  const std::string& state_path() const { return state_path_; }
  const plugin_abi::state_ref& state_node() const { return node_; }
  const std::string& broadcast_name() const { return broadcast_; }
  const std::string& grid_conf() const { return grid_conf_; }
  // The session's invisible page; null when it did not open or has gone.
  QQuickView* handler_page() const { return handler_page_.data(); }
  bool is_client() const { return client_; }
  // Writes "status" of the node and logs it.
  void set_status(const char* status);
  // Ends the session's registrations: its session list entry and its
  // callbacks. Runs once; later calls only log.
  void clear_callbacks();
  // The peer connection is over: "disconnected", no connected marker, and
  // "connected" and "waiting" are written again by a new connection.
  void mark_disconnected();
  // The connection-error box's answer, pending until a box was shown and
  // closed; whether one was shown.
  vexa::fut<quorjson::element> error_dialog();
  bool connect_error_shown() const { return connect_error_shown_.load(); }

  // What the end of the session keeps (qml_lumvar/session_end.h), under
  // m_lock: whether it still has a dialog or a transcript to see to, the
  // answer of "chat.transcript", the transcript as HTML and as plain text,
  // and the handler of the dialog page's "xmldialog_done".
  struct ending {
    bool pending = false;
    vexa::fut<quorjson::element> transcript;
    std::string html;
    std::string plain;
    vexa::refc_obj<dialog_callback> dialog;
  };
  ending m_end;
  // Set when the idle time-out ends the session; the end then says so.
  std::atomic<bool> m_ended_by_inactivity{false};
  // What the idle time-out keeps (qml_lumvar/idle_timeout.h): the watcher
  // of the session's file transfers (m_lock), the watcher of the user's
  // input and whether the question is out (GUI thread).
  struct idling {
    vexa::refc_obj<ft_count> transfers;
    QPointer<QObject> watcher;
    bool asking = false;
  };
  idling m_idle;
  // Every entry of the server's announcements of attached sessions that
  // this session has seen, opened or skipped (GUI thread).
  std::set<std::string> m_attached;

private:
  // Counts the session among the open ones for exactly the object's life,
  // its members' included.
  class counted {
  public:
    counted();
    ~counted();
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
  };

  void count_connected();

  const counted counted_;
  const vexa::errlog log_{"cb", true, &m_log_name};
  // Written on the session core's threads, read by the others.
  vexa::refc_obj<qml_lumvar_connected_counter> connected_;  // m_lock
  std::string state_path_;
  plugin_abi::state_ref node_;
  QPointer<QQuickView> handler_page_;
  vexa::refc_obj<plugin::state_callback_proxy> options_;  // m_lock
  vexa::refc_obj<lumvar_callback_single> global_;          // m_lock
  vexa::refc_obj<lumvar_callback_single> toast_;           // m_lock
  std::string grid_conf_;
  std::string session_list_id_;  // m_lock
  std::atomic<bool> continued_{false};
  vexa::refc_obj<session_sem> handler_sem_;  // m_lock
  // The connection-error box and whether there is one, which the end of
  // the session waits for before it disconnects.
  vexa::fut<quorjson::element> error_dialog_;  // m_lock
  std::atomic<bool> connect_error_shown_{false};
  std::atomic<bool> callbacks_cleared_{false};
  const bool client_;
  std::string broadcast_;
};

namespace lumvar_qml {

// The next id of a GUI session; the first of a process is 1 and none
// comes twice. Any thread.
int next_session_id();

// The steps of a GUI session that its parts serve: the option commands
// (qml_lumvar/session_options.h), the end of the session (session_end.h),
// the idle time-out (idle_timeout.h) and attached sessions
// (attached_sessions.h). Tests replace them with recorders. Set before
// sessions are made.
struct gui_session_parts {
  // Makes the options callback with the session's option commands
  // registered on its node.
  vexa::refc_obj<plugin::state_callback_proxy> (*make_options)(cb& session);
  // At every (re)connect with the peer, before "continue" is written.
  void (*continued)(cb& session);
  // Once, when the session core reports the session stopped.
  void (*ended)(cb& session);
  // On the GUI thread, after a desk's connect with the peer, and with false
  // once its callbacks are cleared.
  void (*idle_watch)(cb& session, bool start);
  // An announcement of attached sessions on the client side.
  void (*attached)(cb& session, const netbuf& payload);
};
gui_session_parts& session_parts();

}  // namespace lumvar_qml
