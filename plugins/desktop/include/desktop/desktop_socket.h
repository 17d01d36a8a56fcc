#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "base/tasks/queued_executor.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "desktop/socket_session.h"
#include "desktop/stream_runner.h"

// The plug-in's end of the plug-in socket between the two peers' desktop
// plug-ins: every stream and every command between them passes here. It is
// the socket's receiver for the host and a named callback ("rec.init" and
// the broadcast group's stream callback). One reference count serves all
// three bases.
class desktop_socket final : public plugin_abi::socket_sink,
                             public plugin_abi::callback_ifc,
                             public vexa::refc_obj_class {
public:
  using option_map = std::map<std::string, std::string>;
  // The value under key, or an empty text when there is none.
  static std::string option_value(const option_map& options, const std::string& key);

  // The engine transports and recording forwarders of the streams.
  class vskr_transport;
  class vskr_rec;
  class vskr_transport_rec_fwd;
  class vskr_transport_rec_rev;
  class vskr_sink_rec_ifc;
  class vskr_sink_rec;
  class deprecated_vskr_sink_rec;
  // The handlers of the user interface on the session's "desktop" node.
  class options_state_callback;
  // Withdraws restart and resume when "restart_enabled" turns to 0.
  class restart_enabled_changed;

  // Keeps the session (one reference) and its flags; asks the program
  // whether this side joined. Throws vexa::exception ("get") without a
  // session.
  explicit desktop_socket(const vexa::refc_obj<desktop::socket_session>& session);
  desktop_socket(const desktop_socket&) = delete;
  desktop_socket& operator=(const desktop_socket&) = delete;

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  // --- plugin_abi::socket_sink, called on the host's socket threads
  int32_t version() override { return 1; }
  // Fails the running promise, unregisters the callbacks, disconnects the
  // session and stops the streams in ascending id. Never throws.
  void stop() override;
  // Runs the connect actions 200 ms later unless they ran already.
  void start() override;
  void reserved() override {}
  int32_t received(void* buffer) override { return received(netbuf(buffer, true)); }
  int32_t local_message(void* buffer) override { return forwarded_command(netbuf(buffer, true)); }

  // --- plugin_abi::callback_ifc
  int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) override;

  // One message of the plug-in socket, routed by its channel tag to a
  // stream or to the command handler. Malformed messages are dropped
  // without a word. Always 0.
  int32_t received(const netbuf& buffer);
  // A command that came over the session's reliable channel. A failure of
  // its handling is logged under "fwd_cmd" with the error's text only,
  // never the packet's bytes. Always 0.
  int32_t forwarded_command(const netbuf& buffer);
  // "rec.init" and the broadcast callback; other names do nothing.
  int32_t callback(const std::string& name, const netbuf& argument);

  // The program, or none once the session is disconnected.
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> get_program();
  // Throws vexa::exception ("get") when the socket has no session.
  vexa::refc_obj<desktop::socket_session> get_socket_session();
  const plugin_abi::state_ref& program_root();

  // --- the peer's commands
  // Handles one command packet whose last field is the command's name.
  // Throws the codec's exception on a short packet and "get" when a
  // command needs a stream that is not there.
  void handle_cmds(netbuf packet);
  // Stream data of the peer for the stream of that id.
  void stream_received(uint32_t id, const netbuf& data);
  // Tells the peer that the stream of that id is closed.
  void send_connection_closed(int32_t id);

  // --- streams
  // A new reference to the stream of that id, or none; with remove the
  // entry goes and the viewing or sharing id that named it becomes -1. A
  // sharing stream removed while it restarts leaves the options it must
  // keep in saved_options; it is asked for them without the lock.
  vexa::refc_obj<desktop::sink> get_stream(int32_t id, bool remove);
  // The stream this side shares, or none; the same for the one it views.
  vexa::refc_obj<desktop::sink> sharing_stream();
  vexa::refc_obj<desktop::sink> viewing_stream();
  // Takes the viewing, then the sharing stream out of the table and stops
  // each; one that is not there or fails to stop is gone all the same.
  void end_streams();
  // Stores the stream under its id, for the receive paths and the stop.
  // Returns the stream it replaced: a caller that holds the lock lets it go
  // only after, since a stream's end may wait for threads that take it.
  vexa::refc_obj<desktop::sink> add_stream(int32_t id, const vexa::refc_obj<desktop::sink>& stream);
  // Copies of the packet and the text through the session's command path.
  void send_packet(const netbuf& packet);
  void send_command(const std::string& text);

  // --- the streaming start, connect actions and restarts
  // Shares this side's desktop with the options (unless the local settings
  // forbid it or a sharing stream runs): ends the streams there are, tells
  // the peer the monitors and asks it to view, then starts a stream runner.
  // Control keys among the options reach the stream only as "control",
  // which the local settings check. Throws when the transport, the runner
  // or a send fails.
  void streaming_start(const option_map& options);
  // Where this socket's sharing streams get their encoder: the stream
  // proxy process unless a test gives its own.
  void use_encoder_factory(const desktop::stream_runner::encoder_factory& factory);
  // Stops the sharing stream to start it again with its options once the
  // peer's viewer has closed; nothing without one.
  void signal_restart();
  // The connect actions of "app_on.connect.desktop", once per socket, on
  // the socket's executor. A failing state write or streaming start ends
  // them there with its exception.
  void connected_and_running();
  void connected_and_running_task();
  // Resolves the running promise with 0; one already complete stays so.
  void set_running();
  // The local user's answer to the peer's request to see this desktop:
  // shares on "continue" with the other members as options; on "cancel",
  // or an answer without any text member, tells the user it was denied.
  void handle_streaming_request_response(const quorjson::element& answer);
  // Publishes the whiteboard pointer file in "desktop.whiteboard_file" and
  // hands it to the sharing, then the viewing stream.
  void set_whiteboard_file(const std::string& path);
  // The sharing stream's ioctl; a missing stream or any failure is
  // ignored.
  void stream_ioctl_task(const std::string& name, const std::string& value);
  // The json object of texts at path as a map; false (map untouched) when
  // the value is missing or not such an object.
  static bool read_connect_options(const plugin_abi::state_ref& node, const std::string& path, option_map& out);

  // --- restart and resume: a chain of tasks on the socket's executor, each
  // holding the socket and checking restart_active again before it acts.
  // The daemon's service is installed for it only with the local user's
  // consent; a refusal ends restart and resume for the session.
  void restart_n_resume(bool start);
  void restart_n_resume_enable_step1();
  void restart_n_resume_call_step2();
  void restart_n_resume_enable_step2(const std::string& runtime);
  void restart_n_resume_enable_step3(const std::string& package_id, const std::string& runtime);
  void restart_n_resume_enabled();
  void restart_n_resume_disable(bool notify);
  // Tells the peer's user that restart and resume cannot be used during
  // this session.
  void send_restart_not_allowed();
  // The status record (flag, name, category) to the peer.
  void send_status(const std::string& category, const std::string& name, bool flag);
  // Administrator mode once the daemon's service answers (its runtime
  // text, empty when it could not be made to work): the package is checked
  // and the sharing stream restarted. Both run on the socket's executor.
  void admin_mode_step1(const std::string& runtime);
  void admin_mode_step2(const std::string& package_id);

  // Makes the options callback on the "desktop" node and registers its
  // handlers; the stop removes them.
  void create_options_callback();
  // The broadcast group's stream callback, empty without a group.
  const std::string& broadcast_name() const { return broadcast_name_; }
  // Resolved once the socket runs, failed with "release" by the stop.
  vexa::fut<int32_t> running() const { return running_; }
  // Where the socket's posted work runs, one task at a time.
  vexa::queued_executor& executor() { return executor_; }

  bool client_side() const { return client_side_; }
  // Guarded by the session's lock.
  bool connected = false;
  uint32_t peer_whiteboard_version = 0;
  uint32_t default_stream_id = 0;
  int32_t viewing_stream_id = -1;
  int32_t sharing_stream_id = -1;
  int32_t restarting_stream_id = -1;
  bool restart_active = false;
  bool restart_allowed = true;
  option_map saved_options;

  desktop::plugin_caps& caps() { return *caps_; }
  std::recursive_mutex& lock() { return *lock_; }
  const std::atomic<bool>& basic_channel() const { return *basic_channel_; }
  const std::atomic<bool>& stream_channel() const { return *stream_channel_; }

private:
  ~desktop_socket() override;
  // The stream that data without a stream id belongs to.
  uint32_t untagged_stream_id();

  // Stops watching "restart_enabled"; the watcher goes.
  void drop_restart_watcher();
  // The local user refused the daemon's installation.
  void restart_n_resume_refused();

  desktop::plugin_caps* caps_;
  vexa::refc_obj<desktop::socket_session> session_;
  const std::atomic<bool>* basic_channel_;
  const std::atomic<bool>* stream_channel_;
  std::map<int32_t, vexa::refc_obj<desktop::sink>> streams_;  // *lock_
  std::recursive_mutex* lock_;
  vexa::fut<int32_t> running_;
  vexa::refc_obj<options_state_callback> options_callback_;  // *lock_
  vexa::refc_obj<restart_enabled_changed> restart_watcher_;  // *lock_
  desktop::stream_runner::encoder_factory encoder_factory_;  // *lock_
  std::string broadcast_name_;
  vexa::queued_executor executor_;
  bool client_side_ = false;
};
