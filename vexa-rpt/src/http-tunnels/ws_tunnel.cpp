#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/core/crypto_random.h"
#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/core/xstd.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/net/ip_address.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "http_connection.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"
#include "vexa-rpt/http-tunnels/ws_frame.h"
#include "vexa-rpt/tls/netmt_ssl.h"

// The WebSocket tunnel: an upgrade request through the HTTP handshake, then
// the byte stream as binary messages in both directions.

namespace vexa_httpt_netmt_tun_cpp {

namespace {

using vexa::websocket_frame_header_13;

// The largest frame payload either side handles, the largest message the
// tunnel joins from fragments, and the piece size of large sends.
constexpr int32_t k_max_frame = 0x100000;

constexpr int32_t k_continuation = 0;
constexpr int32_t k_text = 1;
constexpr int32_t k_binary = 2;
constexpr int32_t k_close = 8;
constexpr int32_t k_ping = 9;
constexpr int32_t k_pong = 10;

const char* const k_accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The Sec-WebSocket-Accept value a server must answer to key.
std::string expected_accept(const std::string& key) {
  xstd::sha1 digest;
  const std::string keyed = key + k_accept_guid;
  digest.update(keyed.data(), keyed.size());
  const std::string sum = digest.finish();
  return xstd::encode_base64(sum.data(), sum.size(), xstd::base64_encoding).to_string();
}

// A fragmented message being collected.
struct pending_message {
  int32_t opcode = 0;
  netbuf data;
};

// The open tunnel: the caller's transport, and the sink of the transport
// that carried the handshake. Sink calls come on that transport's
// executor; send, disconnect and ioctl go straight below from any thread.
class c_wstun final : public i_netmt_transport, public i_netmt_sink {
public:
  // Hands the tunnel to the caller once the upgrade is accepted.
  class start_session final : public vexa::i_netmt_accept_connection {
  public:
    explicit start_session(refc_obj<i_netmt_connect_sink> caller) : caller_(std::move(caller)) {
      vexa::g_netmt_accept_connection_counter.fetch_add(1);
    }
    ~start_session() override { vexa::g_netmt_accept_connection_counter.fetch_sub(1); }
    start_session(const start_session&) = delete;
    start_session& operator=(const start_session&) = delete;

    void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
      const refc_obj<c_wstun> tunnel(new c_wstun(transport));
      sink = tunnel;
      caller_->accepted(tunnel, tunnel->sink_);
    }

  private:
    const refc_obj<i_netmt_connect_sink> caller_;
  };

  ~c_wstun() override {
    vexa::g_netmt_sink_counter.fetch_sub(1);
    vexa::g_netmt_transport_counter.fetch_sub(1);
  }
  c_wstun(const c_wstun&) = delete;
  c_wstun& operator=(const c_wstun&) = delete;

  void send(netbuf& data, netmt_packet_handled& handled) override {
    if (data.size() <= k_max_frame) {
      put_header_in_front(data);
      below_->send(data, handled);
      return;
    }
    // Whole binary messages of at most one frame each, in one write.
    netbuf frames;
    while (!data.empty()) {
      const int32_t length = std::min(data.size(), k_max_frame);
      netbuf piece(data, 0, length);
      data.erase_front(length);
      put_header_in_front(piece);
      frames.append_move(piece);
    }
    below_->send(frames, handled);
  }
  void disconnect() override { below_->disconnect(); }
  vexa::executor executor() override { return below_->executor(); }
  void ioctl(const std::string& name, std::string& value) override { below_->ioctl(name, value); }

  void received(netbuf& data, netmt_packet_handled& handled) override {
    if (!sink_) return;
    input_.append_move(data);
    netbuf payload;
    try {
      while (sink_) {
        websocket_frame_header_13 header;
        if (!vexa::parse_websocket_frame(header, payload, input_, k_max_frame)) break;
        act_on(header, payload, handled);
        payload.clear();
      }
    } catch (const exception& e) {
      payload.clear();
      fail(e);
    } catch (...) {
      payload.clear();
      fail(exception::function("received"));
    }
  }

  void broken(const exception& reason) override {
    const refc_obj<i_netmt_sink> sink = std::move(sink_);
    if (sink) sink->broken(reason);
  }

  void queue_empty() override {
    if (sink_) sink_->queue_empty();
  }

private:
  explicit c_wstun(const refc_obj<i_netmt_transport>& below) : below_(below) {
    vexa::g_netmt_sink_counter.fetch_add(1);
    vexa::g_netmt_transport_counter.fetch_add(1);
  }

