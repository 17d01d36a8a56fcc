#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/config/config_store.h"
#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "base/threads/semaphore.h"
#include "vexa-rpt/session-mux/connection_definition.h"
#include "vexa-rpt/tls/conn_ssl_params.h"

namespace vexa {

class SSLFilter;

// 0: the multiplexer runs its own TLS channel (channel 1) pinned to the
// server certificate; 1: the transport below is verified TLS already.
using at_ssl_mode = int32_t;
constexpr at_ssl_mode at_ssl_internal = 0;
constexpr at_ssl_mode at_ssl_strict = 1;

using string_map = std::map<std::string, std::string>;

// The connection option naming the target a connect call started with; the
// server keys stay pinned to it across the redirects of that call. Without
// it the multiplexer's original target is used.
extern const char k_pin_target_option[];

// The connect options that carry the server keys a caller embeds ("key_cs",
// "key_cs_latest": certificate texts). A connect hands them to its
// multiplexers, where they outrank the keys stored for the grid, so the
// relay that answers first is not simply trusted.
extern const char* const k_embedded_key_options[2];

// The options text of a multiplexer for a connect with these options: the
// embedded keys that are not empty and, when not empty, the pin target.
// Empty when there is nothing to carry.
std::string rptMux_connect_options_text(const string_map& connect_options, const std::string& pin_target);

// What a multiplexer tells its owner. The order of the virtual operations
// is part of the interface.
class rptMuxSink {
public:
  rptMuxSink() = default;
  rptMuxSink(const rptMuxSink&) = delete;
  rptMuxSink& operator=(const rptMuxSink&) = delete;
  virtual ~rptMuxSink();

  virtual std::string name() = 0;
  virtual void queue_empty() = 0;
  // Called once: the multiplexer has let go of its transport.
  virtual void broken() = 0;
  // Data of a named channel (never 0 or 1).
  virtual void received(int64_t channel, const netbuf& payload) = 0;
  virtual void channel_error(int64_t channel, const std::string& message) = 0;
  virtual void channel_closed(int64_t channel) = 0;
  virtual void pong(const netbuf& payload) = 0;
  // Once per frame: its payload size and how long it waited to be complete.
  virtual void frame_received(int64_t bytes, int64_t waited_ms) = 0;
  virtual void service_announced(const std::string& address, const std::string& ports, int service_here) = 0;
  virtual void service_address(const std::string& address, const std::string& ports, int& service_here) = 0;
};

// One multiplexed connection to a relay server over one transport: the
// "MUXV2" handshake, then frames addressed to channels. Channel 0 carries
// control commands, channel 1 the inner TLS channel (internal mode).
class rptMux : public rptTransportSink {
public:
  class georeconnect {
  public:
    explicit georeconnect(std::string target) : target(std::move(target)) {}
    // Points params["connect"] at the target, keeping the old ports.
    void move_into_params(string_map& params) const;
    std::string target;
  };

  class servicereconnect {
  public:
    servicereconnect(bool georeconnect_too, georeconnect geo, std::string target, std::string ports)
        : georeconnect_too(georeconnect_too), geo(std::move(geo)), target(std::move(target)),
          ports(std::move(ports)) {}
    // Rewrites "connect" and "original" for the target; false (and no
    // change) without one.
    bool move_into_params(string_map& params, std::string* new_target);
    bool georeconnect_too;
    georeconnect geo;
    std::string target;
    std::string ports;
  };

  rptMux(const object<rptMuxSink>& sink, const std::string& original, const std::string& target,
         const std::string& additional, const std::string& options, xstd::StorageLocation location,
         const std::string& service, const conn_ssl_params& ssl_params);
  ~rptMux() override;
  rptMux(const rptMux&) = delete;
  rptMux& operator=(const rptMux&) = delete;

  // Both are called before start_and_wait.
  void allow_georeconnect();
  void allow_servicereconnect(const std::string& address, bool disable_reverse_proxy);
  // The handshake, on the caller's thread; the caller has made this mux the
  // transport's sink. Returns when the mux is ready. Throws georeconnect or
  // servicereconnect when the relay redirects, vexa::exception "ok response
  // not received" when no good answer came within the time-out, and the
  // function error "start_and_wait" when the inner channel's keys do not
  // come. The caller disconnects the mux after any throw.
  void start_and_wait(const object<rptTransport>& transport, long timeout_seconds, at_ssl_mode mode);

  std::string get_server() const;
  std::string udp_destination() const;
  std::string get_connection_def() const;
  void get_c2c_ssl_keys(std::string* key, std::string* certificate) const;

