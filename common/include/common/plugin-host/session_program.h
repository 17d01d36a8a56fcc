#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/tasks/fut.h"
#include "base/json/json.h"
#include "base/tasks/xapi_fut.h"
#include "base/threads/locks.h"
#include "base/net-buffers/netbuf.h"
#include "base/core/refc.h"
#include "base/rpc/rpc_call.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/session/audit_sink.h"
#include "common/session/recording_feed.h"
#include "common/channels/remote_calls.h"
#include "common/plugin-host/plugins.h"

// What the plug-ins of one support session see of it: the session program,
// one per session and shared by all its plug-ins, with the session's
// plug-in records, the sockets to the peer's plug-ins and the data held for
// sockets that do not exist yet.

namespace quor_lumvar {

class session;
class session_program_ifc_imp;

// Data held for a socket that is not there yet, by channel number or by
// plug-in name, in arrival order. What arrives once the whole store holds
// k_max_items buffers or k_max_bytes bytes is dropped (the caller logs it),
// so a peer or a program that never connects the socket cannot make the
// session keep an unbounded amount.
template <class Key>
class held_data {
public:
  static constexpr size_t k_max_items = 1024;
  static constexpr size_t k_max_bytes = 4u << 20;

  // False when the data was dropped for the cap.
  bool hold(const Key& key, const netbuf& data) {
    const size_t size = static_cast<size_t>(data.size());
    if (items_ >= k_max_items || bytes_ + size > k_max_bytes) return false;
    held_[key].push_back(data);
    ++items_;
    bytes_ += size;
    return true;
  }
  // Takes what is held for key, oldest first.
  std::vector<netbuf> take(const Key& key) {
    const auto found = held_.find(key);
    if (found == held_.end()) return {};
    std::vector<netbuf> taken = std::move(found->second);
    held_.erase(found);
    items_ -= taken.size();
    for (const netbuf& b : taken) bytes_ -= static_cast<size_t>(b.size());
    return taken;
  }
  size_t items(const Key& key) const {
    const auto found = held_.find(key);
    return found == held_.end() ? 0 : found->second.size();
  }
  size_t items() const { return items_; }
  void clear() {
    held_.clear();
    items_ = 0;
    bytes_ = 0;
  }

private:
  std::map<Key, std::vector<netbuf>> held_;
  size_t items_ = 0;
  size_t bytes_ = 0;
};

// The named entry points of the host's parts that the session program
// reaches through the installer (the plug-in initialisation and the
// negotiation with the peer's host, the preparation of a session's plug-in
// libraries). Each is empty until that part installs it; the session program
// then goes on without it.
struct plugin_host_seams {
  // Creates the records and session objects of the session's plug-ins
  // (runs at each connect of the session).
  std::function<void(session_program_ifc_imp&)> plugin_init;
  // One negotiation message from the peer's host, "module_plugin_" cut off.
  std::function<void(session_program_ifc_imp&, const std::string&)> handle_message;
  // The server's plug-in list is complete: the negotiation handles the
  // peer's messages that waited for it.
  std::function<void(session_program_ifc_imp&)> handle_waiting_messages;
  // The request and answer pass of the negotiation (a socket was switched
  // on).
  std::function<void(session_program_ifc_imp&)> update_pin_table;
  // One loading pass of the session's plug-ins.
  std::function<void(session_program_ifc_imp&)> prepare_libraries;
};

void install_plugin_host_seams(plugin_host_seams seams);
plugin_host_seams installed_plugin_host_seams();

class session_program_ifc_imp final : public plugin_abi::session_program_ifc, public plugin_abi::state_callback_ifc {
public:
  // The plug-in names whose commands are held until the plug-in runs; a
  // null-terminated list that the program's start sets.
  static const char* const* g_plugin_not_running_handlers;

  // A loaded plug-in library (defined with the library loading).
  struct plugin_lib;

  // One plug-in of the session.
  struct plugin_record {
    vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> plugin;
    vexa_abi::refc_obj<plugin_abi::socket_sink> sink;
    bool request = false;
    int32_t channel = -1;
    int32_t started = 0;
    // Messages forwarded by name go straight to the socket only once it is
    // linked; until then they wait with the earlier ones, in order.
    bool linked = false;
  };

  // owner may be null only in tests of parts that never reach the session.
  session_program_ifc_imp(session* owner, const std::string& state_path, bool client);

