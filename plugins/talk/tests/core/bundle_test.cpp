#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/host/api_table.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "flags/vexa_flag_api.h"
#include "plugin_outside.h"
#include "recording_host.h"
#include "testing/support.h"

// The talk bundle taken in by the program's real plug-in host through its
// load_plugin_v4.

namespace {

using bundle_host::host_swap;
using bundle_host::recording_host;

using entry_fn = int32_t (*)(plugin_abi::init_ifc*);

class talk_bundle : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static auto* const services = new vexa::init::api_table();  // handed to the bundles for good
    vexa::init::fill_api(*services);
    g_hinit = services;
    plugin::startup(services, false);
  }

  // Each copy of a bundle is a library of its own for the loader, with an
  // entry and a runtime of its own.
  std::string copy_of(const char* bundle, const std::string& name) {
    const std::string path = folder_.path() + "/" + name + ".so";
    std::filesystem::copy_file(bundle, path);
    return path;
  }
  static void load(recording_host& host, const std::string& path) {
    host_swap swap(&host);
    plugin::load_static_path(path);
  }
  // A host that a bundle may keep for good.
  static recording_host& kept_host() {
    static auto* const hosts = new std::vector<recording_host*>;
    hosts->push_back(new recording_host(false));
    return *hosts->back();
  }
  // The entry of a library opened with flags; the library stays loaded.
  static entry_fn entry_of(const std::string& path, int flags) {
    void* library = ::dlopen(path.c_str(), flags);
    EXPECT_NE(library, nullptr) << ::dlerror();
    return library ? reinterpret_cast<entry_fn>(::dlsym(library, "load_plugin_v4")) : nullptr;
  }

  vexa_testing::temp_folder folder_;
};

TEST_F(talk_bundle, exports_only_its_entry_and_is_named_talk) {
  const std::optional<std::set<std::string>> names = plugin_outside::exported_names(TALK_BUNDLE_PATH);
  ASSERT_TRUE(names) << "nm lists the bundle";
  EXPECT_EQ(*names, std::set<std::string>{"load_plugin_v4"});
  EXPECT_EQ(std::filesystem::path(TALK_BUNDLE_PATH).filename().string(), "talk.so");
}

TEST_F(talk_bundle, registers_its_six_counters_in_order_then_the_talk_and_the_audio_plugin) {
  recording_host& host = *new recording_host(false);  // a bundle keeps its host for good
  load(host, copy_of(TALK_BUNDLE_PATH, "talk_order"));
  const std::vector<std::string> steps{"flag_api",
                                       std::string("query_api ") + plugin::k_vexa_flag_api_name,
                                       "base_api",
                                       "register_counter talk_data_count",
                                       "register_counter talk_socket_count",
                                       "register_counter talk_session_count",
                                       "register_counter talk_options_count",
                                       "register_counter talk_handler_count",
                                       "register_counter talk_handle_connection_count",
                                       "register_plugin talk",
                                       "query_api plugin_register_api",
                                       "register_counter audio_session_count",
                                       "register_counter audio_socket_count",
                                       "register_counter audio_common_count",
                                       "register_plugin audio"};
  std::vector<std::string> asked = host.asked();
  asked.erase(std::remove(asked.begin(), asked.end(), "root_state"), asked.end());
  ASSERT_GE(asked.size(), steps.size()) << testing::PrintToString(asked);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + steps.size()), steps);
  const plugin_abi::state_ref root(plugin_abi::g_init_ifc->root_state());
  EXPECT_EQ(root.get("config.plugins.talk.status").to_stdstring(), "loaded");
  EXPECT_EQ(root.get("settings.schema.talk.auto_gain.text").to_stdstring(), "Auto adjust microphone volume");
}

TEST_F(talk_bundle, a_second_load_into_the_same_process_answers_1) {
  const std::string path = copy_of(TALK_BUNDLE_PATH, "talk_twice");
  const entry_fn entry = entry_of(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(&kept_host()), 0);
  recording_host& second = kept_host();
  EXPECT_EQ(entry(&second), 1);
  const std::vector<std::string> asked = second.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "register_plugin talk"), 0) << testing::PrintToString(asked);
}

TEST_F(talk_bundle, only_a_host_of_version_9_or_more_is_asked_for_the_module_flag_view) {
  struct Case {
    int32_t version;
    bool asked;
  };
  const Case cases[] = {{8, false}, {9, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    recording_host& host = *new recording_host(false);
    host.reported_version = c.version;
    load(host, copy_of(TALK_BUNDLE_PATH, "talk_v" + std::to_string(c.version)));
    const std::string query = std::string("query_api ") + plugin::k_vexa_flag_api_name;
    const std::vector<std::string> asked = host.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), query), c.asked ? 1 : 0) << testing::PrintToString(asked);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "register_plugin talk"), 1);
  }
}

TEST_F(talk_bundle, beside_another_bundle_both_loaded_global_each_starts_its_own_runtime) {
  const entry_fn other = entry_of(copy_of(OTHER_BUNDLE_PATH, "other_global"), RTLD_NOW | RTLD_GLOBAL);
  const entry_fn talk = entry_of(copy_of(TALK_BUNDLE_PATH, "talk_global"), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(talk, nullptr);
  EXPECT_EQ(other(&kept_host()), 0);
  // Were the runtime's symbols shared, this copy's start would find it
  // started already and answer 1.
  recording_host& host = kept_host();
  EXPECT_EQ(talk(&host), 0);
  const std::vector<std::string> asked = host.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "register_plugin talk"), 1) << testing::PrintToString(asked);
}

}  // namespace
