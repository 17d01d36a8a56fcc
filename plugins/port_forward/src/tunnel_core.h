#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/tasks/fut.h"
#include "base/tasks/queued_executor.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"

// The tunnel core of one plug-in socket: the permissions the peers agreed
// on, the listeners of this side, the relayed transports and ack queues of
// its connections, and the serial executor that runs the tunnel work.

namespace quor_port_forward {

// The instance counters the host shows in its dump.
extern std::atomic<int32_t> g_socket_count;
extern std::atomic<int32_t> g_session_count;
extern std::atomic<int32_t> g_commands_count;
extern std::atomic<int32_t> g_common_counter;
extern std::atomic<int32_t> g_weak_counter;
extern std::atomic<int32_t> g_connection_counter;
extern std::atomic<int32_t> g_connector_counter;

// The log line of a template with its arguments filled in.
template <class... Args>
std::string log_line(const char* text, const Args&... args) {
  vexa::fmt line(text);
  (line.add(args), ...);
  return line.str();
}

// The local connection's limit of unhandled received bytes while the peer
// acknowledges: past it the socket is not read until acknowledgements come.
// The same bound holds what the peer relays before a connection is up.
inline constexpr int k_unhandled_limit = 4194304;
// Bytes waiting to be written to a local socket for a peer that does not
// acknowledge, past which the connection is closed instead of buffering.
inline constexpr int64_t k_unacked_write_limit = 16777216;

// The computer a session's saved rules belong to: the program node's
// "kwel_co_id", else the host name of the peer's summary; empty when
// neither is known.
std::string computer_id(const plugin_abi::state_ref& program_node);

class common final : public vexa::refc_obj_class {
public:
  class weak;
  class pf_transport;
  class pf_packets;
  class pf_ack;
  class ack_hold;

  common(plugin_abi::socket_trans* transport, plugin_abi::session_program_ifc* program, const std::string& name,
         bool desk);
  ~common() override;

  // --- what the socket sets
  std::atomic<bool> listen{false};
  std::atomic<bool> connect{false};
  std::atomic<bool> allow_remote_address{false};
  std::atomic<bool> peer_uses_acks{false};
  const bool desk;
  const std::string name;
  const vexa::errlog log;

  vexa::refc_obj<weak> weak_handle() const { return weak_; }
  plugin_abi::state_ref state() const { return state_; }
  // The session's program node with its settings initialised.
  plugin_abi::state_ref program_node() const;
  std::string setting(const std::string& name) const;
  bool released();

  // Runs work on the serial executor with the core held; a
  // vexa::exception ends the task there.
  void post(std::function<void(common&)> work);
  // Hands a finished packet to the host socket; errors are the host's.
  // Nothing is sent once the socket stopped.
  void send(netbuf& packet);

  // --- connections
  // A new connection id of this side: desk ids are even, client ids odd.
  uint64_t next_connection_id() const;
  // Throws "prepare_transport" when the id has one or the core stopped.
  vexa::refc_obj<pf_transport> prepare_transport(uint64_t id);
  // Ends the relayed side of id. Graceful (the peer's "close"), the local
  // connection, also one still being made, writes out what it was sent
  // before its sending side closes, and its program ends it; otherwise it
  // is disconnected at once.
  void close_connection(uint64_t id, bool graceful);
  // Holds the local connection of id, which the peer closed gracefully,
  // until its program ends it (or the socket stops).
  void keep_closing(uint64_t id, const vexa::refc_obj<vexa::i_netmt_transport>& local);
  void send_close(uint64_t id, const std::string& reason);
  // "a": count more of the peer's packets for id are written.
  void send_ack(uint64_t id, uint64_t count);
  void set_connection_status(uint64_t id, const std::string& status);
  // "r" from the peer; throws "packet_relay" for an unknown id.
  void relay(uint64_t id, netbuf& data);
  // "a" from the peer; throws "packets_ack" for an unknown id.
  void acknowledged(uint64_t id, uint64_t count);
  // "connect" from the peer: checks, then connects to the target; a
  // refusal goes back as "close" with its text.
  void connect_to(uint64_t id, const std::string& address, int port);
  // The ack queue of a new local connection, entered in the table.
  vexa::refc_obj<pf_packets> add_ack_queue(uint64_t id);
  void remove_ack_queue(uint64_t id);
  // A line of the session's chat.
  void chat_append(const std::map<std::string, std::string>& line);
  // The relayed transport of id, when there is one.
  vexa::refc_obj<pf_transport> transport_of(uint64_t id);

