#include "common/plugin-host/plugins.h"

#include <mutex>

#include "base/core/exception.h"
#include "common/plugin-host/plugin_host.h"
#include "common/session/session.h"

namespace quor_lumvar {

namespace {

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

session_plugins_factory& installed_factory() {
  static session_plugins_factory factory;
  return factory;
}

}  // namespace

void install_session_plugins_factory(session_plugins_factory factory) {
  std::lock_guard<std::mutex> guard(factory_mutex());
  installed_factory() = std::move(factory);
}

plugins::plugins() = default;
plugins::~plugins() = default;

void plugins::init(session& owner, bool client) {
  if (!host_) {
    session_plugins_factory factory;
    {
      std::lock_guard<std::mutex> guard(factory_mutex());
      factory = installed_factory();
    }
    if (!factory) throw vexa::exception::function("plugins");
    host_ = factory(owner);
    if (!host_) throw vexa::exception::function("plugins");
  }
  host_->init(client);
}

session_plugins_i& plugins::host() {
  if (!host_) throw vexa::exception::function("plugins");
  return *host_;
}

void plugins::query_server_plugins() { host().query_server_plugins(); }
void plugins::reconnected() { host().reconnected(); }
void plugins::reconnecting_session() { host().reconnecting_session(); }
void plugins::connected() { host().connected(); }
bool plugins::plugin_is_loaded(const std::string& name) { return host().plugin_is_loaded(name); }
bool plugins::session_message(const std::string& name, netbuf& payload) {
  return host().session_message(name, payload);
}
void plugins::received_channel(int32_t code, const netbuf& data) { host().received_channel(code, data); }
void plugins::plugins_handle_message(const std::string& text) { host().plugins_handle_message(text); }
void plugins::forward_to_deskop(const std::string& text) { host().forward_to_deskop(text); }
void plugins::forward_to_sysinfo(const std::string& packet) { host().forward_to_sysinfo(packet); }
void plugins::forward_to_sysinfo_init(const std::string& text) { host().forward_to_sysinfo_init(text); }
void plugins::remote_call(const std::string& text) { host().remote_call(text); }
void plugins::invoke_callback(const std::string& name, const netbuf& payload) {
  host().invoke_callback(name, payload);
}
void plugins::clear() { host().clear(); }

void plugins::plugins_prepare_download(const vexa::refc_obj<plugin_def>& definition) {
  host().plugins_prepare_download(definition);
}

void plugins::dump_counters() { plugin::dump_counters(); }

}  // namespace quor_lumvar
