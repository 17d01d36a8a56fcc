#include "getpost_tunnel.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/core/crypto_random.h"
#include "base/core/exception.h"
#include "base/core/random.h"
#include "base/core/refc.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/net/ip_address.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/encoding.h"
#include "base/text/url.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"
#include "vexa-rpt/http-tunnels/tunnel_target.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tls/netmt_ssl.h"

namespace vexa_httpt_netmt_tun_cpp {

namespace {

// When on, the load-balancer number rides in the URL's query instead of a
// cookie.
flag::item flag_2019_06_03_LIB_1027_replace_WZNQF_with_WZNQ("2019-06-03 LIB-1027 replace WZNQF with WZNQ", false);

constexpr vexa::urlencode_mode k_url_mode = vexa::urlencode_unreserved;

}  // namespace

std::string new_tunnel_id() {
  char bytes[16];
  xstd::crypto_random_bytes(bytes, sizeof bytes, true);
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, bytes, sizeof high);
  std::memcpy(&low, bytes + sizeof high, sizeof low);
  return std::to_string(high) + std::to_string(low);
}

void build_request_target(c_http_getpost_context& context) {
  if (!context.through_proxy) {
    context.host = context.target_host;
    context.port = context.target_port == 0 ? 80 : context.target_port;
  }
  vexa::url where;
  where.protocol = "http";
  where.host = context.target_host;
  where.port = static_cast<uint32_t>(context.target_port);
  where.path = "/webaccess/" + xstd::hexcode("id=" + context.tunnel_id);
  const bool lb_set = context.lb != vexa::no_lb_server;
  const bool lb_in_query = flag_2019_06_03_LIB_1027_replace_WZNQF_with_WZNQ.enabled();
  if (lb_set && lb_in_query) where.params["WZNQ"] = std::to_string(context.lb);
  context.request.uri = context.through_proxy ? where.as_string(k_url_mode) : where.get_http_path(k_url_mode);
  context.request.set_field("Host", where.get_http_host());
  if (lb_set && !lb_in_query)
    context.request.set_field("Cookie", "WZNQF=" + std::to_string(context.lb));
  else
    context.request.erase_field("Cookie");
}

namespace {

// A first GET answered with a shorter body fixes the length of every POST.
constexpr int64_t k_fixed_post_below = 10241;
// Otherwise every POST draws its length from [base, base + spread).
constexpr int64_t k_random_post_base = 500000;
constexpr uint32_t k_random_post_spread = 500000;

int64_t random_pause_ms() { return 50 + static_cast<int64_t>(vexa::rand() % 50); }

void disconnect_quietly(const refc_obj<i_netmt_transport>& transport) {
  if (!transport) return;
  try {
    transport->disconnect();
  } catch (...) {
  }
}

enum event_code : int32_t {
  get_connected = 10,
  get_body_done = 13,
  get_body_more = 14,
  get_pause_over = 15,
  post_connected = 20,
  post_written = 21,
  post_ended = 23,
  post_pause_over = 24,
  user_send = 30,
  tunnel_fails = -1,
};

class c_http_getpost_session;
void httpt_finish_connect(finished_handshake<c_http_getpost_context>& done);

// One change of a tunnel's state, run on the tunnel's executor. Whatever
// the record still holds when it goes is released with it.
struct getpost_event {
  refc_obj<c_http_getpost_session> tunnel;
  int32_t code = 0;
  netbuf data;
  netmt_packet_handled handled;
  refc_obj<i_netmt_transport> transport;
  std::unique_ptr<exception> reason;

  void run();
};

// The tunnel. Its state changes only in event handlers, which its executor
// runs one at a time in the order posted: no locks. send and disconnect
// only post events, so any thread may call them.
class c_http_getpost_session final : public i_netmt_transport {
public:
  class start_session;
  class receiver;
  class sender;
  struct task {
    class get_accept;
    class post_accept;
  };

