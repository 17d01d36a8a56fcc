#include "vexa-rpt/tls/ssl_session.h"

#include <mbedtls/ecp.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_internal.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/dbg_id.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/runnable.h"

namespace vexa {

namespace {

// The largest plaintext of one TLS record: the most one read can give.
constexpr int largest_record = 16384;
// Reads smaller than this go through a local area instead of the buffer.
constexpr int small_read = 128;
// The library's descriptions of certificates and verification results are
// cut to this many characters.
constexpr size_t info_room = 16384;

const char* or_null(const char* text) { return text ? text : "(null)"; }

const mbedtls_ssl_key_cert* next(const mbedtls_ssl_key_cert* entry) { return entry->next; }

// The modulus length of a finite-field key exchange, in bytes; 0 when the
// library has no such exchange or none took place.
int64_t dhm_ctx_len(const mbedtls_ssl_handshake_params& handshake) {
#if defined(MBEDTLS_DHM_C)
  return static_cast<int64_t>(handshake.dhm_ctx.len);
#else
  (void)handshake;
  return 0;
#endif
}

mbedtls_ecp_group_id ecdh_ctx_grp_id(const mbedtls_ssl_handshake_params& handshake) {
#if defined(MBEDTLS_ECDH_C) && defined(MBEDTLS_ECDH_LEGACY_CONTEXT)
  return handshake.ecdh_ctx.grp.id;
#elif defined(MBEDTLS_ECDH_C)
  return handshake.ecdh_ctx.grp_id;
#else
  (void)handshake;
  return MBEDTLS_ECP_DP_NONE;
#endif
}

// The complete lines of what a library describer wrote into text; a last
// part without a line end is left out.
std::vector<std::string> complete_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What a describer of the library left in a buffer of info_room
// characters, also when it stopped for lack of room.
template <class Describe>
std::string described(Describe describe) {
  std::string text(info_room, '\0');
  describe(text.data(), text.size());
  text.resize(::strnlen(text.data(), text.size() - 1));
  return text;
}

class c_ssl_session;

// The state of a handshake that runs off the connection's executor.
struct handshake_worker {
  explicit handshake_worker(const executor& target) : queue(target) {}
  handshake_worker(const handshake_worker&) = delete;
  handshake_worker& operator=(const handshake_worker&) = delete;

  queued_executor queue;
  bool done = false;
  bool failed = false;
  // Set on the connection's executor once the worker is being taken out;
  // from then on received bytes wait in held.
  bool switching = false;
  netbuf held;
};

class c_ssl_session final : public i_netmt_transport, public i_netmt_sink {
public:
  c_ssl_session(const refc_obj<i_netmt_transport>& lower, refc_obj<i_netmt_connect_sink> waiting,
                refc_obj<i_ssl_context> context, const vexa::executor& handshake_executor)
      : lower_(lower), waiting_(std::move(waiting)), context_(std::move(context)) {
    g_netmt_transport_counter.fetch_add(1);
    g_netmt_sink_counter.fetch_add(1);
    mbedtls_ssl_init(&ssl_);
    if (!handshake_executor.empty()) worker_ = std::make_unique<handshake_worker>(handshake_executor);
    name_ = fmt_dbg_id(waiting_->name(), "MBEDSSL", fmt_dbg_class_seq<c_ssl_session>::g_id.fetch_add(1));
  }
  ~c_ssl_session() override {
    mbedtls_ssl_free(&ssl_);
    g_netmt_sink_counter.fetch_sub(1);
    g_netmt_transport_counter.fetch_sub(1);
  }
  c_ssl_session(const c_ssl_session&) = delete;
  c_ssl_session& operator=(const c_ssl_session&) = delete;

