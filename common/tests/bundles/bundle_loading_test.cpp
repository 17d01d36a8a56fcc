#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <atomic>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "common/config/build_info.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/plugin_translator.h"
#include "flags/resolver.h"
#include "flags/vexa_flag_api.h"
#include "recording_host.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

// The host of the main program loading the sample bundles: one host per
// test program, started once as the program starts it, with sample_a
// shipped with the program.

namespace {

using bundle_host::host_swap;
using bundle_host::recording_host;
using plugin_abi::state_ref;

constexpr const char* k_load_at_start = "2018-01-20 QUORLUMVAR-4885 load plugins at program start";
constexpr const char* k_sample_flag = "2026-12-27 QUORLUMVAR-9001 sample bundle flag";

state_ref root() { return state_ref(plugin::get_root_state()); }

std::string text_at(const std::string& path) { return root().get(path).to_stdstring(); }

bool has_value(const std::string& path) {
  quorjson::element value;
  return root().try_get(path, value) && !value.is_null();
}

// Whether the system loader holds the library (without loading it).
bool is_loaded(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

plugin::plugin_register_ifc* registry() {
  return static_cast<plugin::plugin_register_ifc*>(plugin_abi::g_init_ifc->query_api(plugin::k_plugin_register_api));
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// The line of a load that failed in the named operation.
std::string error_line(const char* operation) {
  return "plugins: err: " + vexa::exception::function(operation).description();
}

// The counters as the host's dump writes them: one log line holding a json
// object, one "name" : value member per line.
std::map<std::string, std::string> dumped_counters() {
  vexa_testing::log_catcher log({"plugins: {", "counters: {"});
  const std::string name = "dump_counters";
  plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::local(), &name, nullptr);
  std::map<std::string, std::string> counters;
  if (log.lines.size() != 1) {
    ADD_FAILURE() << "one dump expected:\n" << joined(log.lines);
    return counters;
  }
  std::istringstream members(log.lines.front());
  for (std::string line; std::getline(members, line);) {
    const size_t open = line.find('"');
    const size_t close = line.find('"', open + 1);
    const size_t colon = line.find(':', close);
    if (open == std::string::npos || close == std::string::npos || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == ' ' || c == ','; }), value.end());
    counters[line.substr(open + 1, close - open - 1)] = value;
  }
  return counters;
}

plugin_abi::session_plugin_ifc* no_session_object(plugin_abi::session_program_ifc*) { return nullptr; }

// The test driver behind the chat registration seam.
void register_test_chat() { plugin_abi::g_init_ifc->register_plugin("chat", &no_session_object, nullptr); }

// The built-in session plug-ins' registrations, each noting whether the
// "connect" information was in the tree when it ran.
std::vector<std::string>& registrations() {
  static std::vector<std::string> calls;
  return calls;
}
void note(const char* name) { registrations().push_back(std::string(name) + (has_value("versions.connect") ? "+" : "-")); }
void register_gui_counters() { note("gui_counters"); }
void register_recording() { note("recording"); }
void register_sysinfo() { note("sysinfo"); }
void register_port_forward() { note("port_forward"); }

class BundleLoading : public testing::Test {
protected:
  static void SetUpTestSuite() {
    static auto* const services = new vexa::init::api_table();  // handed to bundles for good
    vexa::init::fill_api(*services);
    g_hinit = services;
    plugin::set_chat_registration(&register_test_chat);

    plugin::program_plugins plugins;
    plugins.register_gui_counters = &register_gui_counters;
    plugins.register_recording_plugin = &register_recording;
    plugins.register_sysinfo_plugin = &register_sysinfo;
    plugins.register_port_forward_plugin = &register_port_forward;
    plugins.shipped_libraries = [] { return std::vector<std::string>{BUNDLE_SAMPLE_A}; };

    vexa_testing::flag_switch load_at_start(k_load_at_start, true);
    vexa_testing::log_catcher log({"plugins: ", "plugin_lib: ", "sample_a: ", "register_plugin: "});
    plugin::program_startup(services, false, plugins);
    start_lines_ = new std::vector<std::string>(log.lines);
  }

  static std::vector<std::string>* start_lines_;
};
std::vector<std::string>* BundleLoading::start_lines_ = nullptr;

