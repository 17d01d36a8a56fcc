#include "daemon/os_sys_v2.h"

#include <atomic>
#include <mutex>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/fut.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"

namespace daemon_impl {
namespace {

constexpr int64_t k_drain_wait_ms = 400;

// One run's events as the future of its exit code. The program's output
// goes to the service's log under the instance id, as the first
// generation's agent sessions log it, so that a run's output is seen in
// either generation.
class proc_to_fut final : public os_proc_cb {
public:
  explicit proc_to_fut(const std::string& instance_id) : instance_id_(instance_id), log_(instance_id_.c_str()) {}
  ~proc_to_fut() override {
    // Nobody will report this run's end any more.
    if (result_.status() == vexa::fut_pending) complete([&] {
        result_.set_exception(vexa::exception(started_ ? "not stopped" : "not started"));
      });
  }

  void error(const char* message) override {
    complete([&] { result_.set_exception(vexa::exception(message ? message : "")); });
  }
  void started(uint64_t) override { started_ = true; }
  void cout(const std::string& text) override { log_.log_fmt_s("%1%", text); }
  void stopped(int32_t exit_code) override {
    complete([&] { result_.set(exit_code); });
  }

  vexa::fut<int> result() const { return result_; }

private:
  // A second final event finds the future set already: it changes nothing.
  template <class Set>
  static void complete(Set set) {
    try {
      set();
    } catch (const vexa::exception&) {
    }
  }

  const std::string instance_id_;
  const vexa::errlog log_;
  vexa::fut<int> result_;
  std::atomic<bool> started_{false};
};

class wrp final : public os_sys {
public:
  explicit wrp(os_sys_v2& control) : control_(control) {}

  vexa::fut<int> start(const std::string& instance_id, const std::map<std::string, std::string>& parameters,
                       const std::string& executable, const std::vector<std::string>& arguments) override {
    const vexa::refc_obj<proc_to_fut> receiver(new proc_to_fut(instance_id));
    const vexa::fut<int> result = receiver->result();
    control_.start(vexa::refc_obj<os_proc_cb>(receiver.raw()), parameters, executable, arguments);
    return result;
  }

  vexa::fut<int> running(const daemon_client::ifc_caller_info& caller,
                         const std::map<std::string, std::string>& parameters) override {
    const vexa::refc_obj<proc_to_fut> receiver(new proc_to_fut("running"));
    const vexa::fut<int> result = receiver->result();
    control_.running_cb(caller, vexa::refc_obj<os_proc_cb>(receiver.raw()), parameters);
    return result;
  }

private:
  os_sys_v2& control_;
};

std::mutex g_provided_lock;
os_sys_v2* g_provided_control = nullptr;
os_sys_v2_agent_proxy* g_provided_proxy = nullptr;

std::atomic<os_sys_v2*> g_control{nullptr};
std::atomic<os_sys_v2_agent_proxy*> g_proxy{nullptr};

}  // namespace

os_sys* os_sys_v2::v1(os_sys_v2& control) { return new wrp(control); }

void provide_v2(os_sys_v2& control, os_sys_v2_agent_proxy& proxy) {
  const std::lock_guard<std::mutex> hold(g_provided_lock);
  g_provided_control = &control;
  g_provided_proxy = &proxy;
}

void enable_v2() {
  const std::lock_guard<std::mutex> hold(g_provided_lock);
  if (g_proxy.load() || !g_provided_proxy) return;
  g_control = g_provided_control;
  g_proxy = g_provided_proxy;
  // Lives as long as the process: a run's completion may still be on its
  // way through it.
  os_sys::replace(os_sys_v2::v1(*g_provided_control));
}

os_sys_v2* v2_control() { return g_control.load(); }

os_sys_v2_agent_proxy* v2_agent_proxy() { return g_proxy.load(); }

vexa::queued_executor& control_queue() {
  static vexa::queued_executor* const queue = new vexa::queued_executor(vexa::scheduler_pool());
  return *queue;
}

void stop_and_drain() {
  if (os_sys_v2_agent_proxy* const proxy = v2_agent_proxy()) proxy->stop();
  vexa::fut<bool> drained;
  control_queue().execute(vexa::runnable_of([drained]() mutable { drained.set(true); }));
  drained.wait(k_drain_wait_ms, false);
}

}  // namespace daemon_impl
