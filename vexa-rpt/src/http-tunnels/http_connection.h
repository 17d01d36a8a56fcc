#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/log/dbg_id.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/net/ip_address.h"
#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"
#include "vexa-rpt/http-tunnels/httpt_auth_engine.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tls/conn_ssl_params.h"
#include "vexa-rpt/tls/ssl_context.h"

// The HTTP exchange below every HTTP tunnel: one handshake (a CONNECT, a
// WebSocket upgrade, a GET or a POST) runs the proxy authentication engine
// over a fresh transport, opens new connections when the proxy asks for
// them, shows credential prompts, and finally hands the transport to a
// finish step that builds the layer above.

namespace vexa_httpt_netmt_tun_cpp {

using vexa::exception;
using vexa::httpt_auth_engine;
using vexa::i_netmt_connect_sink;
using vexa::i_netmt_sink;
using vexa::i_netmt_transport;
using vexa::netmt_packet_handled;
using vexa::refc_obj;

// When on, a tunnel that fails closes its transports at once instead of
// leaving them to the far side.
extern flag::item flag_2020_12_23_LIB_1152_http_tunnel_close_transports;

// Numbers the handshake connections of all kinds in one sequence.
extern std::atomic<int32_t> g_http_connection_seq;

// Opens the next hop below a handshake: a CONNECT tunnel through a proxy,
// or TLS. Immutable; every fresh connection of a handshake calls it again.
class i_http_connector : public vexa::refc_obj_class {
public:
  ~i_http_connector() override = default;
  virtual void connect(const refc_obj<i_netmt_connect_sink>& sink) = 0;
};

// One handshake's description. Every connection attempt owns its own copy;
// a connector keeps one as its template.
struct c_http_connection_context {
  vexa::executor executor;
  int64_t timeout = 0;
  vexa::connection_settings_ref settings;
  // Where the own TCP connection goes when there is no connector, and the
  // peer the authentication engine names.
  std::string host;
  int32_t port = 0;
  refc_obj<i_http_connector> connector;
  xstd::http request;
  vexa::httpt_password_ref password;
};

struct c_https_connection_context : c_http_connection_context {
  // Verifying TLS (strict) checks the chain against the shared roots and
  // the certificate against verified_host; opportunistic TLS checks
  // nothing and keeps an empty record of roots of its own.
  c_https_connection_context(const c_http_connection_context& base, const vexa::conn_ssl_params& ssl_params,
                             bool verifying, const std::string& verified_host, const vexa::syscert_ctx& roots)
      : c_http_connection_context(base),
        ssl(ssl_params),
        strict(verifying),
        certificate_host(verifying ? verified_host : std::string()),
        certificates(verifying ? roots : vexa::syscert_ctx()) {}

  vexa::conn_ssl_params ssl;
  // Kept apart from the host so that a strict handshake with an empty host
  // fails instead of falling back to unchecked TLS.
  bool strict = false;
  std::string certificate_host;
  vexa::syscert_ctx certificates;
};

// The context of a CONNECT through proxy (default port 8080) to
// target_text, with "Host" set to target_text and "User-Agent" to "Quor".
c_http_connection_context proxy_connect_context(const vexa::executor& ex, int64_t timeout_ms,
                                                const vexa::connection_settings_ref& settings,
                                                const std::string& proxy, const std::string& target_text,
                                                const vexa::httpt_password_ref& password);

// Connectors for the handshakes that go through a proxy: a CONNECT tunnel,
// or TLS on a CONNECT tunnel; each connect runs the proxy's handshake.
refc_obj<i_http_connector> make_http_proxy_connector(const c_http_connection_context& proxy);
refc_obj<i_http_connector> make_https_proxy_connector(const c_https_connection_context& proxy);
// TLS straight on a TCP connection to hop's host and port. The
// certificates are shared only when strict.
refc_obj<i_http_connector> make_ssl_connector(const c_http_connection_context& hop, const vexa::conn_ssl_params& ssl,
                                              bool strict, const vexa::syscert_ctx& certificates);

// Opens the byte stream of a context for sink: through its connector, or
// a TCP connection to its host and port with the connect time-out and the
// socket settings.
void start_connection(const c_http_connection_context& context, const refc_obj<i_netmt_connect_sink>& sink);

// What a finish step is given once the exchange is done. It either hands
// transport on, by calling some connect sink's accepted with transport and
// forward_sink (so that the layer above becomes the forward sink), or
// throws, which fails the handshake.
template <class Context>
struct finished_handshake {
  Context& context;
  httpt_auth_engine& engine;
  // The sink waiting for this handshake; the finish step takes it over.
  refc_obj<i_netmt_connect_sink>& caller;
  const refc_obj<i_netmt_transport>& transport;
  refc_obj<i_netmt_sink>& forward_sink;
};

class c_http_connection_tags {};

// One TCP or next-hop connection of a handshake. Every call comes on the
// transport's executor, which runs one task at a time: no locks.
template <class Context, void (*Finish)(finished_handshake<Context>&)>
class c_http_connection final : public i_netmt_sink, c_http_connection_tags {
public:
  // Waits for one connection of the handshake and builds its
  // c_http_connection. Owns the context and the engine until then.
  class connect_sink final : public i_netmt_connect_sink {
  public:
    connect_sink(std::unique_ptr<Context> context, std::unique_ptr<httpt_auth_engine> engine,
                 refc_obj<i_netmt_connect_sink> caller)
        : context_(std::move(context)),
          engine_(std::move(engine)),
          caller_(std::move(caller)),
          name_(caller_ ? caller_->name() : std::string()) {
      vexa::g_netmt_accept_connection_counter.fetch_add(1);
    }
    ~connect_sink() override { vexa::g_netmt_accept_connection_counter.fetch_sub(1); }
    connect_sink(const connect_sink&) = delete;
    connect_sink& operator=(const connect_sink&) = delete;