TEST_F(BundleLoading, StartupRegistersTheHostsOwnPluginsInOrder) {
  EXPECT_TRUE(quor_lumvar::plugin_def::g_use_installed_plugins_only) << "an installed program";
  ASSERT_NE(quor_lumvar::plugin_def::g_plugins_mtx.load(), nullptr);

  EXPECT_EQ(text_at("config.plugins.chat.status"), "loaded");
  EXPECT_NE(registry()->plugin_find("chat"), nullptr);
  for (const char* name : {"main", "customization", "previews", "connect"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(has_value(std::string("config.plugins.") + name + ".status")) << "information only";
    EXPECT_EQ(registry()->plugin_find(name), nullptr);
  }
  EXPECT_EQ(text_at("versions.customization.name"), "customization");
  EXPECT_EQ(text_at("versions.previews.name"), "previews");
  EXPECT_EQ(text_at("versions.connect.name"), "connect");
  // The build record replaces the information record of "main".
  EXPECT_EQ(text_at("versions.main.version"), quor_lumvar::lumvar_version());
  EXPECT_EQ(text_at("versions.main.interface"), "121-126");

  EXPECT_EQ(registrations(), (std::vector<std::string>{"gui_counters-", "recording+", "sysinfo+", "port_forward+"}))
      << "the GUI's counters before the connect settings, the session plug-ins after them, in order";

  // The root node answers settings operations.
  const std::string key = "main.language";
  std::string value;
  const plugin_abi::settings_origin any = plugin_abi::settings_origin::DefaultValue;
  plugin_abi::settings_origin found = any;
  EXPECT_NE(plugin::get_root_state()->settings_get_text(
                xapi_in<std::string>::local(), &key, xapi_out<std::string>::local(), &value,
                xapi_in<plugin_abi::settings_origin>::local(), &any, xapi_out<plugin_abi::settings_origin>::local(),
                &found),
            1);

  const std::map<std::string, std::string> counters = dumped_counters();
  for (const char* name : {"session_program_ifc_count", "socket_trans_ifc_count", "plugin_prepare_count",
                           "session_member_ifc_cntr"}) {
    EXPECT_EQ(counters.count(name), 1u) << name;
  }
}

TEST_F(BundleLoading, ShippedBundleFollowsTheEntryOrder) {
  const std::vector<std::string>& lines = *start_lines_;
  const std::string path = BUNDLE_SAMPLE_A;
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  ASSERT_TRUE(has_line(lines, "plugins: loading static lib " + path)) << joined(lines);
  EXPECT_LT(at("plugins: loading static lib " + path), at("plugin_lib: loading " + path));
  EXPECT_LT(at("plugin_lib: loading " + path), at("sample_a: ready"));
  EXPECT_LT(at("sample_a: ready"), at("plugins: loaded")) << joined(lines);
  EXPECT_TRUE(is_loaded(BUNDLE_SAMPLE_A));

  EXPECT_EQ(text_at("config.plugins.sample_a.status"), "loaded");
  EXPECT_NE(registry()->plugin_find("sample_a"), nullptr);
  EXPECT_EQ(text_at("versions.sample_a.name"), "sample_a");
  EXPECT_EQ(text_at("versions.sample_a.version"), "1.0.0");
  EXPECT_EQ(root().get("features.sample_a").to_javascript(), R"(["chat","files"])");
  EXPECT_TRUE(has_value("settings.schema.sample_a.volume"));

  // The bundle's fix flag was resolved through its own module view.
  bool declared_in_module = false;
  vexa_flag_init_api->for_each_module_item(&declared_in_module, [](void* found, const char* description,
                                                                   const char* module, flag::item_api*) {
    if (std::string(description) == k_sample_flag && std::string(module) == "sample_a") *static_cast<bool*>(found) = true;
  });
  EXPECT_TRUE(declared_in_module);
  EXPECT_EQ(root().get("sample_a.flag").to_javascript(), "1");

  const std::map<std::string, std::string> counters = dumped_counters();
  ASSERT_EQ(counters.count("sample_a_widget_count"), 1u);
  EXPECT_EQ(counters.at("sample_a_widget_count"), "1") << "the bundle's state counter runs";
}

// The bundle's commands run in its own copy of the helpers and reach the
// host's tree, translator and futures.
TEST_F(BundleLoading, BundleServesCommandsThroughItsHelpers) {
  EXPECT_EQ(root().get("sample_a.active").to_javascript(), "1");

  quorjson::element argument;
  argument["n"].make_number() = 7;
  const vexa::fut<quorjson::element> echo = root().call("sample_a.echo", argument);
  ASSERT_EQ(echo.status(), vexa::fut_set) << "a proxy without executor answers at once";
  EXPECT_EQ(echo.get().c_get_value_auto("bundle", nullptr, std::string()), "sample_a");
  EXPECT_EQ(echo.get().c_get("argument")->to_javascript(), R"({"n":7})");
  EXPECT_EQ(echo.get().c_get_value_auto("translated", nullptr, std::string("none")),
            plugin::get_translator()->translate("sample", "Hello"))
      << "the bundle's translator asks the host";

  const vexa::fut<quorjson::element> failed = root().call("sample_a.fail", argument);
  ASSERT_EQ(failed.status(), vexa::fut_failed);
  EXPECT_EQ(failed.exception()->description(), "sample failure");
}

TEST_F(BundleLoading, ShippedBundlesLoadOnlyWithTheFlag) {
  // A copy of its own, which no other test loads.
  vexa_testing::temp_folder folder;
  const std::string path = folder.path() + "/sample_shipped_1.0.0_linux.so";
  std::filesystem::copy_file(BUNDLE_SAMPLE_B, path);
  vexa_testing::flag_switch load_at_start(k_load_at_start, false);
  vexa::rec_mutex* const mutex = quor_lumvar::plugin_def::g_plugins_mtx.load();
  plugin::program_plugins plugins;
  bool listed = false;
  plugins.shipped_libraries = [&] {
    listed = true;
    return std::vector<std::string>{path};
  };
  plugin::program_startup(g_hinit, false, plugins);
  EXPECT_EQ(quor_lumvar::plugin_def::g_plugins_mtx.load(), mutex) << "the host starts once";
  EXPECT_FALSE(listed);
  EXPECT_FALSE(is_loaded(path.c_str()));
}

// Two bundles loaded into one process each start their own copy of the
// library; loading a bundle's file again finds its copy started and is
// refused, while the first load stays.
TEST_F(BundleLoading, EveryBundleStartsItsOwnCopy) {
  vexa_testing::log_catcher log({"plugins: ", "sample_b: "});
  plugin::load_static_path(BUNDLE_SAMPLE_B);
  EXPECT_TRUE(has_line(log.lines, "sample_b: ready")) << joined(log.lines);
  EXPECT_TRUE(has_line(log.lines, "plugins: loaded")) << joined(log.lines);
  EXPECT_EQ(text_at("config.plugins.sample_b.status"), "loaded");
  EXPECT_EQ(root().get("sample_b.active").to_javascript(), "1");

  log.lines.clear();
  plugin::load_static_path(BUNDLE_SAMPLE_A);
  EXPECT_TRUE(has_line(log.lines, error_line("load_static_path"))) << joined(log.lines);
  EXPECT_TRUE(is_loaded(BUNDLE_SAMPLE_A));
  const vexa::fut<quorjson::element> echo = root().call("sample_a.echo", quorjson::element());
  ASSERT_EQ(echo.status(), vexa::fut_set);
  EXPECT_EQ(echo.get().c_get_value_auto("bundle", nullptr, std::string()), "sample_a");
}

// A bundle whose entry never ran is unloaded; one whose entry ran and
// failed stays loaded, since its code may still be in use.
TEST_F(BundleLoading, FaultyBundlesAreNotRegisteredAndLoadingGoesOn) {
  struct Case {
    const char* path;
    const char* name;
    // The "err: " line, or none for a failure that is no error of the
    // system's own.
    std::string error;
    bool entry_ran;
  };
  const Case cases[] = {
      {"/nonexistent/missing_1.0.0_linux.so", "missing", error_line("auto_lib"), false},
      {BUNDLE_SAMPLE_NO_ENTRY, "sample_no_entry", error_line("get_proc"), false},
      {BUNDLE_SAMPLE_NULL_ENTRY, "sample_null_entry", error_line("plugin_lib"), false},
      {BUNDLE_SAMPLE_REFUSE, "sample_refuse", error_line("load_static_path"), true},
      // The bundle's copy of the system's error is the same type.
      {BUNDLE_SAMPLE_THROW, "sample_throw", "plugins: err: sample thrown", true},
      {BUNDLE_SAMPLE_THROW_OTHER, "sample_throw_other", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"plugins: "});
    plugin::load_static_path(c.path);
    std::vector<std::string> expected{std::string("plugins: loading static lib ") + c.path};
    if (!c.error.empty()) expected.push_back(c.error);
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(is_loaded(c.path), c.entry_ran);
    EXPECT_FALSE(has_value(std::string("config.plugins.") + c.name + ".status"));
    EXPECT_EQ(registry()->plugin_find(c.name), nullptr);
  }
  // The host goes on loading.
  vexa_testing::log_catcher log({"plugins: "});
  plugin::load_static_path(BUNDLE_SAMPLE_C);
  EXPECT_TRUE(has_line(log.lines, "plugins: loaded")) << joined(log.lines);
  EXPECT_EQ(text_at("config.plugins.sample_c.status"), "loaded");
}

