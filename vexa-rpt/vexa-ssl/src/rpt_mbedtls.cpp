#include "vexa-ssl/rpt_mbedtls.h"

#include <mbedtls/net_sockets.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "base/core/exception.h"
#include "base/net-buffers/zstream.h"
#include "base/threads/locks.h"

namespace vexa {

rptMBEDTLS::rptMBEDTLS(const object<rptTransportSink>& sink, const object<mbedtls_ctx>& context, bool server)
    : sink_(sink),
      state_(server ? server_handshake : client_handshake),
      context_(context),
      engine_(new mbedtls(context, sink ? sink->name() : std::string())),
      log_("mbedTLS", true, &engine_->name()) {
  mbedtls_ssl_set_bio(context_->connection(), this, &rptMBEDTLS::send_callback, &rptMBEDTLS::receive_callback,
                      nullptr);
}

// The context may outlive this object; its callbacks then find nobody and
// answer with the network errors.
rptMBEDTLS::~rptMBEDTLS() {
  mbedtls_ssl_set_bio(context_->connection(), nullptr, &rptMBEDTLS::send_callback, &rptMBEDTLS::receive_callback,
                      nullptr);
}

// The bytes are the library's own record buffer, which it reuses: they
// are copied once, into the batch that goes down.
int rptMBEDTLS::send_callback(void* self, const unsigned char* bytes, size_t length) {
  library_lock hold;
  auto* layer = static_cast<rptMBEDTLS*>(self);
  if (!layer || layer->state_ == closed_state)
    return MBEDTLS_ERR_NET_SEND_FAILED;
  if (!layer->lower_)
    return MBEDTLS_ERR_SSL_WANT_WRITE;
  layer->encrypted_out_.append(reinterpret_cast<const char*>(bytes), static_cast<int>(length));
  return static_cast<int>(length);
}

int rptMBEDTLS::receive_callback(void* self, unsigned char* bytes, size_t length) {
  library_lock hold;
  auto* layer = static_cast<rptMBEDTLS*>(self);
  if (!layer || layer->state_ == closed_state)
    return MBEDTLS_ERR_NET_RECV_FAILED;
  if (layer->encrypted_in_.empty())
    return MBEDTLS_ERR_SSL_WANT_READ;
  const int count = static_cast<int>(std::min<size_t>(length, static_cast<size_t>(layer->encrypted_in_.size())));
  return layer->encrypted_in_.take_front(reinterpret_cast<char*>(bytes), count);
}

void rptMBEDTLS::start(const object<rptTransport>& lower) {
  library_lock hold;
  lower_ = lower;
  flush();
}

void rptMBEDTLS::flush() {
  ++flushing_;
  try {
    if (state_ == client_handshake || state_ == server_handshake) {
      engine_->check_fail();
      const bool done = engine_->handshake(state_ == server_handshake ? 1 : 0);
      // The handshake's own records are not paced: nothing can overtake
      // them, and the user's first batch need not wait for them.
      hand_down();
      if (done) {
        state_ = open_state;
        report_ready();
      }
    }
    while (state_ == open_state) {
      if (!plaintext_out_.empty() && !lower_busy_) {
        // One batch per queue-empty: the layer below reports once for each
        // send, so a second send now would make a second report, and a
        // further batch for it, while the first is still on its way, and
        // the reports would pile up in front of what is received.
        const int size = std::min(plaintext_out_.size(), k_batch_size);
        const netbuf batch(plaintext_out_, 0, size);
        plaintext_out_.erase_front(size);
        // What the engine cannot write now stays in its own queue and goes
        // out ahead of the next write.
        engine_->write(&batch, k_record_size);
        hand_down();
      }
      netbuf plaintext;
      if (!engine_->read(plaintext, network_chunk)) {
        hand_down();
        // A layer below that took the batch at once is ready for the next.
        if (!plaintext_out_.empty() && !lower_busy_)
          continue;
        break;
      }
      // Held for the call: a sink that disconnects this layer from inside
      // it is let go of meanwhile.
      if (const object<rptTransportSink> sink = sink_) {
        try {
          sink->received(plaintext);
        } catch (...) {
        }
      }
    }
    hand_down();
  } catch (const std::exception& e) {
    state_ = closed_state;
    log_.log_fmt_s("error %1%", e.what());
  } catch (...) {
    state_ = closed_state;
    log_.log_fmt("error NA");
  }
  --flushing_;
  if (state_ == closed_state) {
    disconnect();
    throw exception::function("flush");
  }
}

void rptMBEDTLS::hand_down() {
  if (encrypted_out_.empty() || !lower_)
    return;
  netbuf batch;
  batch.swap(encrypted_out_);
  if (state_ == open_state)
    lower_busy_ = true;
  const object<rptTransport> lower = lower_;
  lower->send(batch);
}

// Ready while one more record's worth stays below the mark: a sender that
// hands down several packets at a time does not overshoot it.
void rptMBEDTLS::report_ready() {
  if (state_ != open_state || !sink_ || plaintext_out_.size() + k_record_size > k_output_low_water)
    return;
  // Held for the call, as in flush.
  const object<rptTransportSink> sink = sink_;
  sink->queue_empty();
}

void rptMBEDTLS::send(const netbuf& message) {
  library_lock hold;
  plaintext_out_.append(message);
  flush();
  if (flushing_ == 0) drained_in_flush_ = false;
  report_ready();
}

void rptMBEDTLS::received(const netbuf& message) {
  library_lock hold;
  encrypted_in_.append(message);
  try {
    flush();
  } catch (...) {
    return;
  }
  if (flushing_ == 0 && std::exchange(drained_in_flush_, false)) report_ready();
}

void rptMBEDTLS::broken() { disconnect(); }

void rptMBEDTLS::queue_empty() {
  library_lock hold;
  lower_busy_ = false;
  if (state_ != open_state)
    return;
  if (flushing_ > 0) {
    drained_in_flush_ = true;
    return;
  }
  try {
    flush();
  } catch (...) {
    return;
  }
  drained_in_flush_ = false;
  report_ready();
}

void rptMBEDTLS::disconnect() {
  object<rptTransportSink> sink;
  object<rptTransport> lower;
  {
    library_lock hold;
    if (sink_)
      log_.log_fmt("disconnect");
    try {
      engine_->shutdown();
    } catch (...) {
    }
    // Closed before the alert goes down: a layer below that reports its
    // queue empty from inside the send must not set off a flush of what is
    // held, on an engine that has said goodbye.
    state_ = closed_state;
    try {
      hand_down();
    } catch (...) {
    }
    std::swap(sink, sink_);
    std::swap(lower, lower_);
  }
  if (sink) {
    try {
      sink->broken();
    } catch (...) {
    }
  }
  if (lower) {
    try {
      lower->disconnect();
    } catch (...) {
    }
  }
}

void rptMBEDTLS::set_sink(const object<rptTransportSink>& sink) {
  library_lock hold;
  if (!sink || !sink_)
    throw exception::function("set_sink");
  sink_ = sink;
}

void rptMBEDTLS::no_delay() {
  try {
    object<rptTransport> lower;
    {
      library_lock hold;
      lower = lower_;
    }
    lower->no_delay();
  } catch (...) {
  }
}

int64_t rptMBEDTLS::last_received() {
  object<rptTransport> lower;
  {
    library_lock hold;
    lower = lower_;
  }
  return lower->last_received();
}

void rptMBEDTLS::ioctl(const std::string& name, std::string& value) {
  object<rptTransport> lower;
  {
    library_lock hold;
    lower = lower_;
  }
  lower->ioctl(name, value);
}

int rptMBEDTLS::held_output() {
  library_lock hold;
  return state_ == open_state ? plaintext_out_.size() : 0;
}

bool rptMBEDTLS::handshake_done() {
  library_lock hold;
  return state_ == open_state || state_ == closed_state;
}

SSLFilter::~SSLFilter() = default;

namespace {

netbuf take(netbuf& buffer) {
  netbuf taken;
  taken.swap(buffer);
  return taken;
}

// The loop-back partner of the TLS layer inside a filter: its upper sink
// and its lower transport at once, keeping what the layer hands it until
// the filter takes it.
class ssl_filter_sink : public rptTransportSink, public rptTransport {
public:
  explicit ssl_filter_sink(const std::string& name) : name_(name) {}

