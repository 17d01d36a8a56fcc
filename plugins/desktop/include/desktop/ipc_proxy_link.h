#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/core/refc.h"
#include "base/tasks/timed_task.h"
#include "desktop/ipc2.h"
#include "vskr/sharing/encoder_proxy.h"

namespace desktop {

// The encoder proxies' link over one connection of the local channel.
class ipc_proxy_connection final : public vskr::proxy_connection {
public:
  explicit ipc_proxy_connection(vexa_abi::refc_obj<vexa::ipc2::transport> link) : link_(std::move(link)) {}
  bool send(const netbuf& packet) override { return link_->send(packet); }

private:
  vexa_abi::refc_obj<vexa::ipc2::transport> link_;
};

// Feeds the messages of one connection to the proxy end (the plug-in's
// client or the stream process's server) that make builds for it once the
// connection is up. The first message that the end refuses leaves it dead;
// the connection is closed then, so that the other process hears of it
// instead of sending into the void. Reading runs on the scheduler pool.
template <class End>
class ipc_proxy_receiver final : public vexa::ipc2::receiver {
public:
  using factory = std::function<vexa::refc_obj<End>(vexa::refc_obj<vskr::proxy_connection>)>;

  explicit ipc_proxy_receiver(factory make) : make_(std::move(make)) {}

  void add_ref() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void connected(vexa::ipc2::transport* link) override {
    vexa_abi::refc_obj<vexa::ipc2::transport> held(link);
    vexa::refc_obj<End> end = make_(vexa::refc_obj<vskr::proxy_connection>(new ipc_proxy_connection(held)));
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = std::move(held);
    end_ = std::move(end);
    changed_.notify_all();
  }
  void received(const netbuf& message) override {
    end_->received_packet(message);
    if (!end_->alive()) link_->close();
  }
  void broken() override { end_->broken_pipe(); }
  vexa::executor executor() override { return vexa::scheduler_pool(); }

  // The end, once the connection is up; empty when it did not come up
  // within a minute.
  vexa::refc_obj<End> end() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return bool(end_); });
    return end_;
  }

private:
  const factory make_;
  std::atomic<int32_t> count_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  vexa_abi::refc_obj<vexa::ipc2::transport> link_;
  vexa::refc_obj<End> end_;
};

}  // namespace desktop