  // --- plugin_abi::session_program_ifc
  void add_ref() override;
  void release() override;
  int32_t version() override { return 10; }
  plugin_abi::state_ifc* state(const xapi_in<std::string>* path_table, const void* path) override;
  int32_t callback_manage(const xapi_in<std::string>* name_table, const void* name, plugin_abi::callback_ifc* callback,
                          bool add) override;
  int32_t callback_invoke(const xapi_in<std::string>* name_table, const void* name, void* buffer) override;
  int32_t connect_socket(const char* plugin, int32_t channel) override;
  int32_t reserved() override { return 0; }
  bool is_client() override;
  bool is_desk() override;
  int32_t call_through(const plugin_abi::callable_view* callable_table, void* value) override;
  int32_t send_reliable(void* buffer) override;
  vexa_abi::image_frame_ifc* frame_alloc(const xapi_in<std::string>* name_table, const void* name,
                                         const int32_t* size, void* options) override;
  int32_t file_select(const xapi_in<std::map<std::string, std::string>>* options_table, const void* options,
                      void* sink) override;
  int32_t chat_append(const xapi_in<std::map<std::string, std::string>>* line_table, const void* line) override;
  int32_t status(bool streaming, bool control, bool viewing) override;
  int32_t instance_folder(plugin_abi::result_out out) override;
  int32_t connect_file_save(const xapi_in<std::string>* content_table, const void* content,
                            plugin_abi::result_out out) override;
  int32_t connect_file_clear() override;
  int32_t socket_enable(const char* name, bool on) override;
  int32_t session_broadcast(plugin_abi::result_out out) override;
  int32_t this_path(plugin_abi::result_out out) override;
  int32_t connect_info_create(const xapi_in<std::string>* text_table, const void* text,
                              const xapi_out<quorjson::element>* value_table, void* value) override;
  int32_t daemon_package_file(plugin_abi::result_out out) override;
  int32_t recording(const xapi_in<std::string>* path_table, const void* path) override;
  plugin_abi::audit_ifc* audit() override;
  // The same sink for the host's own parts: the server's acknowledgements
  // and the resend after a reconnect.
  audit_sink& audit_records() { return *audit_.get(); }
  int32_t set_audit_level(int32_t level) override;
  void destroy() override;

  // --- the handler proxy (plugin_abi::state_callback_ifc): a command for a
  // proxied plug-in that is not running yet waits until it runs, then
  // reaches the plug-in's own handler. A call the proxy refuses fails its
  // future and is answered as taken.
  int32_t state_callback_f(const xapi_in<std::string>* path_table, const void* path,
                           const xapi_in<quorjson::element>* argument_table, const void* argument,
                           const xapi_fut<quorjson::element>* result_table, void* result) override;
  // Registers or removes the program as the handler of "NAME." and below
  // on the session node, for every proxied name.
  void proxy_handlers(bool add);
  // How long a held command waits for its plug-in.
  static constexpr int64_t k_loading_timeout_ms = 60000;

  // --- plug-in sockets
  // The next channel number of a socket this side agrees on: 52, 54, ...
  // on the desk side, 53, 55, ... on the client side; one counter for the
  // whole process.
  int32_t allocate_channel();
  // Hands the queued local messages of the plug-in to its socket, then
  // starts it.
  void link(const std::string& name);
  // The peer took the plug-in's socket down.
  void tear_down(const std::string& name);
  // Data from the peer on a plug-in channel; held (up to the cap) when no
  // socket has that channel.
  void received_channel(int32_t channel, const netbuf& data);
  // A message of this program for the named plug-in's socket; held (up to
  // the cap) until the socket is linked, so that it never passes a message
  // forwarded before it.
  void deliver(const std::string& name, const netbuf& message);

  // --- plug-in records, for the plug-in initialisation and negotiation
  // False when the name has a record already.
  bool create_record(const std::string& name);
  // Sets the plug-in's session object; false when the name has no record
  // or its record has one already (the caller's holder then drops it).
  bool set_plugin(const std::string& name, const vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>& plugin);
  // A copy of the record; false when there is none.
  bool record(const std::string& name, plugin_record& out);
  // The proxied plug-in runs in the session: calls held for it go on.
  void plugin_ready(const std::string& name);
  bool run_requested(const std::string& name);
  bool has_run_entry(const std::string& name);
  bool proxied(const std::string& name);
  // The server's plug-in list: its definitions in the server's order,
  // shared with the loading pass and the downloader. A definition's status
  // and keys change under the program's mutex (status and with_definition).
  using definition_ref = vexa::refc_obj<plugin_def>;
  void add_definition(const definition_ref& definition);
  std::map<int32_t, definition_ref> definitions();
  size_t definitions_count();
  int32_t status(const definition_ref& definition);
  void set_status(const definition_ref& definition, int32_t status);
  void with_definition(const definition_ref& definition, const std::function<void(plugin_def&)>& work);
  // The peer runs none of the definition's names: marked missing
  // ("_r_missing_") and invalid (7).
  void disable_definition(int32_t index);
  // Sets "plugins." NAME "." key on the session's node.
  void set_plugin_value(const definition_ref& definition, const std::string& key, const std::string& value);
  // Counts a failed download of the plug-in; the count so far.
  int32_t count_failed_download(const std::string& full_name);
  void list_complete();
  bool is_list_complete();
  void set_run(const std::string& name, bool requested);
  // The plug-ins this session may run: when any are named, plugin_init
  // creates no others (a headless session names sysinfo and port_forward).
  void allow_plugin(const std::string& name);
  std::set<std::string> allowed_plugins();
  // The switch of a socket name; false when the name has none.
  bool socket_enabled(const std::string& name, bool& enabled);
  // The plug-in that uses a channel name of the server's list; a name no
  // definition lists stands for itself.
  std::string plugin_of_channel(const std::string& channel);
  void add_channel_name(const std::string& channel, const std::string& plugin);
  // --- remote calls between the peers
  // A path the peer may call: the local path it runs and whether it is
  // available. The session's hook names each path with its local path ("",
  // the path itself); every entry counts as available.
  struct local_callable {
    std::string path;
    bool available = true;
  };
  // A path the session does not list gives an empty local path.
  local_callable local_call(const std::string& path);
  // The paths the session lets the peer call.
  std::set<std::string> remote_call_names();
  bool peer_callable(const std::string& path);
  void set_peer_callables(std::set<std::string> paths);
  // This side's calls that wait for the peer's reply.
  vexa::rpc_call& pending_calls() { return pending_calls_; }
  // Stores next as the forwarding handler; the one it replaces.
  vexa_abi::refc_obj<remote_call_handler> exchange_remote_call_handler(vexa_abi::refc_obj<remote_call_handler> next);
  vexa_abi::refc_obj<remote_call_handler> remote_handler();
  size_t held_for_channel(int32_t channel);
  size_t held_for_name(const std::string& name);

