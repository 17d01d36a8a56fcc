#include <string>

#include "vexa-rpt/tcp/netmt.h"

namespace vexa {

namespace {

// Applies the settings to the connected transport before the inner sink
// sees it. Settings that cannot be applied leave the connection as it is:
// it is still usable, so the attempt does not fail over them.
class c_netmt_connect_sink_filter final : public i_netmt_connect_sink {
public:
  c_netmt_connect_sink_filter(const refc_obj<i_netmt_connect_sink>& inner,
                              const refc_obj<i_netmt_connection_settings>& settings)
      : inner_(inner), settings_(settings) {
    g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~c_netmt_connect_sink_filter() override { g_netmt_accept_connection_counter.fetch_sub(1); }
  c_netmt_connect_sink_filter(const c_netmt_connect_sink_filter&) = delete;
  c_netmt_connect_sink_filter& operator=(const c_netmt_connect_sink_filter&) = delete;

  const std::string& name() override { return inner_->name(); }

  void failed(const exception& reason) override { inner_->failed(reason); }

  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    try {
      settings_->apply(transport);
    } catch (...) {
    }
    inner_->accepted(transport, sink);
  }

private:
  const refc_obj<i_netmt_connect_sink> inner_;
  const refc_obj<i_netmt_connection_settings> settings_;
};

}  // namespace

refc_obj<i_netmt_connect_sink> i_netmt_connection_settings::create_netmt_connect_sink_filter(
    const refc_obj<i_netmt_connect_sink>& sink, const refc_obj<i_netmt_connection_settings>& settings) {
  if (!settings) return sink;
  return refc_obj<i_netmt_connect_sink>(new c_netmt_connect_sink_filter(sink, settings));
}

}  // namespace vexa