  static void put_header_in_front(netbuf& data) {
    websocket_frame_header_13 header;
    header.opcode = k_binary;
    header.length = static_cast<uint64_t>(data.size());
    char* at = data.allocate_front(header.size_in_bytes());
    header.dump(at);
  }

  void act_on(const websocket_frame_header_13& header, netbuf& payload, const netmt_packet_handled& handled) {
    if (header.rsv1 || header.rsv2 || header.rsv3) throw exception::function("received");
    switch (header.opcode) {
      case k_continuation:
        continue_message(header, payload, handled);
        break;
      case k_text:
      case k_binary:
        if (pending_) throw exception::function("received");
        if (!header.fin) {
          pending_ = std::make_unique<pending_message>();
          pending_->opcode = header.opcode;
          pending_->data.append_move(payload);
        } else if (header.opcode == k_text) {
          throw exception::function("received");
        } else {
          deliver(payload, handled);
        }
        break;
      case k_close:
        throw exception::function("received");
      case k_ping:
        answer_ping(header, payload, handled);
        break;
      default:
        break;
    }
  }

  void continue_message(const websocket_frame_header_13& header, netbuf& payload,
                        const netmt_packet_handled& handled) {
    if (!pending_) throw exception::function("received");
    pending_->data.append_move(payload);
    if (pending_->data.size() > k_max_frame) throw exception::function("received");
    if (!header.fin) return;
    const std::unique_ptr<pending_message> message = std::move(pending_);
    if (message->opcode != k_binary) throw exception::function("received");
    deliver(message->data, handled);
  }

  // Pongs go out unmasked, like every frame of this side.
  void answer_ping(const websocket_frame_header_13& header, netbuf& payload, const netmt_packet_handled& handled) {
    websocket_frame_header_13 pong = header;
    pong.opcode = k_pong;
    pong.mask_mode = websocket_frame_header_13::not_masked;
    if (pong.length != static_cast<uint64_t>(payload.size())) throw exception::function("send");
    char* at = payload.allocate_front(pong.size_in_bytes());
    pong.dump(at);
    netmt_packet_handled copy(handled);
    below_->send(payload, copy);
  }

  void deliver(netbuf& data, const netmt_packet_handled& handled) {
    netmt_packet_handled copy(handled);
    sink_->received(data, copy);
  }

  void fail(const exception& reason) {
    if (flag_2020_12_23_LIB_1152_http_tunnel_close_transports.enabled()) {
      try {
        below_->disconnect();
      } catch (...) {
      }
    }
    broken(reason);
  }

