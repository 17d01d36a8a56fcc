#include "appweblogin/localport.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/markup.h"
#include "base/text/url.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/tcp/tcp_settings.h"

namespace appweblogin {

namespace {

const flag::item flag_cors("2022-02-04 LIB-1235 appweblogin support TCP probes and CORS for localport method", false);

const char* const login_path = "/__appweblogin__";

const vexa::errlog& localport_log() {
  static const vexa::errlog log("appweblogin localport");
  return log;
}

// The first outcome of the shared future stays: connections race each
// other and the accept handler's end, and the losers are dropped.
bool settle_value(vexa::fut<std::string>& result, const std::string& value) {
  if (result.status() != vexa::fut_pending) return false;
  try {
    result.set(value);
    return true;
  } catch (const vexa::exception&) {
    return false;
  }
}

void settle_failure(vexa::fut<std::string>& result, const vexa::exception& error) {
  if (result.status() != vexa::fut_pending) return;
  try {
    result.set_exception(error);
  } catch (const vexa::exception&) {
  }
}

// The request target as the log shows it: every "response" parameter's
// value, which carries the login's result, replaced by "***".
std::string masked_target(const std::string& target) {
  // Split as the URL parser does: the fragment first, then the query.
  const size_t hash = target.find('#');
  const std::string before_fragment = target.substr(0, hash);
  const size_t question = before_fragment.find('?');
  if (question == std::string::npos) return target;
  std::string out = before_fragment.substr(0, question + 1);
  const std::string query = before_fragment.substr(question + 1);
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos && xstd::urldecode(pair.substr(0, equals)) == "response")
      out += pair.substr(0, equals) + "=***";
    else
      out += pair;
    if (end == query.size()) break;
    out += '&';
    start = end + 1;
  }
  if (hash != std::string::npos) out += target.substr(hash);
  return out;
}

std::string parameter(const vexa::url& target, const std::string& name) {
  const auto found = target.params.find(name);
  return found == target.params.end() ? std::string() : found->second;
}

// The accept handler of one listener: every connection becomes a client
// that serves one request.
class awllp_accept final : public vexa::i_netmt_accept_connection {
public:
  class client;

  awllp_accept(const i_localport* config, vexa::fut<std::string> shared)
      : localport(config), result(std::move(shared)) {
    vexa::g_netmt_accept_connection_counter.fetch_add(1);
  }
  // Nobody can answer the login any more.
  ~awllp_accept() override {
    settle_failure(result, vexa::exception("listener closed"));
    vexa::g_netmt_accept_connection_counter.fetch_sub(1);
  }

  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                vexa::refc_obj<vexa::i_netmt_sink>& sink) override;

  void log(const std::string& line) const {
    if (localport->log_enabled) localport_log().log(line);
  }

  const i_localport* const localport;
  vexa::fut<std::string> result;
};

// One accepted connection. Its calls, and its time-out task, run on the
// connection's executor one at a time.
class awllp_accept::client final : public vexa::i_netmt_sink {
public:
  client(vexa::refc_obj<awllp_accept> owner, vexa::refc_obj<vexa::i_netmt_transport> connection)
      : accept_(std::move(owner)), transport_(std::move(connection)) {
    vexa::g_netmt_sink_counter.fetch_add(1);
  }
  ~client() override { vexa::g_netmt_sink_counter.fetch_sub(1); }

  void received(netbuf& data, vexa::netmt_packet_handled&) override {
    if (done_) return;
    try {
      netbuf body;
      if (!parser_.push(data, body)) return;
      done_ = true;
      answer();
    } catch (const vexa::exception& e) {
      fail(e);
    } catch (...) {
      fail(vexa::exception::function("received"));
    }
  }

  void broken(const vexa::exception& reason) override {
    accept_->log(vexa::fmt("broken: %1%").add(reason.description()).str());
    vexa::cancel_task(std::exchange(timeout_task_, -1));
    if (!flag_cors.enabled()) settle_failure(accept_->result, reason);
    transport_.reset();
  }