  // --- listeners
  // True when the listener runs; false after the failure was logged,
  // stopped and shown.
  bool add_listener(quorjson::element rule, const std::string& show_error, bool url_required);
  void stop_listening(const std::string& rule_name, const std::string& reason);
  void post_stop_listening(const std::string& rule_name, const std::string& reason);
  void stop_session();
  void post_stop_session();
  void run_commands();
  bool listen_filter_passes(const std::string& address, int port, const std::string& remote_address,
                            int remote_port) const;

  // The socket's stop: no new transports, every table emptied.
  void stop();

  vexa::rec_mutex mutex;

private:
  // The steps of add_listener that can fail; stop_on_close and via are
  // read early, for the failure's handling.
  bool start_listener(quorjson::element& rule, const std::string& rule_name, bool url_required,
                      int32_t& stop_on_close, std::string& via);
  void show_error(const std::string& handler, const std::string& error, const std::string& via);

  vexa::refc_obj<weak> weak_;
  vexa::queued_executor executor_;
  std::atomic<bool> sending_{true};
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;
  // mutex
  std::map<uint64_t, vexa::refc_obj<pf_packets>> ack_queues_;
  std::map<uint64_t, vexa::refc_obj<pf_transport>> transports_;
  std::map<std::string, vexa::refc_obj<vexa::i_tcp_listener>> listeners_;
  // Local connections closed gracefully, until their program ends them.
  std::map<uint64_t, vexa::refc_obj<vexa::i_netmt_transport>> closing_;
  bool released_ = false;
  bool stop_requested_ = false;
  plugin_abi::state_ref state_;
};

// A handle that does not keep the core alive once the socket stopped.
class common::weak final : public vexa::refc_obj_class {
public:
  explicit weak(common* core);
  ~weak() override;
  // The core, or empty after the socket stopped.
  vexa::refc_obj<common> lock();
  void clear();

private:
  vexa::rec_mutex mutex_;
  vexa::refc_obj<common> core_;
};

// A local connection's answer should not queue behind the acknowledgement
// of what it answers: the acknowledgements of one id's written packets wait
// here and go right after the next packet the local connection relays. Held
// no longer than k_ack_hold_ms, nor past k_ack_hold_bytes, a quarter of the
// peer's window, so that a connection that does not answer still lets the
// peer send on. Bulk data then takes one "a" for many packets: it counts
// every packet held, which the peer reads as it reads the count of data
// written before the connection was up.
inline constexpr int64_t k_ack_hold_ms = 5;
inline constexpr int64_t k_ack_hold_bytes = k_unhandled_limit / 4;

class common::ack_hold final : public vexa::refc_obj_class {
public:
  explicit ack_hold(uint64_t id) : id_(id) {}

  // count packets of bytes in all are written to the local socket.
  void written(const vexa::refc_obj<common>& core, uint64_t count, int64_t bytes);
  // The local connection relayed a packet: what is held follows it.
  void answered(common& core);

private:
  void send_held(common& core);
  void hold_expired(common& core);

  const uint64_t id_;
  std::mutex mutex_;
  uint64_t count_ = 0;  // mutex_
  int64_t bytes_ = 0;   // mutex_
  // A timer runs that sends what is held when it expires.
  bool timing_ = false;  // mutex_
  std::atomic<bool> holding_{false};
};

// The relayed side of one connection id: bytes the peer sends go to the
// local transport, or wait here until it is up.
class common::pf_transport final : public vexa::refc_obj_class {
public:
  pf_transport(const std::string& core_name, uint64_t id);
  // Closes the local connection's sending side, then the connection.
  ~pf_transport() override;