  // Binds the library record to the context and to this session's
  // buffers. Throws the library's error.
  void set_up() {
    c_ssl_context_mbedtls& context = *context_->get_internal();
    int result = mbedtls_ssl_setup(&ssl_, context.ssl_config());
    if (result != 0) throw library_error("mbedtls_ssl_setup", result);
    mbedtls_ssl_set_bio(&ssl_, this, &send_callback, &receive_callback, nullptr);
    if (!context.host_name().empty()) {
      result = mbedtls_ssl_set_hostname(&ssl_, context.host_name().c_str());
      if (result != 0) throw library_error("mbedtls_ssl_set_hostname", result);
    }
  }

  // i_netmt_transport
  void ioctl(const std::string& name, std::string& value) override { lower_->ioctl(name, value); }
  void send(netbuf& data, netmt_packet_handled& handled) override;
  void disconnect() override { lower_->disconnect(); }
  vexa::executor executor() override { return lower_->executor(); }

  // i_netmt_sink
  const std::string& name() override { return name_; }
  void broken(const exception& reason) override {
    if (upper_) {
      const refc_obj<i_netmt_sink> upper = std::move(upper_);
      upper->broken(reason);
      return;
    }
    const refc_obj<i_netmt_connect_sink> waiting = take_waiting();
    if (waiting) waiting->failed(reason);
  }
  void received(netbuf& data, netmt_packet_handled& handled) override {
    if (worker_) {
      received_during_handshake(data, handled);
      return;
    }
    if (!upper_ && !connect_sink_waits()) return;
    encrypted_in_.append_move(data);
    netmt_packet_handled send_handle;
    netmt_packet_handled receive_handle(std::move(handled));
    run(send_handle, receive_handle);
  }
  void queue_empty() override {
    if (upper_) upper_->queue_empty();
  }

  // Tasks of this session, on the connection's executor or on the worker.
  void send_now(netbuf& data, netmt_packet_handled& handled) {
    if (!upper_) return;
    plain_out_.append_move(data);
    netmt_packet_handled receive_handle;
    run(handled, receive_handle);
  }
  void step_on_worker(netbuf& data);
  void begin_switch();
  void finish_switch();
  void fail(const exception& reason) {
    try {
      broken(reason);
    } catch (...) {
    }
    try {
      disconnect();
    } catch (...) {
    }
  }

private:
  static int send_callback(void* context, const unsigned char* data, size_t length) {
    const int count = static_cast<int>(std::min<size_t>(length, INT_MAX));
    static_cast<c_ssl_session*>(context)->encrypted_out_.append(reinterpret_cast<const char*>(data), count);
    return count;
  }
  static int receive_callback(void* context, unsigned char* data, size_t length) {
    netbuf& input = static_cast<c_ssl_session*>(context)->encrypted_in_;
    if (input.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    return input.take_front(reinterpret_cast<char*>(data), static_cast<int>(std::min<size_t>(length, INT_MAX)));
  }

  bool connect_sink_waits() {
    std::lock_guard<std::mutex> hold(waiting_mutex_);
    return static_cast<bool>(waiting_);
  }
  refc_obj<i_netmt_connect_sink> take_waiting() {
    std::lock_guard<std::mutex> hold(waiting_mutex_);
    return std::move(waiting_);
  }

  void run(netmt_packet_handled& send_handle, netmt_packet_handled& receive_handle);
  bool step_handshake();
  void record_key_exchange();
  void log_handshake();
  void log_certificate(const char* role, const mbedtls_x509_crt& certificate);
  void hand_over();
  void write_plaintext();
  bool flush_output(netmt_packet_handled& handled);
  int read_plaintext(netbuf& out);
  void received_during_handshake(netbuf& data, netmt_packet_handled& handled);
  void post_to_worker(runnable r) { worker_->queue.execute(r); }
  void post_to_connection(runnable r) { lower_->executor().execute(r); }
  exception library_error(const char* call, int code);

  const refc_obj<i_netmt_transport> lower_;
  refc_obj<i_netmt_sink> upper_;
  // The worker reads it while the connection's executor may end the
  // attempt, hence the lock.
  std::mutex waiting_mutex_;
  refc_obj<i_netmt_connect_sink> waiting_;
  const refc_obj<i_ssl_context> context_;
  netbuf encrypted_out_;
  netbuf encrypted_in_;
  netbuf plain_out_;
  mbedtls_ssl_context ssl_;
  int64_t dhm_bytes_ = 0;
  const mbedtls_ecp_curve_info* curve_ = nullptr;
  std::unique_ptr<handshake_worker> worker_;
  std::string name_;
  const errlog log_{"mbedTLS", true, &name_};
};

// A task that holds its session and, until it is gone, the bytes and the
// handle it carries: a task dropped unrun releases the handle too. What a
// task throws the executor swallows, as the session ignores it.
struct session_task {
  using step = void (*)(c_ssl_session& session, session_task& task);

