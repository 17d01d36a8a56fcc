#include "vexa-rpt/session-mux/message_channel.h"

#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/threads/locks.h"

namespace vexa {

namespace {

// Pops one field of type T off the end of message, or leaves message as it
// was when the field is short or broken.
template <class T>
bool pop_whole_field(netbuf& message, T& value) {
  netbuf rest(message);
  try {
    vexa_packet<T>::pop(rest, value);
  } catch (const exception&) {
    value = T();
    return false;
  }
  message = std::move(rest);
  return true;
}

}  // namespace

rptMsg::rptMsg(const object<rptMsgSink>& sink) : sink_(sink) {}

rptMsg::~rptMsg() = default;

void rptMsg::start(const object<rptTransport>& transport) {
  const library_lock lock;
  transport_ = transport;
}

void rptMsg::send(const std::string& name, netbuf& payload) {
  vexa_packet<std::string>::push(payload, name);
  vexa_packet<int>::push(payload, 0);
  const library_lock lock;
  if (!transport_) throw exception::function("send");
  transport_->send(payload);
}

rptMsgCall rptMsg::call(const std::string& name) { return rptMsgCall(object<rptMsg>(this), name); }

void rptMsg::stop() {
  static const errlog log("vexa::rptMsg::stop");
  log.log_fmt("stop");
  object<rptTransport> transport;
  object<rptMsgSink> sink;
  {
    const library_lock lock;
    std::swap(transport, transport_);
    std::swap(sink, sink_);
  }
  if (transport) {
    try {
      transport->disconnect();
    } catch (...) {
    }
  }
  if (sink) {
    try {
      sink->broken();
    } catch (...) {
    }
  }
}

void rptMsg::received(const netbuf& message) {
  // The sink may stop this channel, and the transport then lets go of it.
  object<rptMsg> self;
  bool failed = false;
  {
    const library_lock lock;
    netbuf payload(message);
    int reserved = 0;
    std::string name;
    if (pop_whole_field(payload, reserved)) pop_whole_field(payload, name);
    if (!sink_) return;
    self = object<rptMsg>(this);
    const object<rptMsgSink> sink = sink_;
    try {
      sink->message(self, name, payload);
    } catch (...) {
      failed = true;
    }
  }
  if (failed) stop();
}

void rptMsg::broken() { stop(); }

void rptMsg::queue_empty() {}

rptMsgCall::rptMsgCall(const object<rptMsg>& channel, std::string name)
    : channel_(channel), name_(std::move(name)) {}

void rptMsgCall::operator!() {
  netbuf message(payload_);
  channel_->send(name_, message);
}

}  // namespace vexa