  ~c_http_getpost_session() override { vexa::g_netmt_transport_counter.fetch_sub(1); }
  c_http_getpost_session(const c_http_getpost_session&) = delete;
  c_http_getpost_session& operator=(const c_http_getpost_session&) = delete;

  void send(netbuf& data, netmt_packet_handled& handled) override {
    auto event = new_event(user_send);
    event->data.swap(data);
    event->handled.swap(handled);
    post(std::move(event));
  }
  void disconnect() override { post(new_event(tunnel_fails, exception("disconnect"))); }
  vexa::executor executor() override { return get_context_->executor; }
  void ioctl(const std::string&, std::string&) override { throw exception::function("ioctl"); }

  std::unique_ptr<getpost_event> new_event(int32_t code) {
    auto event = std::make_unique<getpost_event>();
    event->tunnel = refc_obj<c_http_getpost_session>(this);
    event->code = code;
    return event;
  }
  std::unique_ptr<getpost_event> new_event(int32_t code, const exception& reason) {
    auto event = new_event(code);
    event->reason = std::make_unique<exception>(reason);
    return event;
  }
  std::unique_ptr<getpost_event> new_event(int32_t code, const refc_obj<i_netmt_transport>& transport) {
    auto event = new_event(code);
    event->transport = transport;
    return event;
  }

  void post(std::unique_ptr<getpost_event> event) {
    executor().execute(vexa::runnable_f<getpost_event>(event.release()));
  }
  void post_after_pause(std::unique_ptr<getpost_event> event) {
    vexa::schedule_task_executor(vexa::relative_time() + random_pause_ms(), vexa::stt_absolute, executor(),
                                 vexa::runnable_f<getpost_event>(event.release()));
  }

  void handle(getpost_event& event) {
    if (closed_) {
      disconnect_quietly(event.transport);
      return;
    }
    try {
      act_on(event);
    } catch (const exception& e) {
      fail(e);
    } catch (...) {
      fail(exception::function("run"));
    }
  }

private:
  c_http_getpost_session(refc_obj<i_netmt_connect_sink> caller, std::unique_ptr<httpt_auth_engine> saved_engine,
                         std::unique_ptr<c_http_getpost_context> get_context,
                         std::unique_ptr<c_http_getpost_context> post_context, int64_t first_body_length)
      : caller_(std::move(caller)),
        saved_engine_(std::move(saved_engine)),
        get_context_(std::move(get_context)),
        post_context_(std::move(post_context)),
        queue_(vexa::i_netmt_queue::create()),
        post_size_(first_body_length < k_fixed_post_below ? first_body_length : 0) {
    vexa::g_netmt_transport_counter.fetch_add(1);
  }

  void act_on(getpost_event& event) {
    switch (event.code) {
      case get_connected:
        on_get_connected(event);
        break;
      case get_body_done:
        deliver(event);
        disconnect_quietly(std::exchange(get_transport_, {}));
        post_after_pause(new_event(get_pause_over));
        break;
      case get_body_more:
        deliver(event);
        break;
      case get_pause_over:
        open_next_get();
        break;
      case post_connected:
        std::swap(post_transport_, event.transport);
        on_post_ready();
        break;
      case post_written:
        on_post_ready();
        break;
      case post_ended:
        on_post_ended(*event.reason);
        break;
      case post_pause_over:
        open_next_post();
        break;
      case user_send:
        queue_->push(event.data, event.handled, true);
        pump();
        break;
      case tunnel_fails:
        fail(*event.reason);
        break;
      default:
        break;
    }
  }

  // The previous GET transport, if any, goes with the event. The first GET
  // opens the tunnel for the caller and starts the upstream side.
  void on_get_connected(getpost_event& event) {
    std::swap(get_transport_, event.transport);
    if (!caller_) return;
    const refc_obj<i_netmt_connect_sink> caller = std::move(caller_);
    try {
      caller->accepted(refc_obj<i_netmt_transport>(this), sink_);
    } catch (...) {
    }
    open_next_post();
  }

