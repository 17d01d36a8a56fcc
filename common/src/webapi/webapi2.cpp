#include "common/webapi/webapi2.h"

#include <deque>
#include <utility>

#include "base/log/dbg_id.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_call.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/url.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"

namespace vexa::webapi2 {

std::atomic<int32_t> g_webapi2_client_counter{0};
const char* g_agent = nullptr;

namespace {

const flag::item g_send_agent_fix("2018-07-01 LIB-920 webapi2 client send agent", true);

constexpr const char* k_echo = "utils/echo/1";
constexpr int64_t k_echo_period_ms = 30000;
// The wire gives a reply frame no limit of its own; a length beyond this
// is a broken stream, not a reply to wait for.
constexpr uint32_t k_max_frame = 16 * 1024 * 1024;

std::atomic<int64_t> g_name_sequence{0};

std::string option(const string_map& options, const char* key) {
  const auto found = options.find(key);
  return found == options.end() ? std::string() : found->second;
}

// The 4-byte big-endian length at the front of buffer (which holds at
// least 4 bytes).
uint32_t frame_length(const netbuf& buffer) {
  unsigned char head[4];
  buffer.copy_front(reinterpret_cast<char*>(head), 4);
  return (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | uint32_t{head[3]};
}

std::string json_text(const quorjson::element& e) {
  if (const std::string* text = e.c_string()) return *text;
  return e.to_javascript();
}

}  // namespace

void process_return_data(const quorjson::element& result, const std::string& method, bool& changed,
                         std::optional<std::string>& token) {
  changed = false;
  token.reset();
  const auto text_of = [](const quorjson::element* e) -> std::optional<std::string> {
    std::string text;
    if (quorjson::simplify(e, text) && !text.empty()) return text;
    return std::nullopt;
  };
  if (method == "utils/login/1") {
    if (const quorjson::element* sid = result.c_get("data.sid")) {
      changed = true;
      token = text_of(sid);
    }
    return;
  }
  changed = method == "utils/logout/1";
  if (const quorjson::element* hs = result.c_get("result.hs")) {
    changed = true;
    token = text_of(hs);
  } else if (const quorjson::element* error = result.c_get("result.errors._")) {
    const std::string* text = error->c_string();
    if (text && *text == "/webapi/invalid-session") changed = true;
  }
}

void process_return_data_hs(string_map& headers, const std::string* token) {
  if (token) {
    headers["hs"] = *token;
  } else {
    headers.erase("hs");
  }
}

namespace {

// One client over one relay connection; once closed it stays closed.
class webapi2_client final : public vexa::refc_obj_class {
 public:
  webapi2_client(const string_map& options, const vexa::refc_obj<i_sink>& sink)
      : name_(vexa::fmt_dbg_id("", "WEBAPI", g_name_sequence.fetch_add(1))),
        sink_(sink),
        options_(options),
        noping_(options.count("noping") != 0),
        executor_(vexa::scheduler_pool()) {
    g_webapi2_client_counter.fetch_add(1);
    log_.log(
        vexa::fmt("address: %1% product: %2%").add(option(options, "connect")).add(option(options, "product")).str());
  }

  ~webapi2_client() override {
    close_sink("close");
    pending_.clean("clearing");
    g_webapi2_client_counter.fetch_sub(1);
  }

  vexa::fut<quorjson::element> call_int(const std::string& method, const quorjson::element& arguments, bool priority) {
    vexa::fut<netbuf> reply;
    {
      vexa::rec_lock lock(mutex_);
      if (!sink_) throw vexa::exception::function("call_int");
      netbuf packet;
      if (headers_dirty_) {
        headers_dirty_ = false;
        if (g_send_agent_fix.enabled()) {
          if (send_agent_ && g_agent) vexa_packet<std::string>::push(packet, std::string(g_agent));
          send_agent_ = false;
        }
        for (const auto& [key, value] : headers_) {
          vexa_packet<std::string>::push(packet, key);
          vexa_packet<std::string>::push(packet, value);
        }
        vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(headers_.size()));
      }
      const int before = packet.size();
      arguments.push(packet);
      vexa_packet<int>::push(packet, packet.size() - before);
      vexa_packet<std::string>::push(packet, method);
      reply = pending_.add(packet);
      netbuf framed = vexa::packetize(packet);
      if (priority) {
        send_queue_.push_front(std::move(framed));
      } else {
        send_queue_.push_back(std::move(framed));
      }
      if (channel_ == -1) {
        channel_ = 0;
        post([](webapi2_client& c) { c.connect(); });
      } else if (channel_ != 0 && !flush_scheduled_) {
        flush_scheduled_ = true;
        post([](webapi2_client& c) { c.flush(); });
      }
    }
    log_.log_fmt_s("calling %1%", method);
    const int64_t start = vexa::relative_time();
    vexa::fut<quorjson::element> result;
    vexa::refc_obj<webapi2_client> self(this);
    reply.then(vexa::executor::immediate(), vexa::runnable_of([self, method, reply, result, start] {
                 self->handle_reply(method, reply, result, start);
               }));
    return result;
  }

