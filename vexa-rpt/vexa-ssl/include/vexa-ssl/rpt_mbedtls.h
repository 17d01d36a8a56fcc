#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "vexa-ssl/mbedtls.h"

namespace vexa {

// TLS between two relay layers: towards its user a transport of plaintext,
// towards the layer below the sink of the encrypted stream. Its creator
// routes the lower layer's received bytes, break and queue-empty to it;
// start() only attaches the transport it writes to.
//
// Output is paced by the layer below: records go down in one batch, and
// the next batch only once the layer below has reported its queue empty.
// Meanwhile what the user sends is held as plaintext and coalesced into
// full records. The user hears queue_empty while a record's worth more
// than what is held stays within k_output_low_water, so a sender that waits
// for it (the
// reliable channel) keeps its backlog in its own queues, where it can still
// order it, and not in the layers below. The report thus no longer follows
// every send at once. A layer below that writes a batch at once may report
// its queue empty from inside the send.
//
// State lives under the library lock (vexa_lock), which every operation
// takes. The upper sink's received and queue_empty are called with the lock
// held; its broken, and the lower transport's disconnect, after it is
// released. Any TLS failure closes the object for good: the upper sink gets
// broken once, the lower transport disconnect once.
class rptMBEDTLS : public rptTransport, public rptTransportSink {
public:
  // The user may send more while a record's worth more than what waits
  // here stays within this. A
  // packet the user sends behind a burst waits for what is held here and
  // for one batch below, no more, so that it is not stuck behind the burst.
  static constexpr int k_output_low_water = 32 * 1024;
  // Plaintext is merged into pieces of this size, the largest record.
  static constexpr int k_record_size = 16384;
  // The plaintext of one batch: its records go down in one send, which
  // becomes one frame of the multiplexer below.
  static constexpr int k_batch_size = 64 * 1024;

  // sink may be empty; its name prefixes the engine's log lines. The
  // engine's callbacks are set on context's connection record here.
  rptMBEDTLS(const object<rptTransportSink>& sink, const object<mbedtls_ctx>& context, bool server);
  ~rptMBEDTLS() override;

  // Attaches the transport below and begins the handshake: a client's
  // first message goes down before this returns. Throws
  // vexa::exception::function("flush") when TLS fails.
  void start(const object<rptTransport>& lower);

  // Encrypts and sends at once when the layer below has reported its queue
  // empty since the last batch; otherwise holds the bytes for the next one.
  // Keeps them while the handshake runs. Throws "flush" when TLS fails or
  // the object is closed.
  void send(const netbuf& message) override;
  // Sends the close-notify, closes, then tells the upper sink (broken) and
  // the lower transport (disconnect), each at most once over the object's
  // life.
  void disconnect() override;
  // Throws vexa::exception::function("set_sink") when sink is empty or the
  // object has none any more (after disconnect).
  void set_sink(const object<rptTransportSink>& sink) override;
  // Passed down; failures, and a missing transport, are ignored.
  void no_delay() override;
  // Those of the transport below; "get" when none is attached.
  int64_t last_received() override;
  void ioctl(const std::string& name, std::string& value) override;

  // Encrypted bytes from below. TLS failures are not thrown: they end in
  // disconnect, so the upper sink hears broken.
  void received(const netbuf& message) override;
  void broken() override;
  // The layer below has sent everything handed to it: what is held goes
  // down as the next batch, and the upper sink hears queue_empty when the
  // connection is open and another record fits below k_output_low_water.
  void queue_empty() override;

  // True once the handshake has finished, and after a failure.
  bool handshake_done();
  // The plaintext held for later batches while the connection is open.
  int held_output();

private:
  enum state_t : int32_t {
    client_handshake = 0,
    server_handshake = 1,
    open_state = 2,
    closed_state = 3,
  };

  void flush();
  // Hands the gathered records down in one send.
  void hand_down();
  // Tells the upper sink it may send when little enough is held.
  void report_ready();
  static int send_callback(void* self, const unsigned char* bytes, size_t length);
  static int receive_callback(void* self, unsigned char* bytes, size_t length);

  object<rptTransportSink> sink_;
  object<rptTransport> lower_;
  netbuf plaintext_out_;
  // Records the engine wrote that have not been handed down yet.
  netbuf encrypted_out_;
  netbuf encrypted_in_;
  // A batch went down and the layer below has not yet reported its queue
  // empty.
  bool lower_busy_ = false;
  // Flushes under way on this thread (a received packet's answer nests
  // one), and whether the layer below reported its queue empty meanwhile,
  // from inside a send that it wrote at once: the flush goes on with the
  // next batch itself, and the user hears of it once the flush is over.
  int flushing_ = 0;
  bool drained_in_flush_ = false;
  state_t state_;
  object<mbedtls_ctx> context_;
  object<mbedtls> engine_;
  errlog log_;
};

// A TLS endpoint without a transport, for the multiplexer's SSL channel:
// the caller moves the encrypted bytes of the channel itself. Once TLS has
// failed every operation but handshake_done throws
// vexa::exception::function("check_error"). Calls may come from any thread;
// they take the library lock.
class SSLFilter {
public:
  SSLFilter() = default;
  SSLFilter(const SSLFilter&) = delete;
  SSLFilter& operator=(const SSLFilter&) = delete;
  virtual ~SSLFilter();

  // The records to send for plaintext (none while the handshake runs: the
  // plaintext then waits for it). Throws "flush" when TLS fails.
  virtual netbuf encrypt(const netbuf& plaintext) = 0;
  // The plaintext that encrypted bytes of the peer yield, possibly none;
  // handshake answers wait in take_output.
  virtual netbuf decrypt(const netbuf& encrypted) = 0;
  // Encrypted bytes waiting to be sent: handshake records and alerts.
  virtual netbuf take_output() = 0;
  virtual bool handshake_done() = 0;
};

// A filter on context; a client's first handshake message is waiting in
// take_output when it returns. name prefixes the log lines. Throws "flush"
// when the handshake cannot begin.
object<SSLFilter> mbedtls_create_filter(const object<mbedtls_ctx>& context, bool server, const std::string& name);

}  // namespace vexa
