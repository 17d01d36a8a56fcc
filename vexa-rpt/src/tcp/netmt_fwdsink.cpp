/*
 * Carries sink calls over to the executor of the target that is to receive them.
 * forward_to_executor wraps the target in a c_fwdsink, which packs each call into a heap record
 * and posts it; the record's run makes the real call and its del frees it. The forwarder gives up
 * its target on broken, so whatever is called on it afterwards is ignored.
 */
#include <memory>
#include <utility>

#include "base/tasks/runnable.h"
#include "vexa-rpt/tcp/netmt.h"

namespace vexa {

namespace {

// One sink call on its way to the target's executor. The record owns what
// the call carries, so a received block stays unhandled until the target's
// received has run (or the task was dropped).
struct forwarded_call {
  enum class kind_t { broken, queue_empty, received };

  forwarded_call(refc_obj<i_netmt_sink> target_sink, kind_t call_kind)
      : target(std::move(target_sink)), kind(call_kind) {}

  refc_obj<i_netmt_sink> target;
  kind_t kind;
  // Set for broken alone, where run dereferences it unchecked. data and handled are filled for
  // received alone.
  std::unique_ptr<exception> reason;
  netbuf data;
  netmt_packet_handled handled;

  // Exceptions from the target end here and do not reach the executor. The record is not freed in
  // this function; that is left to del.
  static void run(void* arg) {
    auto* call = static_cast<forwarded_call*>(arg);
    try {
      switch (call->kind) {
        case kind_t::broken:
          call->target->broken(*call->reason);
          break;
        case kind_t::queue_empty:
          call->target->queue_empty();
          break;
        case kind_t::received:
          call->target->received(call->data, call->handled);
          break;
      }
    } catch (...) {
    }
  }
  static void del(void* arg) { delete static_cast<forwarded_call*>(arg); }
};

class c_fwdsink final : public i_netmt_sink {
public:
  explicit c_fwdsink(refc_obj<i_netmt_executor_sink> target) : target_(std::move(target)) {
    g_netmt_sink_counter.fetch_add(1);
  }
  ~c_fwdsink() override { g_netmt_sink_counter.fetch_sub(1); }
  c_fwdsink(const c_fwdsink&) = delete;
  c_fwdsink& operator=(const c_fwdsink&) = delete;

  // The last call that gets through: moving target_ out turns later calls into no-ops and drops
  // the forwarder's reference to the target. Records posted earlier hold references of their own
  // and are unaffected.
  void broken(const exception& reason) override {
    if (!target_) return;
    const refc_obj<i_netmt_executor_sink> target = std::move(target_);
    const vexa::executor ex = target->executor();
    auto call = std::make_unique<forwarded_call>(target, forwarded_call::kind_t::broken);
    // Copied because the caller's exception may be gone by the time the task runs.
    call->reason = std::make_unique<exception>(reason);
    post(ex, std::move(call));
  }

  void received(netbuf& data, netmt_packet_handled& handled) override {
    if (!target_) return;
    const vexa::executor ex = target_->executor();
    auto call = std::make_unique<forwarded_call>(target_, forwarded_call::kind_t::received);
    // Swapping moves the block and its handled token into the record without copying, and leaves
    // the caller with the record's empty ones.
    call->data.swap(data);
    call->handled.swap(handled);
    post(ex, std::move(call));
  }

  void queue_empty() override {
    if (!target_) return;
    const vexa::executor ex = target_->executor();
    post(ex, std::make_unique<forwarded_call>(target_, forwarded_call::kind_t::queue_empty));
  }

private:
  // The executor takes the record over, also when it drops it unrun.
  static void post(const vexa::executor& ex, std::unique_ptr<forwarded_call> call) {
    ex.execute(runnable{&forwarded_call::run, &forwarded_call::del, call.release()});
  }

  refc_obj<i_netmt_executor_sink> target_;
};

}  // namespace

// The forwarder holds a reference to this object, so the target lives at least until the forwarder
// has heard broken or is itself released.
refc_obj<i_netmt_sink> i_netmt_executor_sink::forward_to_executor() {
  return refc_obj<i_netmt_sink>(new c_fwdsink(refc_obj<i_netmt_executor_sink>(this)));
}

}  // namespace vexa