  void on_post_ready() {
    post_ready_ = true;
    if (sink_ && queue_->bytes() == 0) {
      const refc_obj<i_netmt_sink> sink = sink_;
      try {
        sink->queue_empty();
      } catch (...) {
      }
    }
    pump();
  }

  void on_post_ended(const exception& reason) {
    disconnect_quietly(std::exchange(post_transport_, {}));
    if (post_remaining_ > 0)
      throw exception("HTTP POST sender broke before all data was sent: " + reason.description());
    post_after_pause(new_event(post_pause_over));
  }

  void deliver(getpost_event& event) {
    if (!sink_) return;
    const refc_obj<i_netmt_sink> sink = sink_;
    try {
      sink->received(event.data, event.handled);
    } catch (...) {
    }
  }

  void open_next_get();
  void open_next_post();

  // One block at a time goes to the POST connection, cut where the POST's
  // body ends; the rest goes back to the front of the queue with a copy of
  // its handle, so the handle stays held until the last part is written.
  void pump() {
    if (!post_transport_ || post_remaining_ <= 0 || !post_ready_) return;
    netbuf data;
    netmt_packet_handled handled;
    if (!queue_->pop(data, handled, false)) return;
    if (data.size() > post_remaining_) {
      const int keep = static_cast<int>(post_remaining_);
      netbuf rest(data, keep, data.size() - keep);
      data.erase_back(data.size() - keep);
      netmt_packet_handled rest_handle(handled);
      queue_->push(rest, rest_handle, false);
    }
    post_ready_ = false;
    post_remaining_ -= data.size();
    post_transport_->send(data, handled);
  }

  // Once only: both connections are closed, queued data is dropped with
  // its handles, and whoever waits or listens hears the reason.
  void fail(const exception& reason) {
    if (closed_) return;
    closed_ = true;
    const refc_obj<i_netmt_transport> get = std::move(get_transport_);
    const refc_obj<i_netmt_transport> post = std::move(post_transport_);
    const refc_obj<i_netmt_connect_sink> caller = std::move(caller_);
    const refc_obj<i_netmt_sink> sink = std::move(sink_);
    queue_.reset();
    disconnect_quietly(get);
    disconnect_quietly(post);
    try {
      if (caller) caller->failed(reason);
    } catch (...) {
    }
    try {
      if (sink) sink->broken(reason);
    } catch (...) {
    }
  }

  bool closed_ = false;
  refc_obj<i_netmt_connect_sink> caller_;
  refc_obj<i_netmt_sink> sink_;
  // Every later request's engine is built from this one, so that proxy
  // credentials carry over.
  const std::unique_ptr<httpt_auth_engine> saved_engine_;
  const std::unique_ptr<c_http_getpost_context> get_context_;
  refc_obj<i_netmt_transport> get_transport_;
  const std::unique_ptr<c_http_getpost_context> post_context_;
  refc_obj<i_netmt_transport> post_transport_;
  refc_obj<vexa::i_netmt_queue> queue_;
  int64_t post_remaining_ = 0;
  bool post_ready_ = false;
  // 0: a random length for every POST.
  const int64_t post_size_;
};

void getpost_event::run() { tunnel->handle(*this); }

// The sink of one GET connection: counts the body down and cuts what lies
// behind it.
class c_http_getpost_session::receiver final : public i_netmt_sink {
public:
  receiver(const refc_obj<c_http_getpost_session>& tunnel, int64_t expected) : tunnel_(tunnel), expected_(expected) {
    vexa::g_netmt_sink_counter.fetch_add(1);
  }
  ~receiver() override { vexa::g_netmt_sink_counter.fetch_sub(1); }
  receiver(const receiver&) = delete;
  receiver& operator=(const receiver&) = delete;

