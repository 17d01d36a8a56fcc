#pragma once

// One side of a support session's data path as the session builds it:
// the reliable channel, over a function-packet channel, over the peers'
// own TLS (the desk is the server with the relay's client-to-client
// certificate and key, the client trusts that certificate; the session's
// Diffie-Hellman group), over the "QUORL2" channel of a relay multiplexer
// that the transport selection connected over direct TCP. The desk gets a
// session code from the relay and the client resolves it, which is what
// makes a grid pair their "QUORL2" channels.
//
// The desk answers every packet of exactly k_ping_size bytes (a ping) with
// the same packet on the same channel and drops all others, so a client
// learns that what it sent on a channel has arrived when the ping it sent
// behind it comes back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/tasks/timed_task.h"
#include "common/channels/peer_tls.h"
#include "common/session/control_rpc.h"
#include "vexa-conn-quorlumvar/rpt_channel.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/session-mux/rpt_srmux.h"
#include "vexa-ssl/mbedtls.h"
#include "vexa-ssl/rpt_mbedtls.h"

namespace bench {

constexpr int k_ping_size = 64;
// The session's own data, sent whole.
constexpr int32_t k_session_channel = -1;
constexpr int32_t k_control_channel = -2;

class session_end : public vexa::rptSafeChannelSink {
public:
  explicit session_end(bool desk) : desk_(desk), name_(desk ? "SD " : "SC ") {}

  // The relay connection; false with a reason when it failed.
  bool connect(int port, const std::string& relay_key, std::string& error) {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    selector_ = std::make_unique<vexa::AutoTransport>(
        std::map<std::string, std::string>{{"connect", target}, {"force", "direct"}, {"noreadopt", "1"}},
        last_success_, vexa::qexecutor{}, name_);
    const std::string options = vexa::rptMux_connect_options_text({{"key_cs", relay_key}}, "");
    mux_ = vexa::object<vexa::rptSRMux>(new vexa::rptSRMux(name_));
    const vexa::object<quiet_rpc> rpc_sink(new quiet_rpc());
    try {
      if (!mux_->start_and_wait(5, vexa::scheduler_pool(), *selector_,
                                vexa::object<vexa::rpcWrapperSink>(rpc_sink.get()), false, target, target, "",
                                options)) {
        error = "no relay connection";
        return false;
      }
      rpc_ = quor::get_control_rpc(mux_);
      mux_->get_c2c_ssl_keys(desk_ ? &key_ : nullptr, &certificate_);
    } catch (const vexa::exception& e) {
      error = e.description();
      return false;
    }
    return true;
  }

  // The desk's code request and the client's resolution: what pairs the
  // two sides at the relay.
  std::string request_code() { return rpc_->request_code().code; }
  void resolve(const std::string& code) { rpc_->resolve_session(code, "", ""); }

  // Starts the reliable channel, whose worker then asks for the carrier.
  void start() {
    channel_ = vexa::object<vexa::rptSafeChannel>(
        new vexa::rptSafeChannel(!desk_, k_control_channel, vexa::object<vexa::rptSafeChannelSink>(this)));
    channel_->secret_set({});
    channel_->start(vexa::object<vexa::rptChannelFactory>(new carrier_factory(*this)), k_session_channel,
                    netbuf::from_string("version bench"));
  }

  // Until the two sides have shaken hands; false on a time-out or a drop.
  bool wait_connected(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return connected_ || dropped_; }) && !dropped_;
  }

  void send(int32_t channel, const netbuf& payload) { channel_->send(channel, payload); }

  // Until count pings in all have come back on the channel; false on a
  // time-out or when the carrier dropped.
  bool wait_echoes(int32_t channel, uint64_t count, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return echoes_[channel] >= count || dropped_; }) && !dropped_;
  }
  uint64_t echoes(int32_t channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    return echoes_[channel];
  }

  bool dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

  // Ends the channel and the relay connection.
  void stop() {
    if (channel_) channel_->stop(0, true);
    channel_ = vexa::object<vexa::rptSafeChannel>();
    if (mux_) mux_->disconnect();
  }

  // The reliable channel's events.
  std::string name() override { return name_; }
  void received(const netbuf&) override {}
  void received_channel(int32_t channel, const netbuf& payload) override {
    if (payload.size() != k_ping_size) return;
    if (desk_) {
      if (channel_) channel_->send(channel, payload);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++echoes_[channel];
    }
    // Outside the lock: a waiter woken inside it would only wait again for
    // the lock.
    changed_.notify_all();
  }
  void channel_status(const std::string& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status == "session_connect") connected_ = true;
    if (status == "broken" || status == "invalid_reconnect") dropped_ = true;
    changed_.notify_all();
  }
  void queue_empty() override {}
  void channel_reinit() override {}

private:
  class quiet_rpc : public vexa::rpcWrapperSink {
  public:
    void func(const netbuf&, const vexa::object<reply>&) override {}
    void broken() override {}
    void ping() override {}
  };

  // The carrier the session builds; one per run, since a carrier that
  // dropped is what a row reports.
  class carrier_factory : public vexa::rptChannelFactory {
  public:
    explicit carrier_factory(session_end& owner) : owner_(owner) {}
    vexa::object<vexa::rptChannel> get_channel(const vexa::object<vexa::rptChannelSink>& sink) override {
      if (used_) throw vexa::exception("one carrier per benchmark run");
      used_ = true;
      return owner_.carrier(sink);
    }

  private:
    session_end& owner_;
    bool used_ = false;
  };

  vexa::object<vexa::rptChannel> carrier(const vexa::object<vexa::rptChannelSink>& sink) {
    const vexa::object<vexa::rptChannel> channel(new vexa::rptChannel(sink));
    const vexa::object<vexa::rptMBEDTLS> tls(
        new vexa::rptMBEDTLS(vexa::object<rptTransportSink>(channel.get()), quor_lumvar::peer_tls_context(certificate_, key_, desk_), desk_));
    tls->start(mux_->get_session_transport(vexa::object<rptTransportSink>(tls.get())));
    channel->start(vexa::object<rptTransport>(tls.get()));
    return channel;
  }

  const bool desk_;
  const std::string name_;
  std::string last_success_;
  std::unique_ptr<vexa::AutoTransport> selector_;
  vexa::object<vexa::rptSRMux> mux_;
  vexa::object<quor::control_rpc> rpc_;
  std::string certificate_;
  std::string key_;
  vexa::object<vexa::rptSafeChannel> channel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int32_t, uint64_t> echoes_;
  bool connected_ = false;
  bool dropped_ = false;
};

}  // namespace bench