    const std::string& name() override { return name_; }
    const Context& context() const { return *context_; }

    void failed(const exception& reason) override {
      const refc_obj<i_netmt_connect_sink> caller = std::move(caller_);
      if (caller) caller->failed(reason);
    }

    void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
      const refc_obj<c_http_connection> connection(
          new c_http_connection(name_, transport, std::move(context_), std::move(engine_), std::move(caller_)));
      sink = connection;
      netbuf nothing;
      netmt_packet_handled no_handle;
      connection->received(nothing, no_handle);
    }

  private:
    std::unique_ptr<Context> context_;
    std::unique_ptr<httpt_auth_engine> engine_;
    refc_obj<i_netmt_connect_sink> caller_;
    const std::string name_;
  };

  ~c_http_connection() override { vexa::g_netmt_sink_counter.fetch_sub(1); }
  c_http_connection(const c_http_connection&) = delete;
  c_http_connection& operator=(const c_http_connection&) = delete;

  const std::string& name() override { return name_; }

  void received(netbuf& data, netmt_packet_handled& handled) override {
    cancel_timer();
    if (forward_sink_) {
      forward_sink_->received(data, handled);
      return;
    }
    if (!caller_) return;
    try {
      if (!engine_) throw exception::function("received");
      if (!waiting_) arm_timer();
      netbuf out;
      const int32_t result = engine_->received(data, handled, out);
      act_on(result, out, data, handled);
    } catch (const exception& e) {
      fail(e);
    } catch (...) {
      fail(exception::function("received"));
    }
  }

  void broken(const exception& reason) override {
    const refc_obj<i_netmt_connect_sink> caller = std::move(caller_);
    const refc_obj<i_netmt_sink> forward = std::move(forward_sink_);
    cancel_timer();
    try {
      if (caller) caller->failed(reason);
    } catch (...) {
    }
    try {
      if (forward) forward->broken(reason);
    } catch (...) {
    }
  }

  void queue_empty() override {
    if (forward_sink_) forward_sink_->queue_empty();
  }

private:
  // What the credential prompt carries from the network thread to the
  // prompt's executor and back.
  struct credentials_request {
    refc_obj<c_http_connection> connection;
    bool retry = false;
    std::string hostport;
    std::string user;
    std::string password;
    std::unique_ptr<exception> error;
  };

  c_http_connection(const std::string& caller_name, const refc_obj<i_netmt_transport>& transport,
                    std::unique_ptr<Context> context, std::unique_ptr<httpt_auth_engine> engine,
                    refc_obj<i_netmt_connect_sink> caller)
      : name_(vexa::fmt_dbg_id(caller_name, "HTTP", g_http_connection_seq.fetch_add(1))),
        transport_(transport),
        context_(std::move(context)),
        engine_(std::move(engine)),
        caller_(std::move(caller)),
        log_("HTTP connection", true, &name_) {
    vexa::g_netmt_sink_counter.fetch_add(1);
  }

  void act_on(int32_t result, netbuf& out, netbuf& data, netmt_packet_handled& handled) {
    switch (result) {
      case httpt_auth_engine::auth_continue:
        send_output(out);
        break;
      case httpt_auth_engine::auth_reset_connection:
        log_.log_fmt("Creating new connection");
        engine_->connection_was_reset();
        reconnect();
        break;
      case httpt_auth_engine::auth_new_engine:
        log_.log_fmt("Creating new connection");
        engine_ = std::make_unique<httpt_auth_engine>(context_->request, context_->host, context_->port,
                                                      engine_.get());
        reconnect();
        break;
      case httpt_auth_engine::auth_done:
        send_output(out);
        log_.log_fmt("HTTP handshake done");
        finish(data, handled);
        break;
      case httpt_auth_engine::auth_need_credentials:
        ask_or_give_up(false);
        break;
      case httpt_auth_engine::auth_error:
        log_.log_fmt("Error");
        throw exception::function("received");
      case httpt_auth_engine::auth_failed:
        ask_or_give_up(true);
        break;
      default:
        break;
    }
  }

  void send_output(netbuf& out) {
    if (out.empty()) return;
    log_.log_fmt_s("Sending [%1%]", httpt_auth_engine::text_for_log(out));
    netmt_packet_handled no_handle;
    transport_->send(out, no_handle);
  }

