#pragma once

#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"

// The roles at the ends of a streaming connection. The desktop plug-in's
// runners implement the transports and feed the sinks; the engine's
// encoder and decoder implement the sinks and talk back only through their
// transport.

namespace vskr {

// What carries a side's protocol bytes to the peer.
class transport_i : public virtual vexa::refc_obj_class {
public:
  // Bytes to the peer, in the order of the calls.
  virtual void send(const netbuf& data) = 0;
  // Ends the connection; the side that calls it sends nothing afterwards.
  virtual void disconnect() = 0;
  // A text to show to the user.
  virtual void message(const std::string& text) = 0;
};

// A transport that also keeps a copy of the peer's protocol bytes for the
// session recording.
class transport_rec_i : public transport_i {
public:
  // Bytes that the recording takes as if the peer had sent them.
  virtual void record(const netbuf& data) = 0;
};

// What receives a connection's bytes. Both calls come from any thread and
// return at once; the work happens on the sink's own executor.
class sink_i : public virtual vexa::refc_obj_class {
public:
  // Ends the protocol; later deliveries are dropped.
  virtual void stop() = 0;
  // The next bytes of the peer, in the order of arrival.
  virtual void received(const netbuf& data) = 0;
};

}  // namespace vskr
