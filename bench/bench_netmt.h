#pragma once

// Sinks that the network benchmarks measure with: one that counts what
// arrives, one that keeps the transport a connect delivers.

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/net-buffers/netbuf.h"
#include "base/threads/semaphore.h"
#include "vexa-rpt/tcp/netmt.h"

namespace bench {

// Counts what arrives and wakes the benchmark once a target is reached, or
// when the connection ends, so that a broken run cannot hang.
class counting_sink : public vexa::i_netmt_sink {
public:
  void expect(int64_t bytes) { target_ += bytes; }
  void wait() { reached_.wait(); }

  void received(netbuf& data, vexa::netmt_packet_handled&) override {
    const int64_t before = got_;
    got_ += data.size();
    if (before < target_ && got_ >= target_) reached_.post();
  }
  void queue_empty() override {}
  void broken(const vexa::exception&) override { reached_.post(); }

private:
  std::atomic<int64_t> target_{0};
  int64_t got_ = 0;  // event thread only
  vexa::semaphore reached_{1, 0};
};

// Keeps what a connect delivered: the transport, or nothing on failure.
class connect_waiter : public vexa::i_netmt_connect_sink {
public:
  explicit connect_waiter(vexa::refc_obj<vexa::i_netmt_sink> sink) : sink_(std::move(sink)) {}

  void failed(const vexa::exception&) override { done_.post(); }
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                vexa::refc_obj<vexa::i_netmt_sink>& sink) override {
    transport_ = transport;
    sink = sink_;
    done_.post();
  }
  vexa::refc_obj<vexa::i_netmt_transport> wait() {
    done_.wait();
    return transport_;
  }

private:
  vexa::refc_obj<vexa::i_netmt_sink> sink_;
  vexa::refc_obj<vexa::i_netmt_transport> transport_;
  vexa::semaphore done_{1, 0};
};

}  // namespace bench