  void set_headers(const string_map& headers) {
    vexa::rec_lock lock(mutex_);
    headers_ = headers;
    headers_dirty_ = true;
  }

  std::string get_session_token() {
    vexa::rec_lock lock(mutex_);
    return option(headers_, "hs");
  }

  void stop() {
    close_sink("stop");
    post([](webapi2_client& c) {
      vexa::cancel_task(std::exchange(c.echo_task_, -1));
      if (c.transport_) {
        autotransport_disconnect(c.transport_);
        c.drop_transport();
      }
      // Nothing answers the calls of a closed client any more.
      c.pending_.clean("clearing");
    });
  }

 protected:
  // The last release may come from a task of the client's own executor;
  // the executor is not ended from inside its own drain.
  bool destroy_hook() override {
    vexa::scheduler_pool().execute(vexa::runnable_of([this] { delete this; }));
    return true;
  }

 private:
  template <class F>
  void post(F work) {
    vexa::refc_obj<webapi2_client> self(this);
    executor_.execute(vexa::runnable_of([self, work] { work(*self); }));
  }

  // A transport set up from the options, which are then forgotten.
  void make_transport() {
    transport_ = autotransport_new();
    // The transport calls back with this client as its user data until it
    // is deleted; the client lives at least that long.
    refc_add();
    autotransport_tag(transport_, name_.c_str());
    autotransport_enable_reconnect_queue(transport_);
    autotransport_fill_from_options(transport_, options_);
    if (!options_.count("nogeoreconnect")) autotransport_set_georeconnect(transport_, 0);
    std::string service = option(options_, "service");
    if (service.empty()) service = "API";
    if (!options_.count("noreconnect")) autotransport_set_servicereconnect(transport_, service.c_str());
    options_.clear();
  }

  void connect() {
    make_transport();
    log_.log("connecting ...");
    const int32_t connected = autotransport_connect(transport_, -1, this, &on_received, &on_broken, nullptr,
                                                    &on_channel_closed, &on_channel_error, nullptr);
    if (!connected) {
      drop_transport();
      fail("cannot connect");
      return;
    }
    log_.log("connected");
    autotransport_set_capture_reproduce(transport_, 1);
    const int64_t channel = autotransport_open_channel_ssl(transport_, "WEBAPI2");
    if (channel < 0) {
      fail("missing WEBAPI2 handler");
      autotransport_disconnect(transport_);
      drop_transport();
      return;
    }
    vexa::refc_obj<i_sink> sink;
    {
      vexa::rec_lock lock(mutex_);
      channel_ = channel;
      headers_dirty_ = true;
      sink = sink_;
    }
    if (sink) tell_connect_options(*sink);
    if (!noping_) {
      vexa::refc_obj<webapi2_client> self(this);
      vexa::schedule_task_executor(&echo_task_, k_echo_period_ms, vexa::stt_every, executor_.as_executor(),
                                   vexa::runnable_of([self] { self->echo(); }));
      if (!get_session_token().empty()) send_echo(quorjson::element());
    }
    flush();
  }

  void tell_connect_options(i_sink& sink) {
    string_map connect_options;
    const char* text = nullptr;
    int32_t length = 0;
    if (autotransport_get_connect_options(transport_, &text, &length) && length > 0)
      connect_options = cgi_parse_param(std::string(text, static_cast<size_t>(length)));
    try {
      sink.connected_options(connect_options);
    } catch (...) {
    }
  }

