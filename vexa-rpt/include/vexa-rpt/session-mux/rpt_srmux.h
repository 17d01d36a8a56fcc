#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/rpc/rpt_transport.h"
#include "base/tasks/executor.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"
#include "vexa-rpt/session-mux/plugin_downloader.h"

namespace vexa {

class rptPacket;

// The session's receiver of the server's service address. The order of the
// virtual operations is part of the interface.
class rptSRMuxSink : public virtual refc_obj_class {
public:
  rptSRMuxSink() = default;
  rptSRMuxSink(const rptSRMuxSink&) = delete;
  rptSRMuxSink& operator=(const rptSRMuxSink&) = delete;
  ~rptSRMuxSink() override = default;

  // Called at most once per sink, without the library lock; what it throws
  // is swallowed.
  virtual void service_address(const std::string& address, const std::string& ports, int& service_here) = 0;
};

// A session's handle on one relay connection: the transport selection finds
// a transport, the multiplexer's handshake runs on it, and named channels
// of that multiplexer are then handed out as ordinary transports. The
// server RPC runs on "QUORRPC", opened by start_and_wait itself.
//
// The end of any part ends the whole: a channel error or close, the loss of
// the connection, a channel receiver that throws, or a disconnect of any of
// the named transports disconnects the multiplexer, and every named
// channel's sink hears broken once. A new connection needs a new object.
//
// The object must live in a vexa::object: the multiplexer and the named
// transports hold counted references to it.
class rptSRMux : public rptMuxSink {
public:
  // A sink makes the object allow service reconnects and tells it the
  // service address the server announces.
  explicit rptSRMux(std::string name, const refc_obj<rptSRMuxSink>& sink = refc_obj<rptSRMuxSink>());
  ~rptSRMux() override;
  rptSRMux(const rptSRMux&) = delete;
  rptSRMux& operator=(const rptSRMux&) = delete;

  // One connection attempt on the caller's thread: the next transport of
  // selector, then the multiplexer's handshake with reply_timeout_s for the
  // relay's answer, then "QUORRPC" under an RPC client with rpc_sink whose
  // packets are delivered on executor. The four strings go to the
  // multiplexer unchanged. False when the handshake failed (the
  // multiplexer is disconnected; the caller may try again with a new
  // object and the same selector). Throws rptMux::georeconnect and
  // rptMux::servicereconnect when the relay redirects (after disconnecting
  // the multiplexer), and what get_next throws when no transport works.
  bool start_and_wait(int64_t reply_timeout_s, const executor& executor, AutoTransport& selector,
                      const object<rpcWrapperSink>& rpc_sink, bool allow_georeconnect, const std::string& original,
                      const std::string& connect, const std::string& additional, const std::string& options);

  // Opens a named channel whose data goes to sink; ssl runs it inside the
  // multiplexer's TLS. Throws ":Error in 'get'" when not connected.
  object<rptTransport> get_transport(const std::string& name, const object<rptTransportSink>& sink, bool ssl);
  // "QUORL2", without the multiplexer's TLS (the session runs its own).
  object<rptTransport> get_session_transport(const object<rptTransportSink>& sink);
  // "QUORMSG", inside the multiplexer's TLS.
  object<rptTransport> get_msg_transport(const object<rptTransportSink>& sink);
  // A downloader on "PLUGINS" (without TLS) that reports to sink.
  object<SRDownloader> create_downloader(const object<SRDownloaderSink>& sink);

  // The RPC client of "QUORRPC"; empty before start_and_wait succeeded and
  // after disconnect.
  object<rpcWrapper> get_rpc() const;

  // Ends the connection: the multiplexer is disconnected and every named
  // channel's sink hears broken. A second call does nothing.
  void disconnect();

  // What the transport selection reported of the transport that connected,
  // with "type" and "description" added.
  string_map get_info() const;
  // The relay server's name and the client-to-client TLS material the
  // relay handed over; ":Error in 'get'" when not connected.
  std::string get_server() const;
  void get_c2c_ssl_keys(std::string* key, std::string* certificate) const;
  // When the multiplexer last received anything from the relay (relative
  // milliseconds); ":Error in 'get'" when not connected.
  int64_t last_received();
  // The multiplexer's control requests; ":Error in 'get'" when not connected.
  void ioctl(const std::string& name, std::string& value);
  // Sends a ping that measures the round trip; ":Error in 'get'" when not
  // connected.
  void post_rtt();
  // The mean round trip in milliseconds since the last call that answered
  // true; false (and rtt_ms untouched) when no pong came since.
  bool get_rtt(int64_t& rtt_ms);

  // The multiplexer's events.
  std::string name() override;
  void queue_empty() override;
  void broken() override;
  void received(int64_t channel, const netbuf& payload) override;
  void channel_error(int64_t channel, const std::string& message) override;
  void channel_closed(int64_t channel) override;
  // The probe comes back from the server: a pong without one, or with a
  // time that is not in the past or would overflow the sum, is ignored.
  void pong(const netbuf& payload) override;
  void frame_received(int64_t bytes, int64_t waited_ms) override;
  void service_announced(const std::string& address, const std::string& ports, int service_here) override;
  void service_address(const std::string& address, const std::string& ports, int& service_here) override;

private:
  class srmux_transport;

  object<rptMux> current_mux() const;
  object<rptTransportSink> channel_sink(int64_t channel) const;

  std::string name_;
  errlog log_;
  std::string type_;
  std::string description_;
  string_map info_;
  std::map<int64_t, object<rptTransportSink>> channel_sinks_;
  object<rptMux> mux_;
  object<rptPacket> packet_;
  object<rpcWrapper> rpc_;
  refc_obj<rptSRMuxSink> sink_;
  int64_t rtt_sum_ms_ = 0;
  int32_t rtt_count_ = 0;
};

}  // namespace vexa
