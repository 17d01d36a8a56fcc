#include "common/plugin-host/plugin_startup.h"

#include <mutex>
#include <utility>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "common/config/build_info.h"
#include "common/channels/chat_plugin.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_lib.h"
#include "common/plugin-host/plugin_loading.h"
#include "common/plugin-host/plugin_negotiation.h"
#include "common/plugin-host/session_program.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/settings/settings.h"
#include "flags/item.h"

namespace quor_lumvar {

namespace plugin_counters {

std::atomic<int32_t> session_program_ifc{0};
std::atomic<int32_t> socket_trans_ifc{0};
std::atomic<int32_t> plugin_prepare{0};
std::atomic<int32_t> session_member_ifc{0};

}  // namespace plugin_counters

std::atomic<vexa::rec_mutex*> plugin_def::g_plugins_mtx{nullptr};
std::atomic<bool> plugin_def::g_use_installed_plugins_only{false};

void plugin_def::startup(const vexa::init::api_table* services, bool installed_only) {
  plugin::startup(services, installed_only);
  plugin::register_basic_plugins();
  // The agreement with the peer's host and the loading of the session's
  // plug-ins; the other seams stay as installed.
  plugin_host_seams seams = installed_plugin_host_seams();
  seams.plugin_init = negotiation::plugin_init;
  seams.handle_message = negotiation::handle_message;
  seams.handle_waiting_messages = negotiation::handle_waiting_messages;
  seams.update_pin_table = negotiation::update_pin_table;
  seams.prepare_libraries = loading::plugin_lib_load;
  install_plugin_host_seams(std::move(seams));
}

}  // namespace quor_lumvar

namespace plugin {

namespace {

const flag::item g_load_at_start("2018-01-20 QUORLUMVAR-4885 load plugins at program start", false);

using quor_lumvar::plugin_def;
using plugin_lib = quor_lumvar::session_program_ifc_imp::plugin_lib;

const vexa::errlog& plugins_log() {
  static const vexa::errlog log("plugins");
  return log;
}

std::atomic<void (*)()> g_chat_registration{&quor_lumvar::chat::register_chat_plugin};

// Bundles whose entry ran: never released, so never unloaded, also not by
// static destructors at the end of the process.
std::mutex& kept_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
std::vector<vexa::refc_obj<plugin_lib>>& kept_bundles() {
  static auto* const bundles = new std::vector<vexa::refc_obj<plugin_lib>>;
  return *bundles;
}

void keep_for_the_process(vexa::refc_obj<plugin_lib> bundle) {
  const std::lock_guard<std::mutex> hold(kept_mutex());
  kept_bundles().push_back(std::move(bundle));
}

plugin_register_ifc* plugin_registry(const char* caller) {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  auto* registry = host ? static_cast<plugin_register_ifc*>(host->query_api(k_plugin_register_api)) : nullptr;
  if (!registry) throw vexa::exception::function(caller);
  return registry;
}

// The program's information packets in the form the host takes.
template <const char* (*packet)(int&)>
const char* info_of(int32_t* length) {
  int size = 0;
  const char* bytes = packet(size);
  *length = size;
  return bytes;
}

}  // namespace

void startup(const vexa::init::api_table* services, bool installed_only) {
  static std::mutex once;
  const std::lock_guard<std::mutex> hold(once);
  if (plugin_def::g_plugins_mtx.load()) return;
  plugin_def::g_plugins_mtx.store(new vexa::rec_mutex);  // lives as long as the process
  plugin_def::g_use_installed_plugins_only.store(installed_only);
  if (!init_base(services)) return;

  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  using namespace quor_lumvar::plugin_counters;
  host->register_counter("session_program_ifc_count", &session_program_ifc);
  host->register_counter("socket_trans_ifc_count", &socket_trans_ifc);
  host->register_counter("plugin_prepare_count", &plugin_prepare);
  host->register_counter("session_member_ifc_cntr", &session_member_ifc);

  quor_lumvar::settings::startup(quor_lumvar::configuration_simple(""));
  get_root_state()->settings_init();
}

void register_basic_plugins() {
  plugin_register_ifc* registry = plugin_registry("register_basic_plugins");
  registry->plugin_info("main", &info_of<&plugin_main::info_packet>);
  registry->plugin_info("customization", &info_of<&plugin_customization::info_packet>);
  registry->plugin_info("previews", &info_of<&plugin_previews::info_packet>);

  if (const char* const* record = quor_lumvar::version_info()) {
    quorjson::element versions;
    quorjson::encode_map(versions, record);
    plugin::state_set(plugin_abi::state_ref(get_root_state()), "versions.main", versions);
  }

  if (void (*chat)() = g_chat_registration.load()) chat();
}

void set_chat_registration(void (*registration)()) { g_chat_registration.store(registration); }

void connect_settings(plugin_abi::plugin_info_function info) {
  plugin_registry("connect_settings")->plugin_info("connect", info);
}

void load_static_path(const std::string& path) {
  plugins_log().log_fmt_s("loading static lib %1%", path);
  // Declared outside the handlers: a bundle's exception is its own code,
  // so it must be gone before the bundle could be unloaded.
  vexa::refc_obj<plugin_lib> bundle;
  bool entered = false;
  try {
    bundle.reset(new plugin_lib(path));
    entered = true;
    if (bundle->entry(plugin_abi::g_init_ifc) != 0) throw vexa::exception::function("load_static_path");
    plugins_log().log("loaded");
  } catch (const vexa::exception& e) {
    plugins_log().log_fmt_s("err: %1%", e.what());
  } catch (...) {
  }
  // An entry that failed may still have started threads of the bundle's
  // runtime or left watchers, handlers or counters with the host: unloading
  // it would leave them running unmapped code. Only a bundle whose entry
  // never ran is unloaded (when its object goes here).
  if (entered) keep_for_the_process(std::move(bundle));
}

void program_startup(const vexa::init::api_table* services, bool instant_app, const program_plugins& plugins) {
  plugin_def::startup(services, !instant_app);
  if (plugins.register_gui_counters) plugins.register_gui_counters();
  connect_settings(&info_of<&plugin_connect::info_packet>);
  for (void (*registration)() :
       {plugins.register_recording_plugin, plugins.register_sysinfo_plugin, plugins.register_port_forward_plugin}) {
    if (registration) registration();
  }
  if (!g_load_at_start.enabled() || !plugins.shipped_libraries) return;
  for (const std::string& library : plugins.shipped_libraries()) load_static_path(library);
}

}  // namespace plugin
