#pragma once

#include <string>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"

namespace vexa {

class rptMsg;

// The receiver of named messages, implemented by the session. The order of
// the virtual operations is part of the interface.
class rptMsgSink {
public:
  rptMsgSink() = default;
  rptMsgSink(const rptMsgSink&) = delete;
  rptMsgSink& operator=(const rptMsgSink&) = delete;
  virtual ~rptMsgSink() = default;

  // The channel has stopped; nothing follows. Called without the library
  // lock.
  virtual void broken() = 0;
  // One message: the channel (for replies), its name and its payload, from
  // which the sink pops the fields it expects. Called with the library lock
  // held, so the sink may send on the channel. What it throws stops the
  // channel.
  virtual void message(const vexa::object<rptMsg>& channel, const std::string& name, netbuf& payload) = 0;
};

class rptMsgCall;

// Named messages over one transport ("QUORMSG"). One transfer holds one
// message, read from its end: a reserved int (0 when sent, ignored when
// received), the name as a packet string, and before them the caller's
// payload fields.
//
// The object must live in a vexa::object: it hands counted references to
// itself to its sink.
class rptMsg : public rptTransportSink {
public:
  explicit rptMsg(const vexa::object<rptMsgSink>& sink);
  ~rptMsg() override;
  rptMsg(const rptMsg&) = delete;
  rptMsg& operator=(const rptMsg&) = delete;

  // Takes the transport to send on, replacing any earlier one. The caller
  // has opened it with this object as its sink.
  void start(const vexa::object<rptTransport>& transport);
  // Appends the name and the reserved field to payload (the caller's
  // buffer changes) and sends it. Throws vexa::exception ":Error in 'send'"
  // without a transport (before start, after stop); failures of the
  // transport reach the caller.
  void send(const std::string& name, netbuf& payload);
  // A builder for one message of the given name on this channel.
  rptMsgCall call(const std::string& name);
  // Disconnects the transport and tells the sink broken, each once, after
  // the library lock is released (unless the caller holds it); exceptions
  // of either are swallowed. Later messages are dropped.
  void stop();

  // From the transport. A transfer too short for the reserved field or the
  // name is delivered with an empty name and its bytes left as payload.
  void received(const netbuf& message) override;
  void broken() override;
  void queue_empty() override;

private:
  vexa::object<rptMsgSink> sink_;
  vexa::object<rptTransport> transport_;
};

// Composes one message: append packet fields to payload(), then send with
// operator!. Nothing is sent before that.
class rptMsgCall {
public:
  rptMsgCall(const vexa::object<rptMsg>& channel, std::string name);

  netbuf& payload() { return payload_; }
  // Sends the payload as it stands under the builder's name; the builder
  // keeps its payload unchanged, so a second ! sends the same message
  // again. Throws as rptMsg::send.
  void operator!();

private:
  vexa::object<rptMsg> channel_;
  std::string name_;
  netbuf payload_;
};

}  // namespace vexa
