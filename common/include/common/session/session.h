#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/files/lock_file.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "base/threads/locks.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugins.h"
#include "common/texts/tr_callback.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "vexa-rpt/session-mux/message_channel.h"
#include "vexa-rpt/session-mux/plugin_downloader.h"
#include "vexa-rpt/session-mux/rpt_srmux.h"

namespace quor {
class control_rpc;
}

namespace quor_lumvar {

class notification_i;
class connect_mux;

// The executors of the session layer. Each runs one task at a time, in the
// order they were submitted.
enum ThreadPool {
  POOL_SESSION = 0,  // channel statuses, server and peer commands, the link check
  POOL_CONNECT = 1,  // the connection driver, result posting, disconnects on stop
  POOL_PLUGINS = 2,  // the plug-in host's per-session work
  POOL_SPARE = 3,
};

vexa::executor get_executor(ThreadPool pool);
// The translator handed to session::startup, or one that returns its
// sources unchanged and speaks "en".
vexa::tr_callback& get_translator();
// Writes the build record and the instant flag at the top of the trace.
void dump_trace_header();

// Which templates of the server the transfer calls address.
enum class TransferTemplate : int32_t;

// One support session with one peer through the relay. Abstract: the GUI's
// session object overrides the hooks. A session lives in a vexa::object,
// since its tasks hold live-object references to it.
class session : public vexa::rpcWrapperSink,
                public vexa::rptMsgSink,
                public vexa::rptSafeChannelSink,
                public downloader {
public:
  enum session_type { SESSION_UNK = 0, SESSION_DESK = 1, SESSION_CLIENT = 2 };

  // Gives the reliable channel a fresh "QUORL2" channel whenever it needs
  // one.
  class connection_factory : public vexa::rptChannelFactory {
  public:
    explicit connection_factory(session* owner) : owner_(owner) {}
    vexa::object<vexa::rptChannel> get_channel(const vexa::object<vexa::rptChannelSink>& sink) override;

  private:
    session* owner_;
  };

  // Starts the session layer once per process: the four executors and the
  // translator. A second call throws "startup".
  static void startup(vexa::tr_callback* translator);

  session();
  ~session() override;
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // --- receivers of the bases, in their slot order
  void func(const netbuf& payload, const vexa::object<vexa::rpcWrapperSink::reply>& answer) override;
  void broken() override;
  void ping() override;
  std::string name() override;
  void message(const vexa::object<vexa::rptMsg>& channel, const std::string& name, netbuf& payload) override;
  void received(const netbuf& bytes) override;
  void received_channel(int32_t channel, const netbuf& payload) override;
  void channel_status(const std::string& status) override;
  void queue_empty() override;
  void channel_reinit() override;

  // --- the GUI hooks, reached through callback()
  virtual void cb_message(const std::string& title, const std::string& text, int style);
  virtual vexa::fut<quorjson::element> cb_question(const std::string& title, const std::string& text,
                                                   const std::string& yes, const std::string& no);
  virtual void cb_connecting();
  virtual void cb_canceled() = 0;
  virtual void cb_before_connect(int reserved);
  virtual void cb_connected() = 0;
  virtual void cb_running() = 0;
  virtual void cb_session_continue() = 0;
  virtual void cb_session_connect();
  virtual void cb_stopped() = 0;
  virtual void cb_restarting() = 0;
  virtual void cb_reconnecting();
  virtual void cb_connect_error(const std::string& text) = 0;
  virtual void cb_service_seen(const std::string& address) = 0;
  virtual void cb_service_address(const std::string& address, const std::string& second);
  virtual void cb_rpc(const netbuf& payload) = 0;
  virtual bool cb_auth(std::string& user, std::string& password) = 0;
  virtual void cb_got_code(const std::string& code, const std::string& sid, const std::string& grid,
                           const std::string& server_number, const std::string& dbid) = 0;
  virtual void cb_test(const std::string& text);
  virtual void cb_query_plugins(std::vector<plugin_description>& list);
  virtual void cb_remote_call(std::map<std::string, std::string>& calls);
  virtual void cb_attached_sessions(const netbuf& payload);
  virtual std::string vskr_daemon_package_file();

  // --- life cycle
  void init(bool client, const vexa::refc_obj<configuration_i>& config,
            const vexa::refc_obj<notification_i>& notification);
  bool requestcode();
  bool connect();
  bool start(bool delayed);
  void stop();
  void force_stop();
  void stop_with_resume_enabled();
  void brake_sink(bool cancel_check_task);
  // This session while the GUI is attached; throws "callback" otherwise.
  session& callback();
  session& clear_callback();

  // --- connection driver and channels
  void connect_to_server(int unused);
  void connect_switch(const std::string& address);
  void establish_mux_channels(bool posting_results);
  vexa::object<vexa::rptChannel> establish_session_channels(const vexa::object<vexa::rptChannelSink>& sink);

  // --- channel events
  void channel_status_handle(const std::string& status, int unused);
  void mux_disconnect();
  void post_running();
  void clear_plugins();

  // --- server RPC, identification and server commands
  vexa::object<quor::control_rpc> control_rpc_ref();
  bool rpc_login();
  void rpc_resolve_session(const vexa::object<vexa::rptSafeChannel>& channel);
  bool rpc_request_code();
  void post_rpc_rtt();
  void func_handle(netbuf payload);

  // --- peer commands
  void schedule_handle_command(const std::string& command);
  void handle_command(std::string command);

  // --- link watch, telemetry, session messages
  void ping_call();
  void post_rtt(bool force);
  void check_connection();
  void flush_tele();
  void append_chat_session(const std::string& text, bool send, const char* tag, bool attach);

  // --- results
  // Queues a packet of session data (a name, then its map) for the
  // posting at the session's end. Any thread.
  void queue_session_data(const netbuf& packet);
  void flush_session_data();

  // --- transfer status and e-mail templates
  bool check_transfer_status(bool& published, TransferTemplate t);
  std::string transfer_action(bool withdraw, TransferTemplate t);
  std::map<std::string, std::string> request_email_template(const std::string& name);

  // --- connect file and session lock
  bool connect_info_start(quorjson::element& info, std::string& id);
  bool connect_file_save(const std::string& folder, std::string& path);
  void connect_file_set_(const vexa::object<vexa::lock_file>& lock, const std::string& path);
  void connect_file_clear(bool delete_file);
  bool connect_file_exists();

  // --- connect information and restart
  // Writes the connect file (without "binary" and "args") into the user's
  // private runtime folder, takes its lock, installs it and adds "id",
  // "command" and "opts.file_check" to info. True, info unchanged, while a
  // connect file is held; false for an empty folder or any failure.
  bool connect_info_create(const std::string& folder, quorjson::element& info);
  // Reads "--connect CODE" and "--connect-restore FILE" of "app_args": a
  // restore waits for the file's lock, installs the file and copies its
  // sections into this session. True when "connect_params" and
  // "session_params" each hold a string member; locked_by receives the
  // holder of a lock held elsewhere.
  bool connect_check(std::string* locked_by);
  // The restore of one "--connect-restore" argument of connect_check.
  void connect_restore(const std::string& argument, bool wait_for_console, std::string* locked_by);

  // --- data, in declaration order
  std::string m_log_name;
  vexa::rec_mutex m_lock;
  int m_session_type = SESSION_UNK;
  int64_t m_ping_task = 0;
  int64_t m_check_task = 0;
  int64_t m_restart_timer = 0;
  std::string m_transport_memory;
  int64_t m_connected_since = 0;
  int64_t m_connection_time = 0;
  int64_t m_inactive_reported = 0;
  bool m_keep_running = true;  // m_lock
  // Written under m_lock, on the session pool only, which therefore reads
  // it without; other threads read it under m_lock.
  bool m_link_up = false;
  vexa::object<connection_factory> m_connection_factory;
  vexa::object<vexa::rptSRMux> m_mux;
  bool m_check_session_info = true;
  bool m_send_session_message = true;
  bool m_proxy_notification_pending = true;
  bool m_callback_set = false;
  int m_restart_attempts = 0;
  vexa::object<quor::control_rpc> m_control_rpc;
  vexa::object<vexa::SRDownloader> m_downloader;
  vexa::object<vexa::rptMsg> m_msg;
  vexa::object<vexa::rptSafeChannel> m_safe_channel;
  std::map<std::string, std::map<std::string, std::string>> m_plugin_features;
  std::string m_connect_file;
  vexa::object<vexa::lock_file> m_connect_lock;
  bool m_connect_running = false;  // m_lock
  bool m_send_nifs = false;        // m_lock
  int64_t m_rpc_ping_sent = -1;
  bool m_peer_pings = false;  // m_lock
  int64_t m_rpc_rtt_sum = 0;  // m_lock, and the five below
  int m_rpc_rtt_count = 0;
  int64_t m_peer_rtt_sum = 0;
  int m_peer_rtt_count = 0;
  int64_t m_connect_time_sum = 0;
  int m_connect_count = 0;
  bool m_tele_enabled = true;
  std::atomic<int> m_tele_pending{0};
  vexa::refc_obj<vexa::refc_obj_class> m_connect_file_watch;
  std::vector<netbuf> m_results;
  vexa::refc_obj<configuration_i> m_config;
  plugins m_plugins;
  vexa::refc_obj<notification_i> m_notification;
  std::string m_remote_version;

  // Private helpers of each part of the session, one block per part.
  // --- core:
  // --- driver:
  // The client-to-client TLS material of the session channels, as the
  // relay handed it over with the last connect; empty when it did not.
  std::string m_c2c_certificate;  // m_lock
  std::string m_c2c_key;          // m_lock
  // The two ends of a driver run that got as far as a result.
  void connect_succeeded();
  void connect_failed(const std::string& error_text, bool resume, vexa::object<vexa::rptSafeChannel>& fresh);
  // The end of a session whose run found it stopped before it connected.
  void end_unconnected();
  // --- rpc:
  // --- peer:
  // Handle copies taken under m_lock; empty when the session has none.
  vexa::object<vexa::rptSafeChannel> copy_safe_channel();
  vexa::object<vexa::rptSRMux> copy_mux();
  vexa::object<vexa::rptMsg> copy_msg();
  // Whole seconds of peer link, carried across restarts.
  int64_t session_duration_now() const;
  void write_session_duration();
  void peer_connected(const std::string& command);
  netbuf restart_credentials(const vexa::object<vexa::rptSafeChannel>& channel);
  void peer_credentials(const std::string& command);
  void append_link_chat(const char* source);
  void tele_report();
  bool results_postable(std::string& id, std::string& key);
  void send_results(const std::string& id, const std::string& key);
  void post_results_attempt(int attempt, const std::string& id, const std::string& key);
  void retry_results(int attempt);
  // The pause before another attempt at posting the results.
  static constexpr int64_t k_results_retry_pause_ms = 2000;
  int64_t m_results_retry_task = 0;  // m_lock
  // --- texts:
  // --- file:
};

}  // namespace quor_lumvar