  std::string name() override { return name_; }
  void received(const netbuf& message) override { plaintext_in.append(message); }
  void broken() override { is_broken = true; }
  void queue_empty() override {}

  void send(const netbuf& message) override { encrypted_out.append(message); }
  void disconnect() override {}
  void set_sink(const object<rptTransportSink>&) override {}
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override {}

  bool is_broken = false;
  netbuf encrypted_out;
  netbuf plaintext_in;

private:
  std::string name_;
};

class ssl_filter : public SSLFilter {
public:
  explicit ssl_filter(const object<ssl_filter_sink>& sink) : sink_(sink) {}
  ~ssl_filter() override {
    if (!tls_)
      return;
    try {
      tls_->disconnect();
    } catch (...) {
    }
  }

  void start(const object<mbedtls_ctx>& context, bool server) {
    library_lock hold;
    tls_ = object<rptMBEDTLS>(new rptMBEDTLS(object<rptTransportSink>(sink_.get()), context, server));
    tls_->start(object<rptTransport>(sink_.get()));
  }

  netbuf encrypt(const netbuf& plaintext) override {
    library_lock hold;
    check();
    // Whatever the layer handed down before has been taken by now, so its
    // records go at once rather than wait for the next batch.
    tls_->queue_empty();
    tls_->send(plaintext);
    // The loop-back takes each batch at once: the rest need not wait.
    while (tls_->held_output() > 0 && !sink_->is_broken)
      tls_->queue_empty();
    check();
    return take(sink_->encrypted_out);
  }
  netbuf decrypt(const netbuf& encrypted) override {
    library_lock hold;
    check();
    tls_->received(encrypted);
    check();
    return take(sink_->plaintext_in);
  }
  netbuf take_output() override {
    library_lock hold;
    check();
    return take(sink_->encrypted_out);
  }
  bool handshake_done() override { return tls_->handshake_done(); }

private:
  void check() {
    if (sink_->is_broken)
      throw exception::function("check_error");
  }

  object<ssl_filter_sink> sink_;
  object<rptMBEDTLS> tls_;
};

}  // namespace

object<SSLFilter> mbedtls_create_filter(const object<mbedtls_ctx>& context, bool server, const std::string& name) {
  object<ssl_filter_sink> sink(new ssl_filter_sink(name));
  object<ssl_filter> filter(new ssl_filter(sink));
  filter->start(context, server);
  return object<SSLFilter>(filter.get());
}

}  // namespace vexa