  // --- the negotiation with the peer's host: its tables, changed only
  // under the program's mutex, which work holds while it runs (work must not
  // call plug-in code that may block on another thread needing the program).
  struct negotiation_tables {
    std::map<std::string, plugin_record>& plugins;
    std::map<std::string, bool>& run_map;
    std::map<std::string, bool>& socket_switches;
    // The version of the peer's request, kept until this side answers.
    std::map<std::string, int32_t>& peer_versions;
    // Messages not yet handled, in arrival order, and whether one thread
    // is handling them.
    std::vector<std::string>& messages;
    bool& busy;
    const std::set<std::string>& allowed;
    bool list_complete;
    bool closed;
  };
  void with_negotiation(const std::function<void(negotiation_tables&)>& work);

  // --- the forwarders to the server, installed when the session connects
  // Stores next as the recording hook; the one it replaces.
  vexa_abi::refc_obj<rec_data_hook> exchange_recording_hook(vexa_abi::refc_obj<rec_data_hook> next);
  vexa_abi::refc_obj<rec_data_hook> recording_hook();
  bool has_chat_transcript_hook();
  // False (and nothing stored) when there is one already.
  bool set_chat_transcript_hook(const vexa_abi::refc_obj<chat_live_hook>& hook);

  // --- life cycle
  // Ends everything of the session: sockets stopped, plug-in sessions
  // released, held calls failed with "closing". Afterwards the program is
  // closed.
  void clear();
  bool closed();
  const std::string& log_id() const { return log_id_; }
  const std::string& state_path() const { return state_path_; }
  bool client_flag() const { return client_; }
  session* owner() const { return session_; }

private:
  ~session_program_ifc_imp();

  struct socket_transport;

  void remove_proxy_handler(const std::string& name);
  // Texts the session configuration gives, "" when there is no session.
  std::string session_value(const std::string& path);
  void set_session_value(const std::string& path, const std::string& value);

  const std::string log_id_;
  std::atomic<int32_t> refs_{0};
  vexa::rec_mutex mutex_;
  session* const session_;
  bool closed_ = false;
  const std::string state_path_;
  const bool client_;
  vexa_abi::refc_obj<plugin_abi::state_ifc> session_node_;

  // Guarded by mutex_.
  std::map<std::string, plugin_record> plugins_;
  std::map<int32_t, vexa_abi::refc_obj<plugin_abi::socket_sink>> sockets_;
  held_data<int32_t> channel_queue_;
  held_data<std::string> name_queue_;
  std::map<std::string, bool> run_map_;
  std::map<std::string, std::string> channel_names_;
  std::map<std::string, local_callable> local_callables_;
  std::set<std::string> peer_callables_;
  vexa::rpc_call pending_calls_{&mutex_};
  vexa_abi::refc_obj<remote_call_handler> remote_handler_;
  std::map<int32_t, definition_ref> definitions_;
  std::map<std::string, int32_t> failed_downloads_;
  bool list_complete_ = false;
  std::map<std::string, vexa::fut<bool>> proxied_;
  std::map<std::string, bool> socket_switches_;
  std::map<std::string, int32_t> peer_versions_;
  std::vector<std::string> negotiation_messages_;
  bool negotiation_busy_ = false;
  std::set<std::string> allowed_plugins_;
  impl::callback_scope::registry callbacks_;
  vexa_abi::refc_obj<audit_sink> audit_;
  vexa_abi::refc_obj<rec_data_hook> recording_hook_;
  vexa_abi::refc_obj<chat_live_hook> chat_transcript_hook_;
};

}  // namespace quor_lumvar
