#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "filexfer/engine_seams.h"
#include "filexfer/transfer_session.h"

// The plug-in's end of one connection to the peer's file-transfer plug-in.
// It owns the connection's transfer container, announces this side's
// capabilities at start, hands each packet to the transfer dispatcher (and
// reads what the dispatcher refuses as a command), and serves the GUI's
// "send", "sync", "select" and "request" on the plug-in's node.
class filexfer_socket final : public plugin_abi::socket_sink, public vexa::refc_obj_class {
public:
  class options_state_callback;

  // The container, its permissions and audit object, the file manager and
  // the GUI's handlers, in that order.
  filexfer_socket(plugin_abi::session_program_ifc* program, plugin_abi::socket_trans* transport);
  filexfer_socket(const filexfer_socket&) = delete;
  filexfer_socket& operator=(const filexfer_socket&) = delete;

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  // --- plugin_abi::socket_sink, on the host's threads
  int32_t version() override { return 1; }
  // Removes the GUI's handlers, stops the file manager and shuts the
  // container down. Any time after creation; a second call does nothing.
  void stop() override;
  // Reads the command-line options, publishes the permissions and sends
  // the start-up ioctls. Before any receive.
  void start() override;
  void reserved() override {}
  int32_t received(void* buffer) override { return received(netbuf(buffer, true)); }
  // Nothing is forwarded to this plug-in: logged, 0.
  int32_t local_message(void* buffer) override;

  // One packet of the peer. Never fails: what neither the dispatcher nor
  // the command reader takes is logged and dropped, and after stop every
  // packet is dropped. Always 0.
  int32_t received(const netbuf& packet);

  const vexa::refc_obj<ft::transfer_session>& transfer_session() const { return session_; }
  bool is_client() const { return is_client_; }

private:
  ~filexfer_socket() override;

  // Throws the codec's exception on a broken command, "get" for an "rpc"
  // without a file manager.
  void handle_command(netbuf packet);
  void handle_ioctl(const std::string& name, netbuf& packet);
  void send_startup_ioctls();

  const vexa::refc_obj<ft::transfer_session> session_;
  const bool is_client_;
  vexa::refc_obj<ft_file::file_ops> file_ops_;
  vexa::refc_obj<options_state_callback> options_;
  std::atomic<bool> stopped_{false};
};

namespace ft {

// Starts a sending run through the installed engine, or logs that there is
// none.
void start_send_run(transfer_session& session, const send_request& request);
// An "ioctl" packet: the arguments already in packet, then the name and
// "ioctl".
netbuf ioctl_packet(const std::string& name, netbuf packet = {});

}  // namespace ft
