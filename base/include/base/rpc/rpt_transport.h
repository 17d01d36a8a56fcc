#pragma once

#include <cstdint>
#include <string>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"

// The message transport of the relay stack and its receiver. Both cross
// module boundaries as C++ objects, so the order of their virtual
// operations is part of the interface: new operations go at the end, never
// in between. Both are held through vexa::object<>.

class rptTransportSink;

class rptTransport {
public:
  rptTransport() = default;
  rptTransport(const rptTransport&) = delete;
  rptTransport& operator=(const rptTransport&) = delete;

  // Hands one whole message over; the peer's sink gets the same bytes in one
  // received call. Any thread. Failures throw vexa::exception.
  virtual void send(const netbuf& message) = 0;
  // Closes the transport and drops its link to the connection below. Any
  // thread.
  virtual void disconnect() = 0;
  // The receiver of everything that arrives from now on.
  virtual void set_sink(const vexa::object<rptTransportSink>& sink) = 0;
  virtual ~rptTransport();
  // Asks the connection below to send without delay.
  virtual void no_delay() = 0;
  // The relative time (milliseconds) of the last data received.
  virtual int64_t last_received() = 0;
  // A named control request with a text value in and out; a layer passes
  // names it does not know to the layer below. Unknown names throw
  // vexa::exception.
  virtual void ioctl(const std::string& name, std::string& value) = 0;
};

// Called by its transport, on the transport's own thread, one call at a
// time.
class rptTransportSink {
public:
  rptTransportSink() = default;
  rptTransportSink(const rptTransportSink&) = delete;
  rptTransportSink& operator=(const rptTransportSink&) = delete;

  // The name layers use in their log lines; empty unless a sink says.
  virtual std::string name();
  // One whole message.
  virtual void received(const netbuf& message) = 0;
  // The connection is lost; called once, and nothing follows.
  virtual void broken() = 0;
  // Everything sent so far has left the send queue.
  virtual void queue_empty() = 0;
  virtual ~rptTransportSink();
};

namespace vexa {

// Start-up of the connection module, called once by the host runtime's
// start-up: it makes what the automatic transport keeps for the whole
// process. Defined by the connection module; bundles, which carry none of
// it, never call it.
void init_conn();

}  // namespace vexa
