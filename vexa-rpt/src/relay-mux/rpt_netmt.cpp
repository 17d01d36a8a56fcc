#include "vexa-rpt/relay-mux/rpt_netmt.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/threads/semaphore.h"
#include "rpt_netmt_transport.h"

namespace vexa {

namespace {

class c_rpt_netmt_connect_sink final : public rpt_netmt_connect_sink, public i_netmt_connect_sink {
public:
  c_rpt_netmt_connect_sink(std::string name, const vexa::executor& executor)
      : executor_(executor.empty() ? executor::immediate() : executor), name_(std::move(name)) {
    g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~c_rpt_netmt_connect_sink() override { g_netmt_accept_connection_counter.fetch_sub(1); }
  c_rpt_netmt_connect_sink(const c_rpt_netmt_connect_sink&) = delete;
  c_rpt_netmt_connect_sink& operator=(const c_rpt_netmt_connect_sink&) = delete;

  object<rptTransport> get_transport() override {
    outcome_.wait();
    std::lock_guard<std::mutex> hold(mutex_);
    if (failure_) throw exception(*failure_);
    return transport_;
  }

  refc_obj<i_netmt_connect_sink> get_connect_sink(const object<rptTransportSink>& user_sink) override {
    object<rptTransportSink> replaced = user_sink;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      std::swap(user_sink_, replaced);
    }
    return refc_obj<i_netmt_connect_sink>(this);
  }

  const std::string& name() override { return name_; }

  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    const object<netmt_2_tr> adapter(new netmt_2_tr(transport));
    object<rptTransport> replaced(adapter.get());
    object<rptTransportSink> user_sink;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      user_sink = user_sink_;
    }
    adapter->set_sink(user_sink);
    const refc_obj<netmt_2_tr::fwdsink> receiver(new netmt_2_tr::fwdsink(executor_, adapter));
    sink = receiver->forward_to_executor();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      std::swap(transport_, replaced);
    }
    outcome_.post();
  }

  void failed(const exception& reason) override {
    std::optional<exception> replaced(reason);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      std::swap(failure_, replaced);
    }
    outcome_.post();
  }

private:
  const vexa::executor executor_;
  const std::string name_;
  semaphore outcome_{2147483647, 0};
  // Guards the three below; what they replace is let go outside it, since
  // the last handle of a sink or a transport may run its destruction.
  std::mutex mutex_;
  object<rptTransportSink> user_sink_;
  object<rptTransport> transport_;
  std::optional<exception> failure_;
};

}  // namespace

refc_obj<rpt_netmt_connect_sink> rpt_netmt_connect_sink::create(const std::string& name, const qexecutor& executor) {
  return refc_obj<rpt_netmt_connect_sink>(new c_rpt_netmt_connect_sink(name, executor.exec));
}

}  // namespace vexa