// Entries that start their runtime, register a counter and serve commands
// before they fail: the host goes on reading the counter and calling the
// commands, which would run unmapped code had the bundle been unloaded.
TEST_F(BundleLoading, BundleThatFailsLateKeepsItsCodeMapped) {
  struct Case {
    const char* path;
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {BUNDLE_SAMPLE_LATE_REFUSE, "sample_late_refuse", error_line("load_static_path")},
      {BUNDLE_SAMPLE_LATE_THROW, "sample_late_throw", "plugins: err: late failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    vexa_testing::log_catcher log({"plugins: ", name + ": "});
    plugin::load_static_path(c.path);
    EXPECT_EQ(log.lines, (std::vector<std::string>{std::string("plugins: loading static lib ") + c.path,
                                                   name + ": ready", c.error}));
    EXPECT_FALSE(has_value("config.plugins." + name + ".status"));
    EXPECT_EQ(registry()->plugin_find(c.name), nullptr);

    const std::map<std::string, std::string> counters = dumped_counters();
    ASSERT_EQ(counters.count(name + "_widget_count"), 1u);
    EXPECT_EQ(counters.at(name + "_widget_count"), "1");
    const vexa::fut<quorjson::element> echo = root().call(name + ".echo", quorjson::element());
    ASSERT_EQ(echo.status(), vexa::fut_set);
    EXPECT_EQ(echo.get().c_get_value_auto("bundle", nullptr, std::string()), name);
  }
}

TEST_F(BundleLoading, InformationThatIsNoJsonLeavesTheRegistrationStanding) {
  vexa_testing::log_catcher log({"plugins: ", "register_plugin: "});
  plugin::load_static_path(BUNDLE_SAMPLE_BAD_INFO);
  EXPECT_NE(joined(log.lines).find("failed to get plugin info"), std::string::npos) << joined(log.lines);
  EXPECT_TRUE(has_line(log.lines, "plugins: loaded")) << joined(log.lines);
  EXPECT_TRUE(is_loaded(BUNDLE_SAMPLE_BAD_INFO));
  EXPECT_EQ(text_at("config.plugins.sample_bad_info.status"), "loaded");
  EXPECT_NE(registry()->plugin_find("sample_bad_info"), nullptr);
  EXPECT_FALSE(has_value("versions.sample_bad_info"));
  EXPECT_FALSE(has_value("features.sample_bad_info"));
}


// The entry answers 1 and registers nothing when there is no host, or when
// its runtime cannot start from the host's table. The refusing runtime logs
// through a log writer of its own, whose thread runs on after the load:
// the bundle must stay loaded.
TEST_F(BundleLoading, EntryRefusesAServiceTableItCannotUse) {
  vexa_testing::temp_folder folder;
  const std::string path = folder.path() + "/sample_old_1.0.0_linux.so";
  std::filesystem::copy_file(BUNDLE_SAMPLE_C, path);
  recording_host& host = *new recording_host(true);
  for (plugin_abi::init_ifc* offered : {static_cast<plugin_abi::init_ifc*>(nullptr),
                                        static_cast<plugin_abi::init_ifc*>(&host)}) {
    SCOPED_TRACE(offered ? "old table" : "no host");
    vexa_testing::log_catcher log({"plugins: "});
    {
      host_swap swap(offered);
      plugin::load_static_path(path);
    }
    EXPECT_EQ(log.lines, (std::vector<std::string>{"plugins: loading static lib " + path,
                                                   error_line("load_static_path")}));
    EXPECT_TRUE(is_loaded(path.c_str()));
  }
  EXPECT_EQ(host.asked(), (std::vector<std::string>{"flag_api", std::string("query_api ") + plugin::k_vexa_flag_api_name,
                                                  "base_api"}))
      << "flags first, then the runtime, which refused: no counters, no registration";
  EXPECT_FALSE(has_value("config.plugins.sample_c_old.status"));
}

// The entry's steps in order: the module's flags through the host's module
// view, the runtime from the host's table, the counters, the registration;
// the bundle serves its commands only after that.
TEST_F(BundleLoading, EntryStepsInOrder) {
  recording_host& host = *new recording_host(false);
  {
    host_swap swap(&host);
    plugin::load_static_path(BUNDLE_SAMPLE_D);
  }
  // The host's own code reaches the swapped host too (it registers through
  // the directory and writes the status through the root): only the
  // bundle's own steps up to its registration are compared.
  const std::vector<std::string> steps{"flag_api", std::string("query_api ") + plugin::k_vexa_flag_api_name,
                                       "base_api", "register_counter sample_d_widget_count",
                                       "register_plugin sample_d"};
  const std::vector<std::string> asked = host.asked();
  ASSERT_GT(asked.size(), steps.size());
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + steps.size()), steps);
  EXPECT_EQ(asked.back(), "root_state") << "serving after the registration";
  EXPECT_EQ(text_at("config.plugins.sample_d.status"), "loaded");
}

}  // namespace