  void flush() {
    std::deque<netbuf> packets;
    {
      vexa::rec_lock lock(mutex_);
      if (!transport_) return;
      packets.swap(send_queue_);
      flush_scheduled_ = false;
    }
    for (const netbuf& packet : packets) autotransport_send(transport_, channel_, packet.get_ptr());
  }

  void echo() {
    if (get_session_token().empty()) return;
    quorjson::element empty;
    empty.make_object();
    send_echo(empty);
  }

  void send_echo(const quorjson::element& arguments) {
    try {
      call_int(k_echo, arguments, true);
    } catch (...) {
    }
  }

  void received(int64_t channel, const netbuf& data) {
    if (channel != channel_ || !transport_) return;
    receive_buffer_.append(data);
    while (receive_buffer_.size() >= 4) {
      const uint32_t length = frame_length(receive_buffer_);
      if (length > k_max_frame) {
        log_.log(vexa::fmt("reply frame of %1% bytes above the limit").add(std::to_string(length)).str());
        autotransport_disconnect(transport_);
        broken();
        return;
      }
      netbuf packet;
      if (!vexa::depacketize(&receive_buffer_, packet)) return;
      try {
        pending_.received(packet);
      } catch (...) {
      }
    }
  }

  void broken() {
    drop_transport();
    vexa::cancel_task(std::exchange(echo_task_, -1));
    fail("broken");
  }

  void channel_closed(int64_t channel) {
    if (channel == channel_) stop();
  }

  // The sink hears of the close before the calls fail, so that a call made
  // by a failed call's continuation is refused at once (or, on a proxy,
  // goes to a new client) instead of waiting on this one.
  void fail(const std::string& reason) {
    close_sink(reason);
    pending_.clean(reason);
  }

  void drop_transport() {
    autotransport* transport = nullptr;
    {
      vexa::rec_lock lock(mutex_);
      transport = std::exchange(transport_, nullptr);
      receive_buffer_.clear();
    }
    if (!transport) return;
    autotransport_delete(transport);
    refc_release();
  }

  void close_sink(const std::string& reason) {
    vexa::refc_obj<i_sink> sink;
    {
      vexa::rec_lock lock(mutex_);
      sink = std::move(sink_);
    }
    if (!sink) return;
    try {
      sink->closed(vexa::exception(reason));
    } catch (...) {
    }
  }

  void handle_reply(const std::string& method, const vexa::fut<netbuf>& reply, vexa::fut<quorjson::element> out,
                    int64_t start) {
    log_.log(vexa::fmt("call %1% took %2%ms").add(method).add(std::to_string(vexa::relative_time() - start)).str());
    quorjson::element result;
    std::optional<vexa::exception> failure;
    if (const vexa::exception* e = reply.exception()) {
      failure = *e;
    } else {
      try {
        netbuf data = reply.get();
        result.pop(data, false);
      } catch (const vexa::exception& e) {
        failure = e;
        result = quorjson::element();
      }
    }
    if (failure) log_.log_fmt_s("error: %1%", failure->description());
    if (const quorjson::element* info = result.c_get("result.info")) log_.log_fmt_s("info: %1%", info->to_javascript());
    if (const quorjson::element* server = result.c_get("result.server"))
      log_.log_fmt_s("server: %1%", json_text(*server));
    bool changed = false;
    std::optional<std::string> token;
    process_return_data(result, method, changed, token);
    if (changed) {
      vexa::refc_obj<i_sink> sink;
      {
        vexa::rec_lock lock(mutex_);
        process_return_data_hs(headers_, token ? &*token : nullptr);
        headers_dirty_ = true;
        sink = sink_;
      }
      log_.log("new session token");
      if (sink) {
        try {
          sink->session_token_changed(token.value_or(std::string()));
        } catch (...) {
        }
      }
    }
    try {
      if (failure) {
        out.set_exception(*failure);
      } else {
        out.set(result);
      }
    } catch (...) {
    }
  }

  static webapi2_client* of(void* user) { return static_cast<webapi2_client*>(user); }
  static void on_received(void* user, int64_t channel, void* buffer) {
    netbuf data(buffer, true);
    of(user)->post([channel, data](webapi2_client& c) { c.received(channel, data); });
  }
  static void on_broken(void* user) {
    of(user)->post([](webapi2_client& c) { c.broken(); });
  }
  static void on_channel_closed(void* user, int64_t channel) {
    of(user)->post([channel](webapi2_client& c) { c.channel_closed(channel); });
  }
  static void on_channel_error(void* user, int64_t channel, const char*) { on_channel_closed(user, channel); }

