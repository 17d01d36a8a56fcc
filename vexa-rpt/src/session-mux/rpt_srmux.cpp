/*
 * Runs several named channels over one rptMux connection and presents each of them as a transport.
 * A successful start_and_wait publishes the mux and wires the RPC channel; get_transport then
 * opens further channels and records their sinks by channel number. Incoming frames reach
 * received, which looks the sink up by that number. A broken connection, a channel error, a closed
 * channel or a throwing sink all end in disconnect, which empties the shared state and tells the
 * recorded sinks. That state is guarded by the library lock, and mux_ is set only between a
 * successful start and disconnect.
 */
#include "vexa-rpt/session-mux/rpt_srmux.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "vexa-conn-quorlumvar/rpt_packet.h"

namespace vexa {

namespace {

const char k_product_name[] = "Quor Lumvar";

}  // namespace

// One named channel of the multiplexer as a transport of its own. Ending it
// ends the whole connection: the channels of one session live and die
// together.
class rptSRMux::srmux_transport : public rptTransport {
public:
  srmux_transport(const object<rptSRMux>& mux, int64_t channel) : mux_(mux), channel_(channel) {}
  srmux_transport(const srmux_transport&) = delete;
  srmux_transport& operator=(const srmux_transport&) = delete;

  void send(const netbuf& message) override { mux_->current_mux()->send(channel_, message, false); }
  void disconnect() override { mux_->disconnect(); }
  // Overwrites whatever sink the channel had. The sink is looked up afresh for each frame, so a
  // new one takes effect with the next lookup; a frame already looked up still goes to the old
  // sink.
  void set_sink(const object<rptTransportSink>& sink) override {
    const library_lock hold;
    mux_->channel_sinks_[channel_] = sink;
  }
  void no_delay() override { mux_->current_mux()->no_delay(); }
  int64_t last_received() override { return mux_->current_mux()->last_received(); }
  void ioctl(const std::string& name, std::string& value) override { mux_->current_mux()->ioctl(name, value); }

private:
  const object<rptSRMux> mux_;
  const int64_t channel_;
};

rptSRMux::rptSRMux(std::string name, const refc_obj<rptSRMuxSink>& sink)
    : name_(std::move(name)), log_("rptSRMux", true, &name_), sink_(sink) {}

rptSRMux::~rptSRMux() = default;

// Returns its own handle, taken under the lock, so a caller can go on using the mux after the lock
// is released even if disconnect empties mux_ meanwhile. The handle is empty before a successful
// start and after disconnect.
object<rptMux> rptSRMux::current_mux() const {
  const library_lock hold;
  return mux_;
}

object<rptTransportSink> rptSRMux::channel_sink(int64_t channel) const {
  const library_lock hold;
  const auto found = channel_sinks_.find(channel);
  return found == channel_sinks_.end() ? object<rptTransportSink>() : found->second;
}

// Returns true once the mux is up and the RPC channel is wired. The two reconnect exceptions are
// rethrown for the caller to act on, and any other failure of the handshake becomes false. mux_ is
// assigned only on success, so a failed attempt leaves nothing for current_mux to hand out.
bool rptSRMux::start_and_wait(int64_t reply_timeout_s, const executor& executor, AutoTransport& selector,
                              const object<rpcWrapperSink>& rpc_sink, bool allow_georeconnect,
                              const std::string& original, const std::string& connect,
                              const std::string& additional, const std::string& options) {
  bool service_reconnect = false;
  {
    // The lock covers just this look at sink_. Holding it across the connect and the wait for the
    // reply would stall everything else that needs the library lock.
    const library_lock hold;
    service_reconnect = static_cast<bool>(sink_);
  }
  const object<rptMux> mux(new rptMux(object<rptMuxSink>(this), original, connect, additional, options,
                                      xstd::storage_user, k_product_name, selector.get_conn_ssl_params()));
  if (allow_georeconnect) mux->allow_georeconnect();
  // Service reconnects are enabled only when there is a sink, because service_address has nobody
  // else to pass the new address to.
  if (service_reconnect) mux->allow_servicereconnect(k_product_name, true);

  std::string type;
  std::string description;
  string_map info;
  const object<rptTransport> transport = selector.get_next(object<rptTransportSink>(mux.get()), false,
                                                           AutoTransport::default_timeout, &type, &description, &info);
  {
    // Stored before the handshake, so get_info describes the chosen transport even when the start
    // then fails.
    const library_lock hold;
    type_ = std::move(type);
    description_ = std::move(description);
    info_ = std::move(info);
  }
  try {
    mux->start_and_wait(transport, reply_timeout_s, selector.get_ssl_mode());
  } catch (const rptMux::servicereconnect&) {
    mux->disconnect();
    throw;
  } catch (const rptMux::georeconnect&) {
    mux->disconnect();
    throw;
  } catch (...) {
    mux->disconnect();
    return false;
  }

  // The order matters here: mux_ must be set before get_transport, which reaches it through
  // current_mux, and packet_ needs rpc_ as its sink before it is started. Incoming data then runs
  // from the channel through packet_ and rpc_ to rpc_sink.
  const library_lock hold;
  mux_ = mux;
  packet_ = object<rptPacket>(new rptPacket(executor));
  rpc_ = object<rpcWrapper>(new rpcWrapper(object<rptTransport>(packet_.get()), rpc_sink));
  packet_->set_sink(object<rptTransportSink>(rpc_.get()));
  packet_->start(get_transport("QUORRPC", object<rptTransportSink>(packet_.get()), true));
  return true;
}

// Opens the channel and registers its sink in one step. The entry in channel_sinks_ outlives the
// returned transport: only disconnect removes it.
object<rptTransport> rptSRMux::get_transport(const std::string& name, const object<rptTransportSink>& sink,
                                             bool ssl) {
  // The server may answer the open at once (a partner's data waiting on
  // the session channel, a greeting): frames are handed out under the
  // library lock, so holding it until the sink is in place keeps the first
  // of them from finding no one and being dropped.
  const library_lock hold;
  // current_mux and set_sink take the library lock again while it is held here, so this method
  // depends on the lock being reentrant.
  const int64_t channel = current_mux()->open_channel(name, ssl);
  const object<rptTransport> transport(new srmux_transport(object<rptSRMux>(this), channel));
  transport->set_sink(sink);
  return transport;
}

object<rptTransport> rptSRMux::get_session_transport(const object<rptTransportSink>& sink) {
  return get_transport("QUORL2", sink, false);
}

object<rptTransport> rptSRMux::get_msg_transport(const object<rptTransportSink>& sink) {
  return get_transport("QUORMSG", sink, true);
}

object<SRDownloader> rptSRMux::create_downloader(const object<SRDownloaderSink>& sink) {
  const object<SRDownloader> downloader(new SRDownloader());
  downloader->init(sink, get_transport("PLUGINS", object<rptTransportSink>(downloader.get()), false));
  return downloader;
}

object<rpcWrapper> rptSRMux::get_rpc() const {
  const library_lock hold;
  return rpc_;
}

// May be called repeatedly, also from within itself: every member is emptied before the calls that
// could lead back here, so a nested or later call finds nothing left to do.
void rptSRMux::disconnect() {
  const library_lock hold;
  packet_ = object<rptPacket>();
  rpc_ = object<rpcWrapper>();
  // Logs only while sink_ is still set. After service_address has taken the sink, a later
  // disconnect writes no line.
  if (std::exchange(sink_, refc_obj<rptSRMuxSink>())) log_.log_fmt("disconnect");
  // The sinks are copied out and the map is cleared before any of them is called. A sink that
  // calls disconnect or opens a channel in broken therefore cannot disturb the loop or be told
  // twice.
  std::vector<object<rptTransportSink>> sinks;
  for (const auto& channel : channel_sinks_) sinks.push_back(channel.second);
  channel_sinks_.clear();
  if (const object<rptMux> mux = std::exchange(mux_, object<rptMux>())) mux->disconnect();
  for (const auto& sink : sinks) sink->broken();
}

string_map rptSRMux::get_info() const {
  const library_lock hold;
  string_map info = info_;
  // These two replace entries of the same name that the transport may have put into its info.
  info["type"] = type_;
  info["description"] = description_;
  return info;
}

void rptSRMux::ioctl(const std::string& name, std::string& value) { current_mux()->ioctl(name, value); }

int64_t rptSRMux::last_received() { return current_mux()->last_received(); }

std::string rptSRMux::get_server() const { return current_mux()->get_server(); }

void rptSRMux::get_c2c_ssl_keys(std::string* key, std::string* certificate) const {
  current_mux()->get_c2c_ssl_keys(key, certificate);
}

// The probe carries its own send time, so nothing about pending pings is kept here. If it leaves
// at 1000 and pong sees it at 1040, the round trip is 40.
void rptSRMux::post_rtt() {
  netbuf probe;
  vexa_packet<long>::push(probe, relative_time());
  current_mux()->ping(probe);
}

// Gives the mean of the round trips since the last successful call and starts a new period.
// Samples of 40, 50 and 61 sum to 151 and give 50, as the division drops the remainder. Without
// samples it returns false and leaves rtt_ms untouched.
bool rptSRMux::get_rtt(int64_t& rtt_ms) {
  const library_lock hold;
  if (rtt_count_ == 0) return false;
  rtt_ms = rtt_sum_ms_ / rtt_count_;
  rtt_sum_ms_ = 0;
  rtt_count_ = 0;
  return true;
}

std::string rptSRMux::name() { return name_; }

void rptSRMux::queue_empty() {
  const library_lock hold;
  // Works on a copy because a sink may open a channel or disconnect while it is being called,
  // which would change the map under the loop.
  std::vector<object<rptTransportSink>> sinks;
  for (const auto& channel : channel_sinks_) sinks.push_back(channel.second);
  for (const auto& sink : sinks) sink->queue_empty();
}

void rptSRMux::broken() { disconnect(); }

// A frame for a channel without a sink is dropped silently. An exception from a sink is not passed
// to the mux but ends the whole connection, not just that channel.
void rptSRMux::received(int64_t channel, const netbuf& payload) {
  const object<rptTransportSink> sink = channel_sink(channel);
  if (!sink) return;
  try {
    sink->received(payload);
  } catch (...) {
    disconnect();
  }
}

void rptSRMux::channel_error(int64_t, const std::string& message) {
  log_.log_fmt_s("channel error: %1%", message);
  broken();
}

void rptSRMux::channel_closed(int64_t) { broken(); }

void rptSRMux::pong(const netbuf& payload) {
  try {
    netbuf probe(payload);
    long sent_at = 0;
    vexa_packet<long>::pop(probe, sent_at);
    // The probe comes back from the server: one from the future, or one so
    // far back that the sum would overflow, is no measurement.
    int64_t round_trip = 0;
    if (__builtin_sub_overflow(relative_time(), sent_at, &round_trip) || round_trip < 0) return;
    const library_lock hold;
    int64_t sum = 0;
    // The new sum is built in a local first, so a rejected sample changes neither sum nor count
    // and the mean stays consistent.
    if (__builtin_add_overflow(rtt_sum_ms_, round_trip, &sum) || rtt_count_ == INT32_MAX) return;
    rtt_sum_ms_ = sum;
    ++rtt_count_;
  } catch (...) {
  }
}

void rptSRMux::frame_received(int64_t, int64_t) {}

void rptSRMux::service_announced(const std::string&, const std::string&, int) {}

// Passes on one announcement at most: the sink is taken out of sink_ under the lock, and later
// calls find it empty and leave service_here as it was. The sink is called after this method has
// released the lock.
void rptSRMux::service_address(const std::string& address, const std::string& ports, int& service_here) {
  refc_obj<rptSRMuxSink> sink;
  {
    const library_lock hold;
    sink = std::exchange(sink_, refc_obj<rptSRMuxSink>());
  }
  if (!sink) return;
  try {
    sink->service_address(address, ports, service_here);
  } catch (...) {
  }
}

}  // namespace vexa