  refc_obj<c_ssl_session> session;
  step work;
  netbuf data;
  netmt_packet_handled handled;

  void run() { work(*session, *this); }

  static runnable make(c_ssl_session* session, step work) {
    return runnable_f<session_task>(new session_task{refc_obj<c_ssl_session>(session), work, {}, {}});
  }
};

// A failure of the handshake on the worker, taken to the connection's
// executor, where the session's ends are told.
struct failure_task {
  refc_obj<c_ssl_session> session;
  exception reason;

  void run() { session->fail(reason); }
};

void c_ssl_session::send(netbuf& data, netmt_packet_handled& handled) {
  auto* task = new session_task{refc_obj<c_ssl_session>(this),
                                [](c_ssl_session& session, session_task& t) { session.send_now(t.data, t.handled); },
                                {},
                                {}};
  task->data.swap(data);
  task->handled.swap(handled);
  post_to_connection(runnable_f<session_task>(task));
}

void c_ssl_session::run(netmt_packet_handled& send_handle, netmt_packet_handled& receive_handle) {
  try {
    for (;;) {
      while (step_handshake()) hand_over();
      if (upper_ && !plain_out_.empty()) {
        write_plaintext();
        continue;
      }
      if (flush_output(send_handle)) continue;
      if (!upper_) return;
      netbuf plaintext;
      const int last = read_plaintext(plaintext);
      const bool delivered = !plaintext.empty();
      if (delivered) {
        try {
          upper_->received(plaintext, receive_handle);
        } catch (...) {
        }
      }
      if (last == MBEDTLS_ERR_SSL_WANT_READ || last == MBEDTLS_ERR_SSL_WANT_WRITE) {
        if (!delivered) return;
        continue;
      }
      if (last == 0) throw exception("SSL connection closed");
      throw library_error("mbedtls_ssl_read", last);
    }
  } catch (const exception& reason) {
    fail(reason);
  } catch (...) {
    fail(exception::function("run"));
  }
}

bool c_ssl_session::step_handshake() {
  if (!connect_sink_waits()) return false;
  for (;;) {
    const int state_before = ssl_.state;
    const int result = mbedtls_ssl_handshake_step(&ssl_);
    if (state_before == MBEDTLS_SSL_SERVER_KEY_EXCHANGE && ssl_.state != MBEDTLS_SSL_SERVER_KEY_EXCHANGE)
      record_key_exchange();
    if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) return false;
    if (result != 0) throw library_error("mbedtls_ssl_handshake_step", result);
    if (ssl_.state == MBEDTLS_SSL_HANDSHAKE_OVER) break;
  }
  log_handshake();
  return true;
}

void c_ssl_session::record_key_exchange() {
  if (!ssl_.handshake) return;
  const int64_t modulus = dhm_ctx_len(*ssl_.handshake);
  if (modulus != 0) dhm_bytes_ = modulus;
  const mbedtls_ecp_curve_info* curve = mbedtls_ecp_curve_info_from_grp_id(ecdh_ctx_grp_id(*ssl_.handshake));
  if (curve) curve_ = curve;
}

void c_ssl_session::log_handshake() {
  fmt line("endpoint=%1% version=%2% ciphersuite=%3%%4%%5%%6%");
  line.add(ssl_.conf->endpoint == MBEDTLS_SSL_IS_SERVER ? "server" : "client");
  line.add(or_null(mbedtls_ssl_get_version(&ssl_)));
  line.add(or_null(mbedtls_ssl_get_ciphersuite(&ssl_)));
  line.add(dhm_bytes_ != 0 ? " dhm=" + std::to_string(dhm_bytes_ * 8) : std::string());
  line.add(curve_ ? " ecdh=" : "");
  line.add(curve_ ? or_null(curve_->name) : "");
  log_.log(line.str());

  for (const mbedtls_ssl_key_cert* entry = ssl_.conf->key_cert; entry; entry = next(entry))
    for (const mbedtls_x509_crt* certificate = entry->cert; certificate; certificate = certificate->next)
      log_certificate("own_cert", *certificate);
  if (const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl_)) log_certificate("peer_cert", *peer);
}

void c_ssl_session::log_certificate(const char* role, const mbedtls_x509_crt& certificate) {
  const std::string info =
      described([&](char* text, size_t room) { mbedtls_x509_crt_info(text, room, "", &certificate); });
  for (const std::string& line : complete_lines(info)) log_.log(fmt("(%1%) %2%").add(role).add(line).str());
}

void c_ssl_session::hand_over() {
  const refc_obj<i_netmt_connect_sink> waiting = take_waiting();
  try {
    waiting->accepted(refc_obj<i_netmt_transport>(this), upper_);
  } catch (...) {
  }
}

void c_ssl_session::write_plaintext() {
  while (!plain_out_.empty()) {
    const char* data = nullptr;
    int length = 0;
    plain_out_.front(data, length, 1);
    const int written =
        mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(length));
    if (written <= 0) throw library_error("mbedtls_ssl_write", written);
    plain_out_.erase_front(written);
  }
}