  void finish(netbuf& data, netmt_packet_handled& handled) {
    finished_handshake<Context> done{*context_, *engine_, caller_, transport_, forward_sink_};
    Finish(done);
    engine_->flush_received(data, handled);
    context_.reset();
    engine_.reset();
    if (data.empty()) {
      cancel_timer();
      return;
    }
    try {
      received(data, handled);
    } catch (...) {
    }
  }

  void ask_or_give_up(bool retry) {
    if (!context_->password) {
      log_.log_fmt("Authentication failed");
      throw exception::function("received");
    }
    log_.log_fmt("Asking for credentials");
    ask_for_credentials(retry);
  }

  // The old transport is closed and its end reaches nobody; the handshake
  // goes on over a new connection with the same context and caller.
  void reconnect() {
    auto* fresh = new connect_sink(std::move(context_), std::move(engine_), std::move(caller_));
    const refc_obj<i_netmt_connect_sink> next(fresh);
    disconnect_quietly();
    cancel_timer();
    start_connection(fresh->context(), next);
  }

  void ask_for_credentials(bool retry) {
    waiting_ = true;
    cancel_timer();
    auto request = std::make_unique<credentials_request>();
    request->connection = refc_obj<c_http_connection>(this);
    request->retry = retry;
    request->hostport = vexa::hostport::make(context_->host, context_->port);
    const refc_obj<httpt_auth_engine::i_httpt_password> prompt = context_->password;
    const vexa::executor prompt_executor = prompt->prompt_executor();
    prompt_executor.execute(vexa::runnable_of([prompt, request = std::move(request)]() mutable {
      try {
        prompt->get_credentials(request->retry, request->hostport, request->user, request->password);
      } catch (const exception& e) {
        request->error = std::make_unique<exception>(e);
      } catch (...) {
        request->error = std::make_unique<exception>(exception::function("run"));
      }
      const vexa::executor back = request->connection->transport_->executor();
      back.execute(vexa::runnable_of([request = std::move(request)]() mutable {
        request->connection->credentials_answered(*request);
      }));
    }));
  }

  void credentials_answered(credentials_request& answer) {
    waiting_ = false;
    if (answer.error) {
      fail(*answer.error);
      return;
    }
    if (!engine_ || !caller_) return;
    try {
      engine_->set_credentials(answer.hostport, answer.user, answer.password);
    } catch (const exception& e) {
      fail(e);
      return;
    }
    netbuf nothing;
    netmt_packet_handled no_handle;
    received(nothing, no_handle);
  }

  // The idle time-out: every call re-arms it, so only a silent peer trips
  // it. A task that was cancelled too late finds another timer armed (or
  // none) and does nothing.
  void arm_timer() {
    const refc_obj<c_http_connection> self(this);
    const int64_t armed = ++timer_generation_;
    schedule_task_executor(&timer_, vexa::relative_time() + context_->timeout, vexa::stt_absolute,
                           transport_->executor(), vexa::runnable_of([self, armed]() {
                             if (self->timer_generation_ != armed || self->timer_ == -1) return;
                             self->timer_ = -1;
                             self->fail(exception("timeout"));
                           }));
  }

  void cancel_timer() {
    ++timer_generation_;
    const int64_t id = std::exchange(timer_, -1);
    if (id == -1) return;
    try {
      vexa::cancel_task(id);
    } catch (...) {
    }
  }

  void disconnect_quietly() {
    try {
      transport_->disconnect();
    } catch (...) {
    }
  }

  void fail(const exception& reason) {
    if (flag_2020_12_23_LIB_1152_http_tunnel_close_transports.enabled()) disconnect_quietly();
    broken(reason);
  }

  const std::string name_;
  const refc_obj<i_netmt_transport> transport_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<httpt_auth_engine> engine_;
  refc_obj<i_netmt_connect_sink> caller_;
  refc_obj<i_netmt_sink> forward_sink_;
  int64_t timer_ = -1;
  int64_t timer_generation_ = 0;
  bool waiting_ = false;
  const vexa::errlog log_;
};

// Starts a handshake of one kind for caller: a connect sink that will build
// its connection, and the context's byte stream below it.
template <class Context, void (*Finish)(finished_handshake<Context>&)>
void start_handshake(std::unique_ptr<Context> context, std::unique_ptr<httpt_auth_engine> engine,
                     const refc_obj<i_netmt_connect_sink>& caller) {
  auto* sink = new typename c_http_connection<Context, Finish>::connect_sink(std::move(context), std::move(engine),
                                                                             caller);
  const refc_obj<i_netmt_connect_sink> held(sink);
  start_connection(sink->context(), held);
}

// A new engine for a context's request and peer; previous is the engine of
// the connection before, whose credentials it carries on.
template <class Context>
std::unique_ptr<httpt_auth_engine> engine_for(const Context& context, const httpt_auth_engine* previous) {
  return std::make_unique<httpt_auth_engine>(context.request, context.host, context.port, previous);
}

}  // namespace vexa_httpt_netmt_tun_cpp