  const std::string name_;
  const vexa::errlog log_{"webapi2", true, &name_};
  vexa::rec_mutex mutex_;
  vexa::refc_obj<i_sink> sink_;
  autotransport* transport_ = nullptr;
  vexa::rpc_call pending_{&mutex_};
  netbuf receive_buffer_;
  std::deque<netbuf> send_queue_;
  string_map headers_;
  bool headers_dirty_ = false;
  string_map options_;
  int64_t channel_ = -1;
  bool noping_;
  bool flush_scheduled_ = false;
  bool send_agent_ = true;
  int64_t echo_task_ = -1;
  vexa::queued_executor executor_;
};

// A client that reports to its caller's sink.
class webapi2_client_base final : public i_client {
 public:
  explicit webapi2_client_base(vexa::refc_obj<webapi2_client> client) : client_(std::move(client)) {}
  ~webapi2_client_base() override { client_->stop(); }

  void stop() override { client_->stop(); }
  void set_headers(const string_map& headers) override { client_->set_headers(headers); }
  vexa::fut<quorjson::element> call(const std::string& method, const quorjson::element& arguments) override {
    return client_->call_int(method, arguments, false);
  }
  std::string get_session_token() override { return client_->get_session_token(); }

 private:
  vexa::refc_obj<webapi2_client> client_;
};

// A client that makes a new connection after each close: the current
// client lives until it closes, and the token it was given moves on to
// the next one.
class webapi2_client_proxy final : public i_client {
 public:
  class proxy_sink final : public i_sink {
   public:
    explicit proxy_sink(const string_map& options) : options_(options) {}

    vexa::refc_obj<webapi2_client> get_client(bool create) {
      vexa::rec_lock lock(mutex_);
      if (!current_ && create) {
        current_ = vexa::refc_obj<webapi2_client>(new webapi2_client(options_, vexa::refc_obj<i_sink>(this)));
        if (!headers_.empty()) current_->set_headers(headers_);
      }
      return current_;
    }

    void set_headers(const string_map& headers) {
      vexa::refc_obj<webapi2_client> current;
      {
        vexa::rec_lock lock(mutex_);
        headers_ = headers;
        current = current_;
      }
      if (current) {
        try {
          current->set_headers(headers);
        } catch (...) {
        }
      }
    }

    void connected() override {}
    void connected_options(const string_map&) override {}
    void closed(const vexa::exception&) override {
      vexa::refc_obj<webapi2_client> ended;
      vexa::rec_lock lock(mutex_);
      ended = std::move(current_);
    }
    void session_token_changed(const std::string& token) override {
      vexa::rec_lock lock(mutex_);
      if (token.empty()) {
        headers_.erase("hs");
      } else {
        headers_["hs"] = token;
      }
    }

   private:
    const string_map options_;
    vexa::rec_mutex mutex_;
    vexa::refc_obj<webapi2_client> current_;
    string_map headers_;
  };

  explicit webapi2_client_proxy(const string_map& options) : sink_(new proxy_sink(options)) {}
  ~webapi2_client_proxy() override { stop(); }

  void stop() override {
    if (vexa::refc_obj<webapi2_client> current = sink_->get_client(false)) {
      try {
        current->stop();
      } catch (...) {
      }
    }
  }
  void set_headers(const string_map& headers) override { sink_->set_headers(headers); }
  vexa::fut<quorjson::element> call(const std::string& method, const quorjson::element& arguments) override {
    return sink_->get_client(true)->call_int(method, arguments, false);
  }
  std::string get_session_token() override { return sink_->get_client(true)->get_session_token(); }

 private:
  vexa::refc_obj<proxy_sink> sink_;
};

}  // namespace

vexa::refc_obj<i_client> create(const string_map& options, const vexa::refc_obj<i_sink>& sink) {
  if (sink) {
    vexa::refc_obj<webapi2_client> client(new webapi2_client(options, sink));
    return vexa::refc_obj<i_client>(new webapi2_client_base(client));
  }
  return vexa::refc_obj<i_client>(new webapi2_client_proxy(options));
}

}  // namespace vexa::webapi2
