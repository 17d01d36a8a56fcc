#pragma once

#include <string>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/rpc/rpt_transport.h"
#include "common/session/control_rpc.h"

// The server's end of a session's "QUORRPC" channel in a test: each call
// frame the session's RPC wrapper sends is cut into its call id, function
// code and arguments and answered at once with what answer() gives; frames
// that carry the session's results of the server's own calls go to
// result(). The wrapper owns this transport, so it is attached, not held.
class rpc_server_end : public rptTransport {
public:
  void attach(vexa::rpcWrapper* wrapper) { wrapper_ = wrapper; }

  void send(const netbuf& message) override {
    const int line_end = message.find('\n');
    if (line_end < 0) throw vexa::exception::function("rpc_server_end");
    const std::string header = netbuf(message, 0, line_end).to_string();
    netbuf packet(message, line_end + 1, message.size() - line_end - 1);
    if (header.rfind("result", 0) == 0) {
      result(header, packet);
      return;
    }
    long long code = 0;
    vexa_packet<long long>::pop(packet, code);
    netbuf reply = netbuf::from_string("result " + header + "\n");
    reply.append(answer(code, packet));
    wrapper_->received(reply);
  }
  void disconnect() override {}
  void set_sink(const vexa::object<rptTransportSink>&) override {}
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override { throw vexa::exception::function("ioctl"); }

protected:
  // The reply packet to a call: its status and value as the server sends
  // them. Runs on the caller's thread.
  virtual netbuf answer(long long code, const netbuf& arguments) = 0;
  virtual void result(const std::string&, const netbuf&) {}

  // Success without a value.
  static netbuf success() {
    netbuf status;
    vexa_packet<long long>::push(status, 2);
    return status;
  }

private:
  vexa::rpcWrapper* wrapper_ = nullptr;
};

// A reply holding a value: the nested packet that fill writes, then the
// value status.
template <class F>
netbuf value_reply(F&& fill) {
  netbuf nested;
  fill(nested);
  netbuf reply;
  vexa_packet<netbuf>::push(reply, nested);
  vexa_packet<long>::push(reply, 3);
  return reply;
}

// A control RPC object whose calls reach server.
template <class Server>
vexa::object<quor::control_rpc> control_rpc_on(Server* server) {
  const vexa::object<rptTransport> transport(server);
  const vexa::object<vexa::rpcWrapper> wrapper(
      new vexa::rpcWrapper(transport, vexa::object<vexa::rpcWrapperSink>()));
  server->attach(wrapper.get());
  return vexa::object<quor::control_rpc>(new quor::control_rpc(wrapper));
}
