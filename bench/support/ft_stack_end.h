#pragma once

// One side of a file transfer over a support session's data path: a
// session end (see session_stack.h) whose plug-in socket channel carries a
// file-transfer side's packets both ways, as the host's socket transport
// does (each packet sent whole on the socket's channel of the reliable
// channel, each packet received handed to the plug-in's socket).
//
// The side's sending end is the engine tests' loopback, linked to this
// end's channel sink; it notes every packet, so the owner clears its notes
// while the side runs.

#include <deque>
#include <mutex>

#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "session_stack.h"

namespace bench {

// The plug-in socket's sub-channel of the reliable channel.
constexpr int32_t k_filexfer_channel = 1;

class ft_stack_end : public session_end {
public:
  explicit ft_stack_end(bool desk) : session_end(desk) {}

  // From now on, packets of the channel go to socket; those that came
  // before go first, in order.
  void attach(plugin_abi::socket_sink* socket) {
    std::deque<netbuf> early;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      early.swap(early_);
      socket_ = socket;
    }
    for (netbuf& packet : early) socket->received(packet.get_ptr());
  }

  // What the side's loopback links to: the peer's socket, as this side
  // sees it.
  plugin_abi::socket_sink* channel_sink() { return &outgoing_; }

  void received_channel(int32_t channel, const netbuf& payload) override {
    if (channel != k_filexfer_channel) return;
    plugin_abi::socket_sink* target = nullptr;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (!socket_) {
        early_.push_back(payload);
        return;
      }
      target = socket_;
    }
    netbuf copy = payload;
    target->received(copy.get_ptr());
  }

private:
  // Sends what the side's loopback hands it on the channel; it lives as
  // long as the end, so its counts are never asked for.
  class outgoing final : public plugin_abi::socket_sink {
  public:
    explicit outgoing(ft_stack_end& owner) : owner_(owner) {}
    void add_ref() override {}
    void release() override {}
    int32_t version() override { return 1; }
    void stop() override {}
    void start() override {}
    void reserved() override {}
    int32_t received(void* buffer) override {
      owner_.send(k_filexfer_channel, netbuf(buffer, true));
      return 0;
    }
    int32_t local_message(void*) override { return 0; }

  private:
    ft_stack_end& owner_;
  };

  std::mutex mutex_;
  plugin_abi::socket_sink* socket_ = nullptr;
  std::deque<netbuf> early_;
  outgoing outgoing_{*this};
};

}  // namespace bench
