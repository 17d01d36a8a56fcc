// The far end of the channel tests: connects to the socket named on the
// command line and sends every message back as it came, until the
// connection ends. Exits 0 when it ended as broken, 2 when it could not
// connect.
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/init.h"
#include "base/timed_task.h"
#include "base/xstd.h"
#include "desktop/ipc2.h"

namespace {

class echo final : public vexa::ipc2::receiver {
public:
  void add_ref() override {}
  void release() override {}

  void connected(vexa::ipc2::transport* link) override { link_ = link; }
  void received(const netbuf& message) override { link_->send(message); }
  void broken() override {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
    changed_.notify_all();
  }
  vexa::executor executor() override { return vexa::scheduler_pool(); }

  void wait_broken() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return broken_; });
  }

private:
  vexa::ipc2::transport* link_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool broken_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_ipc_peer <socket name>\n");
    return 1;
  }
  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;
  (void)companion;
  static echo peer;
  const vexa_abi::refc_obj<vexa::ipc2::transport> link = vexa::ipc2::connect(&peer, argv[1], vexa::ipc2::k_throw);
  peer.wait_broken();
  return 0;
}