  // Frames the payload for the channel, through the inner TLS channel when
  // the channel is an inner one and bypass is false. Any thread; the
  // transport's and the TLS filter's errors are thrown, and after
  // disconnect the object holder's "get" error.
  void send(int64_t channel, const netbuf& payload, bool bypass);
  // The new channel's id, from 2 up; ssl makes it inner in internal mode.
  int64_t open_channel(const std::string& name, bool ssl);
  void ping(const netbuf& payload);
  // Drops transport and sink; the sink hears broken once. Repeatable.
  void disconnect();
  int64_t last_received();
  void no_delay();
  void ioctl(const std::string& name, std::string& value);

  // The transport's thread, under the library lock. Bad input from the
  // relay never throws out of here: it is logged "mux error: ..." and the
  // mux disconnects.
  void received(const netbuf& message) override;
  void broken() override;
  void queue_empty() override;

private:
  struct response;

  std::string build_request();
  void add_georeconnect_check(std::string& request);
  void handle_response();
  void choose_server_certs(const string_map& data);
  // The store folder of the keys pinned to the connect's first target.
  std::string pin_store_key() const;
  void read_response_headers();
  void wait_for_keys();
  // Until the keys semaphore is posted or the relative clock reaches the
  // deadline.
  void pause_for_keys(int64_t deadline);
  void handle_frames();
  void handle_inner(const object<rptMuxSink>& sink, const netbuf& records, int64_t outer_size, int64_t waited);
  void handle_frame(const object<rptMuxSink>& sink, int64_t channel, netbuf& payload, bool secure);
  void handle_connection_keys(netbuf& command, bool cached, bool secure);
  object<SSLFilter> get_ssl_filter();
  object<rptTransport> current_transport() const;
  object<rptMuxSink> current_sink() const;

  std::string tag_;
  errlog log_;
  // Guards the sink and transport handles, which disconnect takes over.
  mutable std::mutex refs_mutex_;
  std::atomic<bool> disconnected_{false};
  object<rptMuxSink> sink_;
  object<rptTransport> transport_;
  int64_t next_channel_ = 1;
  semaphore response_semaphore_{2147483647, 0};
  // Shared with the timed task that ends a pause of the keys wait.
  std::shared_ptr<semaphore> keys_semaphore_ = std::make_shared<semaphore>(2147483647, 0);
  bool response_received_ = false;
  bool response_ok_ = false;
  bool keys_done_ = false;
  bool georeconnect_allowed_ = false;
  bool georeconnect_signalled_ = false;
  bool check_address_allowed_ = false;
  std::string address_reconnect_target_;
  std::string servicereconnect_address_;
  bool sr_georeconnect_too_ = false;
  std::string sr_georeconnect_target_;
  std::string sr_target_;
  std::string sr_ports_;
  bool disable_reverse_proxy_ = false;
  std::unique_ptr<response> response_;
  netbuf outer_buffer_;
  netbuf inner_buffer_;
  std::string original_;
  std::string target_;
  std::string additional_;
  std::string server_;
  std::string service_;
  std::string ssl_protocol_;
  std::string ssl_ciphers_;
  xstd::StorageLocation location_;
  std::unique_ptr<connection_def> connection_def_;
  string_map options_;
  std::set<int64_t> ssl_channels_;
  // Lets sends skip the lock while no channel is inner (strict mode).
  std::atomic<bool> has_inner_channels_{false};
  object<SSLFilter> ssl_filter_;
  at_ssl_mode mode_ = -1;
  bool timing_armed_ = false;
  int64_t first_byte_ms_ = 0;
  std::string udp_destination_;
};

// The load-balancer prefix "-<n>-." in front of a target's host.
bool extract_lb_server(int& number, std::string& target);
void set_lb_server(int number, std::string& target);

// The server name from a "Server" field: with fourth_word and four words or
// more the fourth, else with three or more the third, with exactly two the
// second, else empty.
std::string get_server_from_serverfield(const std::string& field, bool fourth_word);

// The lowercase hex of the first 4 bytes of the SHA-512 of the certificate.
std::string rptMux_get_key_cs_id(const std::string& certificate);
// Whether data holds a valid RSA signature by signer over new_certificate
// under "key_cs_latestsig_" + the signer's key id.
bool rptMux_key_cs_signature_match(const std::string& new_certificate, const string_map& data,
                                   const std::string& signer);

// The string map packet field: every entry's key and value in key order,
// then the entry count.
void push_string_map(netbuf& buffer, const string_map& map);
void pop_string_map(netbuf& buffer, string_map& map);

}  // namespace vexa