bool c_ssl_session::flush_output(netmt_packet_handled& handled) {
  if (encrypted_out_.empty()) return false;
  netbuf records;
  records.swap(encrypted_out_);
  lower_->send(records, handled);
  return true;
}

// Reads what the library can decrypt now; returns the last result, the
// one that stopped the reading.
int c_ssl_session::read_plaintext(netbuf& out) {
  for (;;) {
    const size_t available = mbedtls_ssl_get_bytes_avail(&ssl_) + static_cast<size_t>(encrypted_in_.size());
    int result = 0;
    if (available != 0) {
      const int wish = std::max(small_read, static_cast<int>(std::min<size_t>(available, largest_record)));
      char* room = nullptr;
      int granted = 0;
      out.wish_allocate_back(wish, room, granted);
      result = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(room), static_cast<size_t>(granted));
      out.erase_back(result > 0 ? granted - result : granted);
    } else {
      unsigned char local[small_read];
      result = mbedtls_ssl_read(&ssl_, local, sizeof local);
      if (result > 0) out.append(reinterpret_cast<const char*>(local), result);
    }
    if (result <= 0) return result;
  }
}

exception c_ssl_session::library_error(const char* call, int code) {
  exception error;
  init_mbedtls_exception(error, call, code);
  if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    if (ssl_.hostname) error.stream() << "; hostname=" << ssl_.hostname;
    const uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_);
    const std::string info =
        described([&](char* text, size_t room) { mbedtls_x509_crt_verify_info(text, room, "", flags); });
    for (const std::string& line : complete_lines(info)) error.stream() << "; " << line;
  }
  return error;
}

void c_ssl_session::received_during_handshake(netbuf& data, netmt_packet_handled& handled) {
  if (!connect_sink_waits()) return;
  if (worker_->switching) {
    worker_->held.append_move(data);
    return;
  }
  auto* task = new session_task{refc_obj<c_ssl_session>(this),
                                [](c_ssl_session& session, session_task& t) { session.step_on_worker(t.data); },
                                {},
                                {}};
  task->data.swap(data);
  task->handled.swap(handled);
  post_to_worker(runnable_f<session_task>(task));
}

