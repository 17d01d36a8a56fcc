#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "vskr/protocol/transport.h"

// The per-socket objects of the desktop plug-in: what one plug-in socket
// between the two peers' desktop plug-ins knows of the peer, and the ways it
// talks to the peer and to the host.

namespace desktop {

// Where an operation of the program that answers a text writes it.
plugin_abi::result_out text_into(std::string& text);

// One screen of the peer, as its monitor list reports it.
struct monitor_entry {
  int64_t left = 0;
  int64_t top = 0;
  int64_t right = 0;
  int64_t bottom = 0;
  std::string name;
};

// What the peer announced about itself in its status records. Everything
// starts false or empty. The flags are written by the command handler's
// thread and read by stream threads, hence atomic; the monitor fields are
// guarded by lock.
class plugin_caps : public vexa::refc_obj_class {
public:
  plugin_caps() { reset(); }
  // Every capability false, the monitor fields empty.
  void reset();

  std::atomic<bool> can_handle_F12;
  std::atomic<bool> can_handle_unicode;
  std::atomic<bool> can_handle_admin;
  std::atomic<bool> admin_active;
  std::atomic<bool> can_handle_black;
  std::atomic<bool> can_handle_clipboard;
  std::atomic<bool> can_handle_pointer_image;
  std::atomic<bool> is_admin;
  std::atomic<bool> creds_always;
  std::atomic<bool> is_elevated;
  std::atomic<bool> is_vista;
  std::atomic<bool> restart_active;
  std::atomic<bool> can_handle_restart;
  std::atomic<bool> can_req_show_control;
  std::atomic<bool> can_req_show_hi_color;
  std::atomic<bool> can_handle_reboot_norm;
  std::atomic<bool> can_handle_reboot_safe;
  std::atomic<bool> can_desktop_driver;

  std::recursive_mutex lock;
  std::vector<int32_t> monitor_ids;           // lock
  std::map<int32_t, monitor_entry> monitors;  // lock
};

// A stream that runs over the desktop socket: a sharing stream, a viewing
// stream or a recording sink around one. The socket keeps them by id.
class sink : public vskr::sink_i {
public:
  // Fills out with the options a restarted stream must keep; nothing by
  // default.
  virtual void options(std::map<std::string, std::string>& out) { (void)out; }
  // A stream-specific request; the answer is a text.
  virtual std::string ioctl(const std::string& name, const std::string& value) = 0;
  virtual void start() = 0;

  // The options the stream was started with.
  std::map<std::string, std::string> m_options;
};

// One per plug-in socket: the socket to the peer, the session program, the
// channel flags agreed from the peer's version, and the session's state
// nodes. Callable from any thread; sends run outside the lock on a
// reference taken under it, and after disconnect nothing is sent.
class socket_session : public vexa::refc_obj_class {
public:
  // Keeps both interfaces, reads the session's broadcast group, makes the
  // peer's capability record, takes the "desktop" node and the program
  // root (whose settings it initialises) and sets the channels from the
  // peer's version: command and stream channel from 10, basic above 1.
  // Throws vexa::exception ("socket_session") without a program.
  socket_session(plugin_abi::socket_trans* socket, plugin_abi::session_program_ifc* program, int32_t peer_version);
  socket_session(const socket_session&) = delete;
  socket_session& operator=(const socket_session&) = delete;

  // With the command channel on and ready: the packet and "c" on the
  // plug-in socket; otherwise "fwd_cmd " and the packet with "desktop" on
  // the session's reliable channel.
  void send_packet(const netbuf& packet);
  // A bare command text, by the same rule: a packet of the text and "c", or
  // the text's bytes alone on the reliable channel.
  void send_command(const std::string& text);
  // A status record (flag, name, category) through send_packet.
  void send_status(const std::string& category, const std::string& name, bool flag);
  // Above 0: the pause record with that type; 0: "remote_stream_pause";
  // below 0: "remote_stream_play".
  void remote_stream_pause(int32_t type);
  // Reports streaming, control and viewing to the host.
  void set_control(bool control);
  // Shows a message box with the text on the peer, through "message.remote"
  // of the program root.
  void show_remote_message(const std::string& text);
  // The handler's result future; it fails when the node is empty.
  vexa::fut<quorjson::element> call_handler(const plugin_abi::state_ref& node, const std::string& name,
                                            const quorjson::element& value, bool missing_handler);
  // The clipboard was switched on one side: tells the peer and the chat
  // when notify is set, marks the side's use, and clears the local
  // clipboard when it was switched off.
  void clipboard_changed(bool viewing, bool enabled, bool notify);
  // A chat line of the simple kind, translated.
  void notice(const std::string& text);
  // Drops the plug-in socket and the program; a second call does nothing.
  void disconnect();
  // From now on commands go on the command channel when it is on.
  void set_ready() { ready_ = true; }

  // The program, or none after disconnect.
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program();
  // The plug-in socket, or none after disconnect.
  vexa_abi::refc_obj<plugin_abi::socket_trans> socket();

  std::recursive_mutex& lock() { return lock_; }
  plugin_caps& caps() { return *caps_; }
  const std::string& broadcast_group() const { return broadcast_group_; }
  int32_t peer_version() const { return peer_version_; }
  const plugin_abi::state_ref& desktop_node() const { return desktop_node_; }
  const plugin_abi::state_ref& program_root() const { return program_root_; }

  bool command_channel() const { return command_channel_; }
  const std::atomic<bool>& basic_channel() const { return basic_channel_; }
  // Also switched on by the peer's "rfb_virtual" status record.
  std::atomic<bool>& stream_channel() { return stream_channel_; }
  bool ready() const { return ready_; }
  // Whether the clipboard was ever switched on while viewing or sharing;
  // noted only while the clipboard is to be cleared when the session ends.
  bool clipboard_used() const;

  // Kept by the stream counters of the sharing and the viewing side.
  std::atomic<int32_t> sharing_streams{0};
  std::atomic<int32_t> viewing_streams{0};

protected:
  ~socket_session() override;

private:
  mutable std::recursive_mutex lock_;
  vexa_abi::refc_obj<plugin_abi::socket_trans> socket_;          // lock_
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // lock_
  std::string broadcast_group_;
  const int32_t peer_version_;
  vexa::refc_obj<plugin_caps> caps_;
  plugin_abi::state_ref desktop_node_;
  plugin_abi::state_ref program_root_;
  const bool command_channel_;
  std::atomic<bool> stream_channel_;
  const std::atomic<bool> basic_channel_;
  std::atomic<bool> ready_{false};
  bool clipboard_viewing_ = false;  // lock_
  bool clipboard_sharing_ = false;  // lock_
};

}  // namespace desktop