  void received(netbuf& data, netmt_packet_handled& handled) override {
    if (!tunnel_) return;
    if (data.size() < expected_) {
      expected_ -= data.size();
      post_with(tunnel_, get_body_more, data, handled);
      return;
    }
    data.erase_back(static_cast<int>(data.size() - expected_));
    expected_ = 0;
    const refc_obj<c_http_getpost_session> tunnel = std::move(tunnel_);
    post_with(tunnel, get_body_done, data, handled);
  }

  void broken(const exception& reason) override {
    if (!tunnel_) return;
    const refc_obj<c_http_getpost_session> tunnel = std::move(tunnel_);
    tunnel->post(tunnel->new_event(tunnel_fails, exception("HTTP GET receiver broken: " + reason.description())));
  }

  void queue_empty() override {}

private:
  static void post_with(const refc_obj<c_http_getpost_session>& tunnel, int32_t code, netbuf& data,
                        netmt_packet_handled& handled) {
    auto event = tunnel->new_event(code);
    event->data.swap(data);
    event->handled.swap(handled);
    tunnel->post(std::move(event));
  }

  refc_obj<c_http_getpost_session> tunnel_;
  int64_t expected_;
};

// The sink of one POST connection. Any answer ends the POST: the server
// answers only after the whole body.
class c_http_getpost_session::sender final : public i_netmt_sink {
public:
  explicit sender(const refc_obj<c_http_getpost_session>& tunnel) : tunnel_(tunnel) {
    vexa::g_netmt_sink_counter.fetch_add(1);
  }
  ~sender() override { vexa::g_netmt_sink_counter.fetch_sub(1); }
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  void received(netbuf& data, netmt_packet_handled& handled) override {
    if (!tunnel_) return;
    data.clear();
    handled.reset();
    broken(exception("response received"));
  }

  void broken(const exception& reason) override {
    if (!tunnel_) return;
    const refc_obj<c_http_getpost_session> tunnel = std::move(tunnel_);
    tunnel->post(tunnel->new_event(post_ended, exception("HTTP POST sender broken: " + reason.description())));
  }

