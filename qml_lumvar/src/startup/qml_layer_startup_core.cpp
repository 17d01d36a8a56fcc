// The second half of the QML layer's start-up, once the configuration is
// in place: the session core, the plug-in host and the objects that answer
// the pages.

#include <QCoreApplication>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QtUtils/tr_engine_translator.h"
#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/host/api_table.h"
#include "base/host/instant_app.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/config/configuration.h"
#include "common/config/locations.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/session_plugin_list.h"
#include "common/session/session.h"
#include "qml_lumvar/app/debug_keys.h"
#include "qml_lumvar/session/gui_session.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/startup/session_limit.h"
#include "qml_lumvar/startup/start_calls.h"
#include "qml_lumvar/view/window_geometry.h"
#include "port_forward/port_forward_plugin.h"
#include "recording/recording_plugin.h"
#include "sysinfo/sysinfo_i.h"
#include "sysinfo/sysinfo_plugin.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace lumvar_qml {

namespace {

const vexa::errlog& startup_log() {
  static const vexa::errlog log("qml startup");
  return log;
}

// The program's own answers: the files beside it, the customization and
// translator parts, the installer.
class program_sources final : public startup_sources {
public:
  std::string resource_path(const std::string& folder, const std::string& name) override {
    return get_resource_path(folder, name);
  }
  std::string scheme(const std::string& suffix) override { return get_quorlumvar_schema(suffix); }
  void read_customization(const vexa::refc_obj<quor_lumvar::configuration_i>& config) override {
    read_customization_conf(config);
    init_customization_images(config);
  }
  void run_setup(const std::vector<std::string>& args) override { lumvar::check_setup(args); }
};

// The installed plug-ins that "plugins.info" lists, by library path. An
// entry that cannot be described or has no library is skipped.
std::vector<std::string> listed_libraries(const std::string& list_file) {
  std::vector<std::string> libraries;
  for (const auto& entry : read_plugins_info(list_file)) {
    try {
      quor_lumvar::plugin_def plugin(entry);
      if (!plugin.is_installed()) continue;
      const std::string library =
          quor_lumvar::plugin_extracted::library_file(quor_lumvar::plugin_def::get_full_name(entry));
      if (!library.empty()) libraries.push_back(library);
    } catch (const std::exception&) {
    }
  }
  return libraries;
}

std::vector<std::string> shipped_libraries(startup_sources& sources) {
  if (vexa::instant_app) quor_lumvar::plugin_def::extract_plugins(quor_lumvar::get_loc_plugins_resource(), "");
  return listed_libraries(sources.resource_path("plugins", "plugins.info"));
}

// The schema of the language setting gets the translator's languages, and
// its default is the language in use.
void publish_languages() {
  const vexa::refc_obj<quor_lumvar::configuration_i> root = quor_lumvar::configuration_simple("");
  quorjson::element schema;
  root->get_value("settings.schema.main.language", schema);
  qt_utils::TrEngineTranslator& translator = qt_utils::TrEngineTranslator::get();
  translator.languages(schema);
  root->set_value("settings.schema.main.language", schema);
  root->set("settings.defaults.main.language", translator.currentLanguage());
}

// A program started to skip the start page of a customization without a
// dashboard runs one session and ends with it.
void single_session_mode(const configured& start) {
  const plugin_abi::state_ref root(plugin::get_root_state());
  root.settings_init();
  if (!start.skip_request || root.settings_get_string("customization.disable_dashboard") != "true") return;
  const vexa::refc_obj<quor_lumvar::configuration_i> config = quor_lumvar::configuration_simple("config");
  if (config->get("skip_start.get-code").empty() && config->get("skip_start.resume-session").empty()) return;
  startup_log().log("detected customization \"disable_dashboard\" and program parameter skip_start");
  startup_log().log("program is running in single session mode with auto-close enabled");
  config->set("options.auto_close", "true");
}

// The system information plug-in, whose displays also answer the windows'
// screen lookup.
void register_sysinfo() {
  quor_sysinfo::register_sysinfo_plugin();
  quor_sysinfo::g_screen_geometry_from_point = &quor_sysinfo::display_geometry_from_point;
}

}  // namespace

std::vector<std::map<std::string, std::string>> read_plugins_info(const std::string& path) {
  std::vector<std::map<std::string, std::string>> entries;
  try {
    netbuf packet;
    vexa::get_file(packet, path, 0);
    unsigned int count = 0;
    vexa_packet<unsigned int>::pop(packet, count);
    // Each map takes one byte at least, so the count cannot claim more
    // entries than the file holds.
    if (static_cast<int64_t>(count) > static_cast<int64_t>(packet.size())) return {};
    for (unsigned int i = 0; i < count; ++i) {
      std::map<std::string, std::string> entry;
      vexa::pop_string_map(packet, entry);
      entries.push_back(std::move(entry));
    }
  } catch (const std::exception&) {
    return {};
  }
  return entries;
}

std::set<std::string> startup_sources::languages() {
  std::set<std::string> codes;
  qt_utils::TrEngineTranslator::get().engine()->get_languages(codes);
  return codes;
}

bool startup_sources::substitution(const std::string& text, std::string& out) {
  const std::shared_ptr<const vexa::tr_engine> engine = qt_utils::TrEngineTranslator::get().engine();
  const auto found = engine->substitutions.find(text);
  if (found == engine->substitutions.end()) return false;
  out = found->second;
  return true;
}

void startup_sources::map_context(const std::string& context, const std::string& alias) {
  qt_utils::mapContext(context.c_str(), alias.c_str());
}

void startup(std::vector<std::string> arguments, startup_sources& sources) {
  const configured start = configure(std::move(arguments), sources);

  static app_translator* const translator = new app_translator;  // the session core keeps it for good
  // Every session gets the plug-in list that loads its plug-ins and talks
  // to the peer's.
  quor_lumvar::install_plugin_list();
  quor_lumvar::session::startup(translator);

  plugin::program_plugins plugins;
  plugins.register_gui_counters = &register_gui_counters;
  plugins.register_recording_plugin = &quor_recording::register_recording_plugin;
  plugins.register_sysinfo_plugin = &register_sysinfo;
  plugins.register_port_forward_plugin = &quor_port_forward::register_port_forward_plugin;
  plugins.shipped_libraries = [&sources] { return shipped_libraries(sources); };
  plugin::program_startup(g_hinit, vexa::instant_app, plugins);
  publish_languages();

  if (start.gui_type.empty()) single_session_mode(start);
  if (QCoreApplication* application = QCoreApplication::instance())
    application->installEventFilter(new open_debug_console);  // for the life of the process

  const plugin_abi::state_ref root(plugin::get_root_state());
  install_basic_gui_actions(root);
  install_unknown_gui_actions(root);
  // A restored session joins with the code it saved, on no grid of its own.
  set_gui_session_maker([] { return vexa::object<quor_lumvar::session>(new cb(true, "", "", "", 0)); });
}

void startup(std::vector<std::string> arguments) {
  program_sources sources;
  startup(std::move(arguments), sources);
}

}  // namespace lumvar_qml