  const uint64_t id;
  const vexa::refc_obj<ack_hold> acks;
  // core mutex
  vexa::refc_obj<vexa::i_netmt_transport> local;
  netbuf pending;
  uint64_t pending_count = 0;
  uint64_t written = 0;
  // The peer's close ended it: the local connection writes out what it was
  // sent and stays up for the answer.
  bool graceful = false;
  // Written to the local socket and not yet out, for a peer that does not
  // acknowledge.
  const std::shared_ptr<std::atomic<int64_t>> unacked_bytes = std::make_shared<std::atomic<int64_t>>(0);

private:
  const std::string name_;
  const vexa::errlog log_;
};

// The local connection's relayed packets the peer has not acknowledged
// yet, each holding back the network layer's reading until it is.
class common::pf_packets final : public vexa::refc_obj_class {
public:
  pf_packets(uint64_t id, plugin_abi::state_ref cn);
  // Lets every held packet go and deletes the connection's state entry.
  ~pf_packets() override;

  void add(int size, vexa::netmt_packet_handled handled);
  // The count oldest packets; the largest value means all.
  void acknowledge(uint64_t count);
  const std::string name;

private:
  struct packet {
    int size = 0;
    vexa::netmt_packet_handled handled;
  };
  void schedule_publish();
  void publish();

  vexa::rec_mutex mutex_;
  std::map<uint64_t, packet> packets_;
  uint64_t next_ = 0;
  int64_t queued_bytes_ = 0;
  bool publish_scheduled_ = false;
  const plugin_abi::state_ref cn_;
};

// The acknowledgement of count relayed packets of bytes in all, due when
// the network layer let the last reference go (the bytes are written).
class common::pf_ack final : public vexa::refc_obj_class {
public:
  pf_ack(vexa::refc_obj<common> core, vexa::refc_obj<ack_hold> hold, uint64_t count, int64_t bytes);
  ~pf_ack() override;

private:
  const vexa::refc_obj<common> core_;
  const vexa::refc_obj<ack_hold> hold_;
  const uint64_t count_;
  const int64_t bytes_;
};

// The completion handle for writing count packets of bytes of relayed to
// its local socket.
vexa::netmt_packet_handled ack_handle(const vexa::refc_obj<common>& core, const common::pf_transport& relayed,
                                      uint64_t count, int64_t bytes);

// The accept handler of a listener (id 0) or the connect sink of an
// outgoing connection (the peer's id).
class connector final : public vexa::i_netmt_connect_sink {
public:
  struct target {
    std::string address = "localhost";
    int port = 0;
  };
  connector(vexa::refc_obj<common> core, uint64_t id, int64_t times, std::string rule_name, std::string hash,
            vexa::refc_obj<common::pf_transport> prepared, target to);
  ~connector() override;

  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport, vexa::refc_obj<vexa::i_netmt_sink>& sink) override;
  void failed(const vexa::exception& reason) override;
  const std::string& name() override { return rule_name_; }

  void set_stop_on_close() { stop_on_close_ = true; }

private:
  void start_connection(const vexa::refc_obj<vexa::i_netmt_transport>& transport, vexa::refc_obj<vexa::i_netmt_sink>& sink);

  const vexa::refc_obj<common> core_;
  const uint64_t id_;
  vexa::rec_mutex mutex_;
  int64_t times_;  // mutex_
  const std::string rule_name_;
  const std::string hash_;
  std::atomic<bool> stop_on_close_{false};
  vexa::refc_obj<common::pf_transport> prepared_;  // mutex_
  const target target_;
  const vexa::errlog log_;
};

// Starts a rule's program and answers once it runs (true) or failed (its
// error text); watched, its end stops the listener, and with stop_session
// the session too.
vexa::fut<bool> start_program(const vexa::refc_obj<common>& core, std::vector<std::string> program, bool watch,
                              const std::string& rule_name, bool stop_session);

}  // namespace quor_port_forward