  const refc_obj<i_netmt_transport> below_;
  refc_obj<i_netmt_sink> sink_;
  netbuf input_;
  std::unique_ptr<pending_message> pending_;
};

// The server must have switched to WebSocket and proven that it read this
// request's key.
void wstun_finish_connect(finished_handshake<c_http_connection_context>& done) {
  const xstd::http& answer = done.engine.response();
  std::string accept = answer.get_field("Sec-Websocket-Accept");
  vexa::trim(&accept);
  if (xstd::lc(answer.get_field("Upgrade")) != "websocket" ||
      xstd::lc(answer.get_field("Connection")).find("upgrade") == std::string::npos ||
      accept != expected_accept(done.context.request.get_field("Sec-WebSocket-Key")))
    throw exception::function("wstun_finish_connect");

  const refc_obj<i_netmt_connect_sink> caller = std::move(done.caller);
  const std::string prefix = caller->name();
  const vexa::errlog log("WebSockets", true, &prefix);
  log.log_fmt("connection established");
  try {
    const refc_obj<c_wstun::start_session> session(new c_wstun::start_session(caller));
    session->accepted(done.transport, done.forward_sink);
  } catch (...) {
  }
}

// Where the tunnel goes: the server's address with the scheme's default
// port left out.
vexa::url tunnel_url(const std::string& target, bool tls) {
  vexa::url where;
  where.protocol = tls ? "https" : "http";
  const vexa::hostport server = vexa::hostport::parse(target, 0);
  where.host = server.host;
  const int32_t default_port = tls ? 443 : 80;
  where.port = server.port == default_port ? 0 : static_cast<uint32_t>(server.port);
  return where;
}

xstd::http upgrade_request(const vexa::url& where) {
  std::string key_bytes;
  xstd::crypto_random_bytes(key_bytes, 16, true);
  xstd::http request = xstd::get_http_request("GET", "/webaccess/wstun", 1, 1);
  request.set_field("User-Agent", "Quor");
  request.set_field("Host", where.get_http_host());
  request.set_field("Upgrade", "websocket");
  request.set_field("Connection", "Upgrade");
  request.set_field("Sec-WebSocket-Key",
                    xstd::encode_base64(key_bytes.data(), key_bytes.size(), xstd::base64_encoding).to_string());
  request.set_field("Origin", where.as_string(vexa::urlencode_unreserved));
  request.set_field("Sec-WebSocket-Version", "13");
  return request;
}

// The upgrade handshake's context without its connector.
c_http_connection_context upgrade_context(const vexa::qexecutor& ex, int64_t timeout_ms, const vexa::url& where,
                                          const vexa::httpt_password_ref& password) {
  c_http_connection_context context;
  context.executor = ex.exec;
  context.timeout = timeout_ms;
  context.host = where.host;
  context.port = static_cast<int32_t>(where.resolve_port());
  context.request = upgrade_request(where);
  context.password = password;
  return context;
}

// Runs the upgrade over the byte stream that the context opens.
void start_upgrade(c_http_connection_context context, const refc_obj<i_netmt_connect_sink>& caller) {
  auto owned = std::make_unique<c_http_connection_context>(std::move(context));
  auto engine = engine_for(*owned, nullptr);
  start_handshake<c_http_connection_context, wstun_finish_connect>(std::move(owned), std::move(engine), caller);
}

// With TLS parameters, verifying TLS runs inside the tunnel, end to end
// with the server.
refc_obj<i_netmt_connect_sink> tls_inside(const vexa::qexecutor& ex, int64_t timeout_ms,
                                          const refc_obj<i_netmt_connect_sink>& sink, const vexa::conn_ssl_params* ssl,
                                          vexa::syscert_ctx& certificates, const std::string& host) {
  if (!ssl) return sink;
  return vexa::netmt_strict_ssl_timeout_wrapped(ex.exec, timeout_ms, sink, *ssl, certificates, host);
}

}  // namespace

}  // namespace vexa_httpt_netmt_tun_cpp

namespace vexa {

using namespace vexa_httpt_netmt_tun_cpp;

void wstun_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                 const std::string& target, const conn_ssl_params* ssl, syscert_ctx& certificates,
                 const httpt_password_ref& password, const connection_settings_ref& settings) {
  const url where = tunnel_url(target, false);
  c_http_connection_context context = upgrade_context(ex, timeout_ms, where, password);
  context.settings = settings;
  start_upgrade(std::move(context), tls_inside(ex, timeout_ms, sink, ssl, certificates, where.host));
}

void wsstun_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                  const std::string& target, const conn_ssl_params& ssl, bool strict, syscert_ctx& certificates,
                  const httpt_password_ref& password, const connection_settings_ref& settings) {
  const url where = tunnel_url(target, true);
  c_http_connection_context context = upgrade_context(ex, timeout_ms, where, password);
  c_http_connection_context hop = context;
  hop.settings = settings;
  context.connector = make_ssl_connector(hop, ssl, strict, certificates);
  start_upgrade(std::move(context), sink);
}

void wstun_proxy_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                       const std::string& target, const std::string& proxy, const conn_ssl_params* ssl,
                       syscert_ctx& certificates, const httpt_password_ref& password,
                       const connection_settings_ref& settings) {
  const url where = tunnel_url(target, false);
  c_http_connection_context context = upgrade_context(ex, timeout_ms, where, password);
  context.connector = make_http_proxy_connector(proxy_connect_context(
      context.executor, timeout_ms, settings, proxy, hostport::make(where.host, context.port), password));
  start_upgrade(std::move(context), tls_inside(ex, timeout_ms, sink, ssl, certificates, where.host));
}

void wsstun_proxy_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                        const std::string& target, const std::string& proxy, const conn_ssl_params& ssl,
                        bool strict, syscert_ctx& certificates, const httpt_password_ref& password,
                        const connection_settings_ref& settings) {
  const url where = tunnel_url(target, true);
  c_http_connection_context context = upgrade_context(ex, timeout_ms, where, password);
  context.connector = make_https_proxy_connector(c_https_connection_context(
      proxy_connect_context(context.executor, timeout_ms, settings, proxy, hostport::make(where.host, context.port),
                            password),
      ssl, strict, where.host, certificates));
  start_upgrade(std::move(context), sink);
}

}  // namespace vexa