  void queue_empty() override {}

private:
  void answer() {
    const bool cors = flag_cors.enabled();
    const std::string& method = parser_.method;
    const vexa::url target(parser_.uri);
    accept_->log(vexa::fmt("response received: %1% %2%").add(method).add(masked_target(parser_.uri)).str());
    const bool webpage = parameter(target, "mode") == "webpage";

    quorjson::element reply;
    reply.make_object();
    bool options_reply = false;
    if (target.path != login_path) {
      if (cors && method == "OPTIONS")
        options_reply = true;
      else
        reply.get("error").make_string() = "invalid URL path: " + target.path;
    } else if (!cors || method == "GET") {
      if (settle_value(accept_->result, parameter(target, "response"))) accept_->log("response signalled");
    } else if (method == "OPTIONS") {
      options_reply = true;
    } else {
      reply.get("error").make_string() = "invalid request method: " + method;
    }
    if (const quorjson::element* error = reply.c_get("error")) {
      const std::string text = error->to_stdstring();
      accept_->log(vexa::fmt("error response: %1%").add(text).str());
      if (!cors) settle_failure(accept_->result, vexa::exception(text));
    }

    netbuf bytes = netbuf::from_string(options_reply ? options_text(cors, webpage) : reply_text(cors, webpage, reply));
    // The time-out counts from before the peer can see the reply, so that
    // whoever reads it and then waits finds the time-out running.
    schedule_timeout();
    transport_->send(bytes);
  }

  std::string options_text(bool cors, bool webpage) const {
    accept_->log("sending options reply 204");
    return "HTTP/1.1 204 No Content\n" + cors_lines(cors) + "Content-Type: " + content_type(webpage) + "\n\n";
  }

  std::string reply_text(bool cors, bool webpage, const quorjson::element& reply) const {
    accept_->log("sending reply 200");
    std::string body;
    if (webpage) {
      body = "<!DOCTYPE html>\n<html><body>";
      if (!reply.c_object()->empty())
        body += "<p>" + escape_html(reply.to_javascript()) + "</p>";
      else
        body += "<script>window.close();</script>";
      body += "</body></html>";
    } else {
      body = "QuorAppWebLoginFinish(" + reply.to_javascript() + ");";
    }
    return "HTTP/1.1 200 OK\n" + cors_lines(cors) + "Content-Length: " + std::to_string(body.size()) +
           "\nContent-Type: " + content_type(webpage) + "\n\n" + body;
  }

  static std::string cors_lines(bool cors) {
    return cors ? "Access-Control-Allow-Origin: *\nAccess-Control-Allow-Methods: GET\n" : "";
  }

  static const char* content_type(bool webpage) { return webpage ? "text/html" : "application/javascript"; }

  // A browser that keeps the connection open is let go after the time-out.
  void schedule_timeout() {
    vexa::refc_obj<client> self(this);
    vexa::schedule_task_executor(&timeout_task_, vexa::relative_time() + accept_->localport->reply_timeout_ms,
                                 vexa::stt_absolute, transport_->executor(),
                                 vexa::runnable_of([self] { self->timed_out(); }));
  }

  void timed_out() {
    timeout_task_ = -1;
    if (!transport_) return;
    accept_->log("timeout, disconnecting");
    transport_->disconnect();
  }

  void fail(const vexa::exception& error) {
    accept_->log(vexa::fmt("error: %1%").add(error.description()).str());
    done_ = true;
    if (!flag_cors.enabled()) settle_failure(accept_->result, error);
    if (transport_) transport_->disconnect();
  }

  vexa::refc_obj<awllp_accept> accept_;
  vexa::refc_obj<vexa::i_netmt_transport> transport_;
  xstd::http parser_;
  bool done_ = false;
  int64_t timeout_task_ = -1;
};

void awllp_accept::accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                            vexa::refc_obj<vexa::i_netmt_sink>& sink) {
  std::string peer;
  try {
    vexa::get_tcp_socket_interface(transport)->get_remote_address(&peer);
  } catch (...) {
    peer.clear();
  }
  log(vexa::fmt("new client: %1%").add(peer).str());
  sink = vexa::refc_obj<vexa::i_netmt_sink>(new client(vexa::refc_obj<awllp_accept>(this), transport));
}

// The caller's handle: it keeps the listening socket open.
class awllp_handler final : public i_localport::i_listener {
public:
  explicit awllp_handler(vexa::fut<std::string> shared) : result_(std::move(shared)) {}

  int port() override {
    std::vector<vexa::tcp_port_type> ports;
    if (listener) listener->get_port_type(ports);
    if (ports.empty()) throw vexa::exception("no ports");
    return ports.front().port;
  }

  vexa::fut<std::string> result() override { return result_; }

  vexa::refc_obj<vexa::i_tcp_listener> listener;

private:
  vexa::fut<std::string> result_;
};

}  // namespace

vexa::refc_obj<i_localport::i_listener> i_localport::create_listener_random_port() const {
  const vexa::fut<std::string> result;
  const vexa::refc_obj<awllp_accept> accept(new awllp_accept(this, result));
  vexa::refc_obj<awllp_handler> handler(new awllp_handler(result));
  handler->listener = create_listener(accept, 0, "127.0.0.1");
  return handler;
}

const i_localport web_login_localport{&vexa::i_tcp_listener::create, 20000, true};

}  // namespace appweblogin