  void queue_empty() override {
    if (tunnel_) tunnel_->post(tunnel_->new_event(post_written));
  }

private:
  refc_obj<c_http_getpost_session> tunnel_;
};

// Holds what the first GET's handshake leaves for the tunnel, and builds it
// once that GET's transport is handed over.
class c_http_getpost_session::start_session final : public vexa::i_netmt_accept_connection {
public:
  start_session(std::unique_ptr<httpt_auth_engine> saved_engine, std::unique_ptr<c_http_getpost_context> get_context,
                std::unique_ptr<c_http_getpost_context> post_context, refc_obj<i_netmt_connect_sink> caller,
                int64_t first_body_length)
      : saved_engine_(std::move(saved_engine)),
        get_context_(std::move(get_context)),
        post_context_(std::move(post_context)),
        caller_(std::move(caller)),
        first_body_length_(first_body_length) {
    vexa::g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~start_session() override { vexa::g_netmt_accept_connection_counter.fetch_sub(1); }
  start_session(const start_session&) = delete;
  start_session& operator=(const start_session&) = delete;

  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    const refc_obj<c_http_getpost_session> tunnel(
        new c_http_getpost_session(std::move(caller_), std::move(saved_engine_), std::move(get_context_),
                                   std::move(post_context_), first_body_length_));
    sink = refc_obj<i_netmt_sink>(new receiver(tunnel, first_body_length_));
    tunnel->post(tunnel->new_event(get_connected, transport));
  }

private:
  std::unique_ptr<httpt_auth_engine> saved_engine_;
  std::unique_ptr<c_http_getpost_context> get_context_;
  std::unique_ptr<c_http_getpost_context> post_context_;
  refc_obj<i_netmt_connect_sink> caller_;
  const int64_t first_body_length_;
};

// Waits for a later GET; its handshake stores the answer's Content-Length
// into the holder that the GET's context shares.
class c_http_getpost_session::task::get_accept final : public i_netmt_connect_sink {
public:
  get_accept(const refc_obj<c_http_getpost_session>& tunnel, std::shared_ptr<int64_t> length)
      : tunnel_(tunnel), length_(std::move(length)) {
    vexa::g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~get_accept() override { vexa::g_netmt_accept_connection_counter.fetch_sub(1); }
  get_accept(const get_accept&) = delete;
  get_accept& operator=(const get_accept&) = delete;

  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    sink = refc_obj<i_netmt_sink>(new receiver(tunnel_, *length_));
    tunnel_->post(tunnel_->new_event(get_connected, transport));
  }
  void failed(const exception& reason) override { tunnel_->post(tunnel_->new_event(tunnel_fails, reason)); }

private:
  const refc_obj<c_http_getpost_session> tunnel_;
  const std::shared_ptr<int64_t> length_;
};

// Waits for the next POST; its handshake ends as soon as the head is out.
class c_http_getpost_session::task::post_accept final : public i_netmt_connect_sink {
public:
  explicit post_accept(const refc_obj<c_http_getpost_session>& tunnel) : tunnel_(tunnel) {
    vexa::g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~post_accept() override { vexa::g_netmt_accept_connection_counter.fetch_sub(1); }
  post_accept(const post_accept&) = delete;
  post_accept& operator=(const post_accept&) = delete;

  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    sink = refc_obj<i_netmt_sink>(new sender(tunnel_));
    tunnel_->post(tunnel_->new_event(post_connected, transport));
  }
  void failed(const exception& reason) override { tunnel_->post(tunnel_->new_event(tunnel_fails, reason)); }

private:
  const refc_obj<c_http_getpost_session> tunnel_;
};

void c_http_getpost_session::open_next_get() {
  auto context = std::make_unique<c_http_getpost_context>(*get_context_);
  context->length_holder = std::make_shared<int64_t>(0);
  const refc_obj<i_netmt_connect_sink> waiting(new task::get_accept(refc_obj<c_http_getpost_session>(this),
                                                                    context->length_holder));
  auto engine = engine_for(*context, saved_engine_.get());
  start_handshake<c_http_getpost_context, httpt_finish_connect>(std::move(context), std::move(engine), waiting);
}

void c_http_getpost_session::open_next_post() {
  post_remaining_ = post_size_ > 0 ? post_size_
                                   : k_random_post_base + static_cast<int64_t>(vexa::rand() % k_random_post_spread);
  auto context = std::make_unique<c_http_getpost_context>(*post_context_);
  context->request.set_field("Content-Length", std::to_string(post_remaining_));
  const refc_obj<i_netmt_connect_sink> waiting(new task::post_accept(refc_obj<c_http_getpost_session>(this)));
  auto engine = engine_for(*context, saved_engine_.get());
  start_handshake<c_http_getpost_context, httpt_finish_connect>(std::move(context), std::move(engine), waiting);
}

// The first answer's "Server" field may send the tunnel's later requests
// elsewhere: GETs to its third word, POSTs to its fourth.
void retarget(c_http_getpost_context& context, bool fourth_field, const xstd::http& answer, const vexa::errlog& log) {
  vexa::target_pair target(context.target_host, context.lb);
  const std::string current = context.target_host;
  vexa::set_target_serverfield_opts options;
  options.current = &current;
  options.fourth_field = fourth_field;
  if (!vexa::set_target(log, target, context.host_pattern, answer, &options)) return;
  context.target_host = target.first;
  context.lb = target.second;
  build_request_target(context);
}

// Every GET and POST of a tunnel ends its handshake here. A GET answer
// without a body carries no tunnel data: the GET fails.
void httpt_finish_connect(finished_handshake<c_http_getpost_context>& done) {
  c_http_getpost_context& context = done.context;
  const xstd::http& answer = done.engine.response();
  if (context.length_holder) {
    *context.length_holder = answer.content_length();
    if (*context.length_holder < 1) throw exception::function("httpt_finish_connect");
  }
  const refc_obj<i_netmt_connect_sink> caller = std::move(done.caller);
  if (!context.first) {
    try {
      caller->accepted(done.transport, done.forward_sink);
    } catch (...) {
    }
    return;
  }

  auto saved_engine = engine_for(context, &done.engine);
  auto get_context = std::make_unique<c_http_getpost_context>(context);
  get_context->password.reset();
  get_context->first = false;
  get_context->length_holder.reset();
  auto post_context = std::make_unique<c_http_getpost_context>(*get_context);
  post_context->request.method = "POST";
  post_context->request.set_field("Content-Type", "application/octet-stream");
  post_context->request.set_field("Cache-Control", "private,max-age=0");

  const std::string prefix = caller->name();
  const vexa::errlog log("netmt tun", true, &prefix);
  retarget(*get_context, false, answer, log);
  retarget(*post_context, true, answer, log);

  const int64_t first_body_length = *context.length_holder;
  try {
    const refc_obj<c_http_getpost_session::start_session> session(new c_http_getpost_session::start_session(
        std::move(saved_engine), std::move(get_context), std::move(post_context), caller, first_body_length));
    session->accepted(done.transport, done.forward_sink);
  } catch (...) {
  }
}

void start_getpost(const vexa::qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                   const std::string& target, const std::string& proxy, const std::string& pattern,
                   const vexa::conn_ssl_params* ssl, vexa::syscert_ctx& certificates,
                   const vexa::httpt_password_ref& password, const vexa::connection_settings_ref& settings) {
  auto context = std::make_unique<c_http_getpost_context>();
  // Every event of the tunnel is posted to this executor; a caller that
  // gives none gets one of the connection pool's queues.
  context->executor = ex.exec.empty() ? vexa::conn_pool_next_queued() : ex.exec;
  context->timeout = timeout_ms;
  context->settings = settings;
  context->password = password;
  context->through_proxy = !proxy.empty();
  const vexa::hostport server = vexa::hostport::parse(target, 80);
  context->target_host = server.host;
  context->target_port = server.port == 80 ? 0 : server.port;
  if (context->through_proxy) {
    const vexa::hostport hop = vexa::hostport::parse(proxy, 8080);
    context->host = hop.host;
    context->port = hop.port;
  }
  context->tunnel_id = new_tunnel_id();
  context->request = xstd::get_http_request("GET", "", 1, 1);
  context->request.set_field("User-Agent", "Quor");
  context->request.set_field("Connection", "keep-alive");
  context->host_pattern = pattern;
  context->first = true;
  context->length_holder = std::make_shared<int64_t>(0);
  build_request_target(*context);

  // With TLS parameters, verifying TLS runs inside the tunnel, end to end
  // with the relay server.
  const refc_obj<i_netmt_connect_sink> caller =
      ssl ? vexa::netmt_strict_ssl_timeout_wrapped(context->executor, timeout_ms, sink, *ssl, certificates,
                                                   context->target_host)
          : sink;
  auto engine = engine_for(*context, nullptr);
  start_handshake<c_http_getpost_context, httpt_finish_connect>(std::move(context), std::move(engine), caller);
}

}  // namespace

}  // namespace vexa_httpt_netmt_tun_cpp

namespace vexa {

void httpt_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                 const std::string& target, const std::string& pattern, const conn_ssl_params* ssl,
                 syscert_ctx& certificates, const httpt_password_ref& password,
                 const connection_settings_ref& settings) {
  vexa_httpt_netmt_tun_cpp::start_getpost(ex, timeout_ms, sink, target, std::string(), pattern, ssl, certificates,
                                          password, settings);
}

void httpt_proxy_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                       const std::string& target, const std::string& proxy, const std::string& pattern,
                       const conn_ssl_params* ssl, syscert_ctx& certificates, const httpt_password_ref& password,
                       const connection_settings_ref& settings) {
  vexa_httpt_netmt_tun_cpp::start_getpost(ex, timeout_ms, sink, target, proxy, pattern, ssl, certificates, password,
                                          settings);
}

}  // namespace vexa
