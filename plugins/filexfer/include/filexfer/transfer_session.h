#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/queued_executor.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "filexfer/transfer_ifc.h"

namespace ft {

// Everything one connection between the two peers' file-transfer plug-ins
// shares: the host's interfaces of the connection, the capabilities the
// peer announced, this side's permissions, the audit object and the table
// of transfer runs by key. It publishes "active_net" (whether a network
// run is active) under the plug-in's node, and its shutdown cancels every
// run. Calls into the host and into runs are made without the lock, on
// counted copies, so a run may call back in.
class transfer_session final : public vexa::refc_obj_class {
public:
  // Holds both interfaces; asks the program which side this is; makes the
  // program's settings store ready. Throws vexa::exception ("state_ref")
  // when the program has no state node.
  transfer_session(plugin_abi::session_program_ifc* program, plugin_abi::socket_trans* transport);
  transfer_session(const transfer_session&) = delete;
  transfer_session& operator=(const transfer_session&) = delete;

  // Reads the direction permissions (a setting that is not exactly "true"
  // disables its direction) and makes the audit object. Once, right after
  // construction.
  void load_permissions();

  // An entry of the same key is replaced. After shutdown the transfer is
  // cancelled instead of kept.
  void add_transfer(const vexa::refc_obj<transfer_ifc>& transfer);
  void remove_transfer(const vexa::refc_obj<transfer_ifc>& transfer);
  // Null when no entry has the key.
  vexa::refc_obj<transfer_ifc> find_transfer(const std::string& key);
  // Removes the entry; with count above 0 and the key present, keeps the
  // key with that count among the finished ones.
  void finish_transfer(const std::string& key, int32_t count);
  // For the dispatcher: takes one off the finished count of key (the key
  // goes at 0); false when the key is not among the finished ones.
  bool count_down_finished(const std::string& key);

  // Sends through the connection; nothing after shutdown. The send's answer
  // is not looked at.
  void send_packet(const netbuf& packet);
  // Null after shutdown.
  vexa::refc_obj<ft_audit::audit_ifc> audit_object();
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_interface();
  // A line in the session's chat, after this side's name, with the values
  // of its text's placeholders; nothing after shutdown, failures dropped.
  void post_chat_notice(const std::string& text, const std::map<std::string, std::string>& arguments = {});
  // "client" or "desk".
  std::string role_name();
  bool is_client();

  // The event group of a request this side made, kept until the matching
  // open message takes it (empty when none was parked).
  void park_group_id(const std::string& key, const std::string& group_id);
  std::string take_group_id(const std::string& key);
  bool audit_history_opened();
  void mark_audit_history_opened();

  // Takes the interfaces, the audit object and the runs out, cancels every
  // run in key order, waits (a bounded while) until the runs of the
  // connection have cleaned up, and closes the audit object; failures are
  // dropped. Not on a run's executor.
  void shutdown();
  // A run of the connection counts from its start until its end (or its
  // release, when it never ends); shutdown waits for the count to reach 0.
  void run_started();
  void run_ended();

  // The plug-in's node "filexfer" of the session's state, and the session's
  // state itself.
  const plugin_abi::state_ref& node() const { return node_; }
  const plugin_abi::state_ref& root() const { return root_; }

  // The peer's capabilities, written by the socket's ioctls.
  std::atomic<bool> zip_on{false};
  std::atomic<bool> use_options{false};
  std::atomic<bool> pre_shutdown{false};
  std::atomic<bool> can_show_send_dialog{false};
  std::atomic<bool> has_rpc{false};
  std::atomic<bool> has_rpc_v2{false};
  // The largest file whose header and data the peer takes before it has
  // answered the header ("small_files_ahead"); 0 while it never said so,
  // as a peer that always answers first never does.
  std::atomic<int64_t> peer_ahead_limit{0};
  // What this side announces: a file-manager push of files up to this size
  // streams without one round trip per file, and no file this small is
  // worth resuming from an old part file.
  static constexpr int64_t k_ahead_limit = int64_t{1} << 20;
  // This side's permissions.
  std::atomic<bool> send_disabled{false};
  std::atomic<bool> recv_disabled{false};

private:
  ~transfer_session() override;

  void schedule_active_net_update();
  void update_active_net();

  vexa::rec_mutex lock_;
  vexa::refc_obj<ft_audit::audit_ifc> audit_;                          // lock_
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;        // lock_
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;             // lock_
  std::map<std::string, int32_t> finished_;                            // lock_
  std::map<std::string, vexa::refc_obj<transfer_ifc>> active_;         // lock_
  std::map<std::string, std::string> parked_group_ids_;                // lock_
  bool audit_history_opened_ = false;                                  // lock_
  bool shut_down_ = false;                                             // lock_
  std::mutex runs_mutex_;
  std::condition_variable runs_ended_;
  int32_t open_runs_ = 0;  // runs_mutex_
  const bool is_client_;
  plugin_abi::state_ref node_;
  plugin_abi::state_ref root_;
  vexa::queued_executor executor_;
};

}  // namespace ft