void c_ssl_session::step_on_worker(netbuf& data) {
  handshake_worker& worker = *worker_;
  if (worker.failed) return;
  encrypted_in_.append_move(data);
  if (worker.done) return;
  try {
    for (;;) {
      if (step_handshake()) {
        worker.done = true;
        post_to_connection(
            session_task::make(this, [](c_ssl_session& session, session_task&) { session.begin_switch(); }));
        return;
      }
      netmt_packet_handled none;
      if (!flush_output(none)) return;
    }
  } catch (const exception& reason) {
    worker.failed = true;
    post_to_connection(runnable_f<failure_task>(new failure_task{refc_obj<c_ssl_session>(this), reason}));
  } catch (...) {
    worker.failed = true;
    post_to_connection(
        runnable_f<failure_task>(new failure_task{refc_obj<c_ssl_session>(this), exception::function("run")}));
  }
}

// The switch back to the connection's executor goes round the worker once
// more, so that every receive task posted to it before the switch began
// has run; what arrives meanwhile waits in the worker's held bytes.
void c_ssl_session::begin_switch() {
  if (!connect_sink_waits()) return;
  worker_->switching = true;
  post_to_worker(session_task::make(this, [](c_ssl_session& session, session_task&) {
    session.post_to_connection(
        session_task::make(&session, [](c_ssl_session& s, session_task&) { s.finish_switch(); }));
  }));
}

void c_ssl_session::finish_switch() {
  if (!connect_sink_waits()) return;
  encrypted_in_.append_move(worker_->held);
  worker_.reset();
  hand_over();
  netmt_packet_handled send_handle;
  netmt_packet_handled receive_handle;
  run(send_handle, receive_handle);
}

class c_ssl_session_connect final : public i_netmt_connect_sink {
public:
  c_ssl_session_connect(const refc_obj<i_netmt_connect_sink>& sink, const refc_obj<i_ssl_context>& context,
                        const executor& handshake_executor)
      : sink_(sink), context_(context), handshake_executor_(handshake_executor), name_(sink->name()) {
    g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~c_ssl_session_connect() override { g_netmt_accept_connection_counter.fetch_sub(1); }
  c_ssl_session_connect(const c_ssl_session_connect&) = delete;
  c_ssl_session_connect& operator=(const c_ssl_session_connect&) = delete;

  const std::string& name() override { return name_; }

  void failed(const exception& reason) override {
    const refc_obj<i_netmt_connect_sink> sink = std::move(sink_);
    context_.reset();
    if (sink) sink->failed(reason);
  }

  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    refc_obj<i_netmt_connect_sink> user = std::move(sink_);
    refc_obj<i_ssl_context> context = std::move(context_);
    if (!user) {
      // A second connection for one attempt: nobody waits for it.
      transport->disconnect();
      return;
    }
    const refc_obj<c_ssl_session> session(new c_ssl_session(transport, std::move(user), std::move(context),
                                                            handshake_executor_));
    try {
      session->set_up();
    } catch (const exception& reason) {
      // The attempt still owes the caller its one outcome.
      session->fail(reason);
      return;
    } catch (...) {
      session->fail(exception::function("accepted"));
      return;
    }
    sink = session;
    netbuf nothing;
    netmt_packet_handled no_handle;
    session->received(nothing, no_handle);
  }

private:
  refc_obj<i_netmt_connect_sink> sink_;
  refc_obj<i_ssl_context> context_;
  const executor handshake_executor_;
  const std::string name_;
};

}  // namespace

refc_obj<i_netmt_connect_sink> start_ssl_session(const refc_obj<i_netmt_connect_sink>& sink,
                                                 const refc_obj<i_ssl_context>& context,
                                                 const ssl_session_options& options) {
  return refc_obj<i_netmt_connect_sink>(new c_ssl_session_connect(sink, context, options.handshake_executor));
}

}  // namespace vexa
