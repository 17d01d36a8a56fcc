#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/host/api_table.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "flags/vexa_flag_api.h"
#include "recording_host.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "x11_testing/x_servers.h"

// The vskr_desktop bundle taken in by the program's real plug-in host
// through its load_plugin_v4.

namespace {

using plugin_abi::state_ref;

state_ref root() { return state_ref(plugin_abi::g_init_ifc->root_state()); }

using bundle_host::host_swap;
using bundle_host::recording_host;

class desktop_bundle : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static auto* const services = new vexa::init::api_table();  // handed to the bundle for good
    vexa::init::fill_api(*services);
    g_hinit = services;
    plugin::startup(services, false);
  }
};

// Each copy of the bundle is a library of its own for the loader, so each
// test loads a fresh copy with its own entry.
std::string copy_of_bundle(const vexa_testing::temp_folder& folder, const std::string& name) {
  const std::string path = folder.path() + "/" + name + ".so";
  std::filesystem::copy_file(VSKR_DESKTOP_PATH, path);
  return path;
}

TEST_F(desktop_bundle, entry_registers_the_counters_in_order_then_the_plugin_and_its_schema) {
  vexa_testing::temp_folder folder;
  recording_host& host = *new recording_host(false);
  vexa_testing::log_catcher log({"plugins: ", "register_desktop_plugin: ", "register_plugin: "});
  {
    host_swap swap(&host);
    plugin::load_static_path(VSKR_DESKTOP_PATH);
  }
  const std::vector<std::string> steps{"flag_api",
                                       std::string("query_api ") + plugin::k_vexa_flag_api_name,
                                       "base_api",
                                       "root_state",
                                       "register_counter restart_enabled_changed_count",
                                       "register_counter desktop_socket_count",
                                       "register_counter desktop_socket_options_count",
                                       "register_counter desktop_session_count",
                                       "register_counter desktop_actions_count",
                                       "register_counter desktop_vskr_trans_count",
                                       "register_counter desktop_vskr_sink_count",
                                       "register_counter vskr_input_proxy_obj_count",
                                       "register_counter vskr_native_obj_count",
                                       "register_plugin desktop"};
  const std::vector<std::string> asked = host.asked();
  ASSERT_GT(asked.size(), steps.size()) << testing::PrintToString(asked);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + steps.size()), steps);
  EXPECT_EQ(root().get("config.plugins.desktop.status").to_stdstring(), "loaded");

  // The published schema, with the value kinds the host gives each setting.
  struct Case {
    const char* path;
    const char* json;
  };
  const Case cases[] = {
      {"settings.schema.desktop.desktop_driver.type", R"("number")"},
      {"settings.schema.desktop.desktop_driver.values",
       R"([{"id":0,"text":"Automatic"},{"id":5,"text":"Use desktop streams"},{"id":2,"text":"Use hooks"}])"},
      {"settings.schema.desktop.view_quality.values",
       R"([{"id":"high_speed","text":"High speed"},{"id":"64k","text":"Best quality"}])"},
      {"settings.schema.desktop.view_quality.default", R"("high_speed")"},
      {"settings.schema.desktop.leave_background.type", R"("boolean")"},
      {"settings.schema.desktop.direct_keys.type", R"("text")"},
      {"settings.schema.desktop.swap_mouse23_buttons.tag", R"("System")"},
      {"settings.schema.desktop.clipboard_view.default", R"("true")"},
      // The keyboard label's fix flag is off, so the older label stands.
      {"settings.schema.desktop.direct_keys.text",
       R"("Keyboard shortcuts passed to the remote computer which are not translated to UNICODE characters. )"
       R"(Keys must be preceeded with VK_. For example, when VK_CTRL+VK_ALT+VK_W key combination is defined, )"
       R"(the keyboard shortcut CTRL+ALT+W will not result in | character on the remote computer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(root().get(c.path).to_javascript(), c.json);
  }
  // The driver list fix-up's flag is on: the list was not read.
  for (const std::string& line : log.snapshot()) EXPECT_EQ(line.find("bug:"), std::string::npos) << line;

  // The GUI's "monitors" handler answers from the bundle: one name for each
  // monitor the X server reports.
  const x11_testing::xvfb& display = x11_testing::program_display();
  const std::string listed = x11_testing::run_x_tool(display, {"xrandr", "--listmonitors"});
  ASSERT_EQ(listed.rfind("Monitors: 1\n", 0), 0u) << listed;
  const vexa::fut<quorjson::element> monitors = root().call("desktop.monitors", {});
  ASSERT_EQ(monitors.status(), vexa::fut_set);
  EXPECT_EQ(monitors.get().to_javascript(), R"(["monitor:0"])");
}

TEST_F(desktop_bundle, a_host_whose_service_table_cannot_bind_gets_1_and_no_registration) {
  vexa_testing::temp_folder folder;
  const std::string path = copy_of_bundle(folder, "vskr_desktop_old");
  recording_host& host = *new recording_host(true);
  vexa_testing::log_catcher log({"plugins: "});
  {
    host_swap swap(&host);
    plugin::load_static_path(path);
  }
  EXPECT_EQ(host.asked(), (std::vector<std::string>{"flag_api", std::string("query_api ") + plugin::k_vexa_flag_api_name,
                                                  "base_api"}))
      << "the runtime refused: no handler, no counters, no registration";
  const std::vector<std::string> lines = log.snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("plugins: err: ", 0), 0u) << lines.back();

  // The entry's own answer, from a copy of its own. The refusing runtime
  // logs through a writer thread of its own, so the copy stays loaded.
  void* library = ::dlopen(copy_of_bundle(folder, "vskr_desktop_entry").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  using entry_fn = int32_t (*)(plugin_abi::init_ifc*);
  const auto entry = reinterpret_cast<entry_fn>(::dlsym(library, "load_plugin_v4"));
  ASSERT_NE(entry, nullptr);
  recording_host& refusing = *new recording_host(true);
  EXPECT_EQ(entry(&refusing), 1);
  EXPECT_EQ(refusing.asked().back(), "base_api");
}

}  // namespace
