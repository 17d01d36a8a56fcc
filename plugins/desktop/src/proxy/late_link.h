#pragma once

#include <atomic>
#include <mutex>

#include "base/core/refc.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/timed_task.h"
#include "desktop/ipc2.h"
#include "vskr/sharing/encoder_proxy.h"

namespace vskr::proxy {

// The connection under a proxy end, which exists before its connection of
// the local channel does: sends fail until attach, and after close.
class late_link final : public proxy_connection {
public:
  // Runs before a failed send is logged: the stream process takes its log
  // filter off there, since the filter sends through this link.
  using failure_hook = void (*)();

  explicit late_link(failure_hook on_failure) : on_failure_(on_failure) {}

  // The end's log, for the line of a send without a connection.
  void set_log(const vexa::errlog* log) { log_ = log; }
  void attach(vexa::ipc2::transport* link) {
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = vexa_abi::refc_obj<vexa::ipc2::transport>(link);
  }
  // Closes the connection; false when there never was one.
  bool close() {
    const vexa_abi::refc_obj<vexa::ipc2::transport> link = current();
    if (!link) return false;
    link->close();
    return true;
  }

  bool send(const netbuf& packet) override {
    const vexa_abi::refc_obj<vexa::ipc2::transport> link = current();
    if (link && link->send(packet)) return true;
    if (on_failure_) on_failure_();
    if (!link && log_) log_->log("no connection established");
    return false;
  }

private:
  vexa_abi::refc_obj<vexa::ipc2::transport> current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
  }

  const failure_hook on_failure_;
  const vexa::errlog* log_ = nullptr;
  mutable std::mutex mutex_;
  vexa_abi::refc_obj<vexa::ipc2::transport> link_;
};

// The receiver of one proxy end's connection. A receiver of its own, since
// the channel's received would meet the encoder's received on the plug-in
// end. End has connected (the connection), arrived (a message) and
// broken_pipe.
template <class End>
class end_receiver final : public vexa::ipc2::receiver {
public:
  explicit end_receiver(vexa::refc_obj<End> end) : end_(std::move(end)) {}

  void add_ref() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void connected(vexa::ipc2::transport* link) override { end_->connected(link); }
  void received(const netbuf& message) override { end_->arrived(message); }
  void broken() override { end_->broken_pipe(); }
  vexa::executor executor() override { return vexa::scheduler_pool(); }

private:
  const vexa::refc_obj<End> end_;
  std::atomic<int32_t> count_{0};
};

}  // namespace vskr::proxy
