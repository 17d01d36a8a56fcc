#pragma once

#include <cstdint>
#include <string>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "base/tasks/executor.h"

namespace vexa {

// Relay packets over a byte stream: each packet travels as its length in
// decimal digits, a line feed and the payload; a line "OK" is a keep-alive.
//
// To the layer above it is an rptTransport of whole packets, to the channel
// below an rptTransportSink. Every notification upward (a packet, the end)
// runs as a task on the executor given at construction, never on the thread
// that delivered the bytes and never with the library lock held by this
// class. The object must live in a vexa::object: it keeps itself alive while
// it tells its neighbours of the end.
//
// Protocol errors end the connection as disconnect() does: a negative
// length, a length above k_max_packet, or no line feed within the first
// k_max_line bytes of the unread input. A length line without digits reads
// as 0.
class rptPacket : public rptTransport, public rptTransportSink {
public:
  // The largest payload accepted from the peer (16 MiB).
  static constexpr int32_t k_max_packet = 16 * 1024 * 1024;
  // The length line and its line feed lie within this many bytes.
  static constexpr int k_max_line = 20;

  // executor must not be empty.
  explicit rptPacket(const vexa::executor& executor);
  ~rptPacket() override;
  rptPacket(const rptPacket&) = delete;
  rptPacket& operator=(const rptPacket&) = delete;

  // Attaches the channel below and sends, as one block, what was sent
  // before. The caller makes this object the transport's sink itself.
  void start(const vexa::object<rptTransport>& transport);

  // Frames one packet; it waits for start when no transport is attached
  // yet. Failures of the transport's send throw to the caller.
  void send(const netbuf& payload) override;
  // Drops both neighbours, disconnects the one below and tells the one
  // above broken, once. Later calls do nothing.
  void disconnect() override;
  void set_sink(const vexa::object<rptTransportSink>& sink) override;
  // Swallows every failure, a missing transport included.
  void no_delay() override;
  // Both throw vexa::exception "get" without a transport.
  int64_t last_received() override;
  void ioctl(const std::string& name, std::string& value) override;

  // From the channel below.
  void broken() override;
  void queue_empty() override;
  void received(const netbuf& bytes) override;

private:
  // Posts every complete packet of the receive buffer to the sink and
  // removes it. Throws vexa::exception "received" on a protocol error.
  // Library lock held.
  void frame_packets_();

  const vexa::executor executor_;
  vexa::object<rptTransportSink> sink_;
  vexa::object<rptTransport> transport_;
  netbuf receive_buffer_;
  netbuf pending_output_;
};

}  // namespace vexa
