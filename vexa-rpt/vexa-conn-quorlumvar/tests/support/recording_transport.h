#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "base/threads/locks.h"

// A hand-driven transport for the layers that sit on one, and the small
// helpers their tests share with it.

namespace transport_double {

// Another handle on the same object, through one of its bases.
template <class To, class From>
vexa::object<To> as(const vexa::object<From>& handle) {
  return vexa::object<To>(handle.get());
}

// Whether another thread can take the library lock, that is whether the
// calling thread does not hold it. Waits a generous while before it says no.
inline bool library_lock_is_free() {
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  std::thread taker([taken] {
    const vexa::library_lock lock;
    taken->set_value();
  });
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    taker.join();
    return true;
  }
  taker.detach();
  return false;
}

// The transport below: records what is sent and told, and answers the
// control calls with values a test can recognise. Delivers into its sink
// through its own handle, which its disconnect drops, as a real transport
// lets go of its sink when it ends.
class recording_transport : public rptTransport {
public:
  static constexpr int64_t last_received_value = 4711;

  void send(const netbuf& message) override { sends.push_back(message.to_string()); }
  void disconnect() override {
    if (check_lock) lock_free_at_disconnect = library_lock_is_free();
    ++disconnects;
    sink = vexa::object<rptTransportSink>();
  }
  void set_sink(const vexa::object<rptTransportSink>& to) override { sink = to; }
  void no_delay() override { ++no_delays; }
  int64_t last_received() override { return last_received_value; }
  void ioctl(const std::string& name, std::string& value) override { value = "below:" + name; }

  void deliver(const std::string& bytes) { sink->received(netbuf::from_string(bytes)); }
  std::string all_sent() const {
    std::string all;
    for (const std::string& block : sends) all += block;
    return all;
  }

  vexa::object<rptTransportSink> sink;
  std::vector<std::string> sends;
  int disconnects = 0;
  bool check_lock = false;
  bool lock_free_at_disconnect = false;
  int no_delays = 0;
};

}  // namespace transport_double
