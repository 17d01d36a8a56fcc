#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"

namespace fuzz_support {

// The transport below a layer under test, as the peer's end: what the
// layer sends goes to on_send (nowhere by default), deliver hands the
// peer's bytes to the layer, and a disconnect lets go of the layer as a
// real transport does.
class peer_transport : public rptTransport {
public:
  void send(const netbuf& message) override {
    if (on_send) on_send(message);
  }
  void disconnect() override {
    disconnected = true;
    sink_ = vexa::object<rptTransportSink>();
  }
  void set_sink(const vexa::object<rptTransportSink>& sink) override { sink_ = sink; }
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override { throw vexa::exception::function("ioctl"); }

  // False once the layer has disconnected (nothing is delivered then).
  bool deliver(const netbuf& bytes) {
    if (!sink_) return false;
    const vexa::object<rptTransportSink> sink = sink_;
    sink->received(bytes);
    return true;
  }

  std::function<void(const netbuf&)> on_send;
  bool disconnected = false;

private:
  vexa::object<rptTransportSink> sink_;
};

// Another handle on the same managed object, through one of its bases.
template <class To, class From>
vexa::object<To> as(const vexa::object<From>& handle) {
  return vexa::object<To>(handle.get());
}

}  // namespace fuzz_support
