#include "desktop/registration.h"

#include <string>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/tasks/executor.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "desktop/counters.h"
#include "desktop/desktop_session.h"
#include "desktop/settings_schema.h"
#include "flags/item.h"
#include "vskr/engine/debug_log.h"
#include "vskr/sharing/platform_hooks.h"

namespace desktop {

namespace {

flag::item g_update_dropdowns("2020-01-09 QUORLUMVAR-5427 update dropdown menus in session", true);
flag::item g_direct_keys_text("2022-10-10 QUORLUMVAR-6131 update direct keys setting text", false);

constexpr char k_driver_values[] = "settings.schema.desktop.desktop_driver.values";
constexpr char k_direct_keys_text[] = "settings.schema.desktop.direct_keys.text";
// The list that older settings pages published, which these texts replace.
constexpr char k_old_driver_values[] =
    R"([{"id":0,"text":"Automatic"},{"id":1,"text":"Polling/Hooks"},{"id":5,"text":"Desktop Duplication"}])";
constexpr char k_new_driver_values[] =
    R"([{"id":0,"text":"Automatic"},{"id":1,"text":'Use "Polling"'},{"id":5,"text":'Use "Desktop Duplication"'}])";
constexpr char k_old_direct_keys_text[] =
    "Keyboard shortcuts passed to the remote computer which are not translated to UNICODE characters. Keys must be "
    "preceeded with VK_. For example, when VK_CTRL+VK_ALT+VK_W key combination is defined, the keyboard shortcut "
    "CTRL+ALT+W will not result in | character on the remote computer";

// The GUI's question for the names of this computer's monitors.
class basic_gui_actions final : public plugin::state_callback_proxy {
public:
  basic_gui_actions() { ++counters::actions; }

  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    if (name != "monitors") return state_callback_proxy::handle_callback(name, argument);
    quorjson::element names;
    auto& items = names.make_array();
    for (const vskr::monitor_info& monitor : vskr::x11::list_monitors()) {
      items.emplace_back().make_string() = monitor.device;
    }
    return names;
  }

private:
  ~basic_gui_actions() override { --counters::actions; }
};

plugin_abi::state_ref host_root() { return plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()); }

void update_driver_values(const plugin_abi::state_ref& root) {
  static const vexa::errlog log("register_desktop_plugin");
  const std::string stored = root.get(k_driver_values).to_javascript();
  if (stored != k_old_driver_values) {
    log.log("bug: wrong desktop driver values");
    return;
  }
  quorjson::element values;
  quorjson::element::parse_json(values, k_new_driver_values, static_cast<int32_t>(sizeof(k_new_driver_values) - 1));
  plugin::state_set(root, k_driver_values, values);
}

void update_direct_keys_text(const plugin_abi::state_ref& root) {
  std::string text;
  quorjson::element stored = root.get(k_direct_keys_text);
  quorjson::simplify(&stored, text);
  if (text == k_old_direct_keys_text) return;
  quorjson::element older;
  older.make_string() = k_old_direct_keys_text;
  plugin::state_set(root, k_direct_keys_text, older);
}

}  // namespace

plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program) {
  return new desktop_session(program);
}

void register_before_counters() {
  // Lives for the rest of the process, held by its registration.
  vexa::refc_obj<basic_gui_actions> actions(new basic_gui_actions);
  actions->m_node.reset(host_root().child("desktop"));
  actions->state_callback_add("monitors");
  vskr::init_log();
}

void register_after_registration() {
  const plugin_abi::state_ref root = host_root();
  root.settings_init();
  if (!g_update_dropdowns.enabled()) {
    try {
      update_driver_values(root);
    } catch (const vexa::exception&) {
      // The schema stays as it is.
    }
  }
  if (!g_direct_keys_text.enabled()) {
    try {
      update_direct_keys_text(root);
    } catch (const vexa::exception&) {
    }
  }
}

const plugin::plugin_registration& registration() {
  static const plugin::plugin_registration desktop{
      "desktop",          &create_session, &settings_schema,        counters::table, counters::count,
      &register_before_counters, &register_after_registration};
  return desktop;
}

}  // namespace desktop
