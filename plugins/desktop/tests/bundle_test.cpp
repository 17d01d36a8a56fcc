#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/api_table.h"
#include "base/json.h"
#include "common/plugin_abi.h"
#include "common/plugin_startup.h"
#include "common/plugin_state_ref.h"
#include "flags/vexa_flag_api.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

// The vskr_desktop bundle taken in by the program's real plug-in host
// through its load_plugin_v4.

namespace {

using plugin_abi::state_ref;

state_ref root() { return state_ref(plugin_abi::g_init_ifc->root_state()); }

// The host interface as the bundle sees it, noting what the bundle asks of
// it in order; every slot answers as the real host does, except that the
// service table can be one older than any bundle's runtime accepts. A
// bundle keeps its host for good, so these are never freed.
class recording_host final : public plugin_abi::init_ifc {
public:
  explicit recording_host(bool old_table) : real_(plugin_abi::g_init_ifc), table_(*real_->base_api()) {
    if (old_table) table_.version = 15;
  }
  int32_t version() override { return real_->version(); }
  const vexa::init::api_table* base_api() override {
    asked.push_back("base_api");
    return &table_;
  }
  int32_t reserved_2() override { return real_->reserved_2(); }
  int32_t translate(const char* context, const char* text, void* ignored, plugin_abi::result_out out) override {
    return real_->translate(context, text, ignored, out);
  }
  int32_t reserved_4() override { return real_->reserved_4(); }
  plugin_abi::state_ifc* root_state() override {
    asked.push_back("root_state");
    return real_->root_state();
  }
  int32_t reserved_6() override { return real_->reserved_6(); }
  int32_t translate_replace(const char* context, const char* text,
                            const xapi_in<std::map<std::string, std::string>>* replacements_t, const void* replacements,
                            void* ignored, plugin_abi::result_out out) override {
    return real_->translate_replace(context, text, replacements_t, replacements, ignored, out);
  }
  int32_t register_plugin(const char* name, plugin_abi::session_plugin_factory factory,
                          plugin_abi::plugin_info_function info) override {
    asked.push_back(std::string("register_plugin ") + name);
    return real_->register_plugin(name, factory, info);
  }
  int32_t callback_manage(const xapi_in<std::string>* name_t, const void* name, plugin_abi::callback_ifc* callback,
                          bool add) override {
    return real_->callback_manage(name_t, name, callback, add);
  }
  int32_t callback_invoke(const xapi_in<std::string>* name_t, const void* name, void* data) override {
    return real_->callback_invoke(name_t, name, data);
  }
  void register_counter(const char* name, const std::atomic<int32_t>* counter) override {
    asked.push_back(std::string("register_counter ") + name);
    real_->register_counter(name, counter);
  }
  vexa_abi::image_frame_ifc* frame_alloc(const xapi_in<std::string>* name_t, const void* name, const int32_t* size,
                                         void* options) override {
    return real_->frame_alloc(name_t, name, size, options);
  }
  flag::init_item_api* flag_api() override {
    asked.push_back("flag_api");
    return real_->flag_api();
  }
  int32_t reserved_14() override { return real_->reserved_14(); }
  void* query_api(const char* name) override {
    asked.push_back(std::string("query_api ") + name);
    return real_->query_api(name);
  }

  std::vector<std::string> asked;

private:
  plugin_abi::init_ifc* const real_;
  vexa::init::api_table table_;
};

// The module's host for the length of a load.
class host_swap {
public:
  explicit host_swap(plugin_abi::init_ifc* host) : saved_(plugin_abi::g_init_ifc) { plugin_abi::g_init_ifc = host; }
  ~host_swap() { plugin_abi::g_init_ifc = saved_; }
  host_swap(const host_swap&) = delete;
  host_swap& operator=(const host_swap&) = delete;

private:
  plugin_abi::init_ifc* saved_;
};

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
  ASSERT_GT(host.asked.size(), steps.size()) << testing::PrintToString(host.asked);
  EXPECT_EQ(std::vector<std::string>(host.asked.begin(), host.asked.begin() + steps.size()), steps);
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

  // The GUI's "monitors" handler answers from the bundle.
  const vexa::fut<quorjson::element> monitors = root().call("desktop.monitors", {});
  ASSERT_EQ(monitors.status(), vexa::fut_set);
  EXPECT_NE(monitors.get().c_array(), nullptr);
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
  EXPECT_EQ(host.asked, (std::vector<std::string>{"flag_api", std::string("query_api ") + plugin::k_vexa_flag_api_name,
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
  EXPECT_EQ(refusing.asked.back(), "base_api");
}

}  // namespace
