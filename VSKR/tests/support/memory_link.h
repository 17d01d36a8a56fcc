#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/net-buffers/netbuf.h"
#include "vskr/sharing/encoder_proxy.h"

namespace vskr_testing {

// One direction of the local link between the two proxies, in memory:
// packets sent into it reach the receiving proxy on a thread of the link,
// one at a time and in order, as the link's receiving thread delivers them.
class memory_link final : public vskr::proxy_connection {
public:
  memory_link();
  ~memory_link() override;

  // The proxy that receives; none drops what is sent.
  void connect(vskr::encoder_proxy_base* receiver);
  // While held, packets are taken and dropped.
  void hold(bool on);
  // Once refused, sends answer false.
  void refuse() { refused_ = true; }
  // Waits until every packet sent has been delivered; false when that took
  // longer than the bound.
  bool drained();
  // Stops the delivery thread; nothing is delivered afterwards.
  void close();

  bool send(const netbuf& packet) override;

private:
  void deliver();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<netbuf> queue_;
  vskr::encoder_proxy_base* receiver_ = nullptr;
  bool busy_ = false;
  bool held_ = false;
  bool closed_ = false;
  std::atomic<bool> refused_{false};
  std::thread thread_;
};

}  // namespace vskr_testing
