// The settings store: the origins of a value and their precedence, the
// conversions by type, the command-line bindings, the saved connect
// options, the refusals and the announcements of changes.

#include "common/settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/config/config_store.h"
#include "base/json/json.h"
#include "common/config/configuration.h"
#include "json_values.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/relay-mux/connect_options.h"

namespace {

using plugin_abi::settings_origin;
using quor_lumvar::configuration_create_session;
using quor_lumvar::configuration_i;
using quor_lumvar::configuration_simple;
using quor_lumvar::settings;
using quorjson::element;
using config_ref = vexa::refc_obj<configuration_i>;
using settings_ref = vexa::refc_obj<settings>;

// A plug-in "t" with an item of every type and class the store treats
// apart.
const char* const k_packet = R"({
  "info": {"name": "t", "visible_name": "Test"},
  "settings": {
    "level": {"text": "Level", "type": "text", "default": "binary", "cmd": {"on": "load"}},
    "count": {"text": "Count", "type": "number", "default": "0"},
    "on": {"text": "On", "type": "boolean", "default": "false"},
    "present": {"text": "Present", "type": "exists"},
    "folder": {"text": "Folder", "type": "folder"},
    "clipboard": {"text": "Clipboard", "type": "boolean", "default": "true",
                  "cmd": [{"on": "connect", "key": "clip", "neq": "disable"}]},
    "record": {"text": "Record", "type": "text",
               "cmd": [{"on": "connect", "key": "record", "on_empty": "silent"}, {"on": "load"},
                       {"on": "start", "key": "takes[1]"}]},
    "gated": {"text": "Gated", "type": "text", "default": "kept",
              "flag": "2099-01-01 QUORTEST-1 settings store test gate"}
  },
  "features": {
    "allow": {"text": "Allow", "type": "permission", "default": "true", "cmd": {"on": "connect"}}
  },
  "connect_options": {
    "port": {"text": "Port", "type": "text", "default": "7615,443,80"},
    "http": {"text": "HTTP", "type": "exists"}
  }
})";

const char* const k_product = "Quor Lumvar";

class settings_store : public ::testing::Test {
protected:
  void SetUp() override {
    tree_->erase_value("settings");
    tree_->erase_value("config");
    start();
    settings::set_callback_invoker([this](const std::string& name, const netbuf& payload) {
      EXPECT_TRUE(payload.empty()) << name;
      const std::lock_guard<std::mutex> hold(mutex_);
      announced_.push_back(name);
    });
  }
  void TearDown() override { settings::set_callback_invoker(nullptr); }

  // The host's start: the store, then the plug-in's schema.
  void start() {
    settings::startup(tree_);
    settings::schema_add("t", parsed(k_packet));
  }

  // A session's node with its settings loaded; its path is the prefix P.
  settings_ref session(std::string* prefix = nullptr) {
    static int counter = 0;
    const std::string name = "settings_test_session_" + std::to_string(++counter);
    sessions_.push_back(configuration_create_session(name));
    if (prefix) *prefix = name;
    return loaded(name);
  }

  static settings_ref loaded(const std::string& root) {
    settings_ref instance(new settings(root));
    instance->paths_load();
    return instance;
  }

  // The text and the origin that resolving key gives, "none" when nothing.
  static std::string resolved(const settings_ref& s, const std::string& key) {
    settings_origin origin = settings_origin::DefaultValue;
    std::string value;
    if (!s->get(key, value, origin)) return "none";
    return value + "@" + std::to_string(static_cast<int>(origin));
  }

  static std::string at(const settings_ref& s, const std::string& key, settings_origin origin) {
    std::string value;
    return s->get(key, value, origin) ? value : "none";
  }

  static std::string element_at(const settings_ref& s, const std::string& key, settings_origin origin) {
    element value;
    return s->get(key, value, origin) ? value.to_javascript() : "none";
  }

  std::vector<std::string> take_announced() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(announced_, {});
  }

  static std::map<std::string, std::string> saved(const std::string& product) {
    std::map<std::string, std::string> options;
    vexa::import_connect_options(options, product);
    return options;
  }

  vexa_testing::temp_folder user_root_;
  vexa_testing::temp_folder machine_root_;
  vexa_testing::config_roots roots_{user_root_.path(), machine_root_.path()};
  config_ref tree_ = configuration_simple("");
  std::vector<config_ref> sessions_;

private:
  std::mutex mutex_;
  std::vector<std::string> announced_;
};

TEST_F(settings_store, start_up_publishes_the_default_paths_and_a_session_gets_its_own) {
  const std::vector<std::string> defaults = {"settings.defaults.", "config.conf_ini.", "", "", "Quor Lumvar\\",
                                             "Quor Lumvar\\", "config.app_on.", "", ""};
  EXPECT_EQ(tree_->get_vector("config.settings.paths"), defaults);
  EXPECT_EQ(tree_->get_vector("settings.paths"), defaults);
  EXPECT_EQ(loaded("")->paths(), defaults);

  std::string prefix;
  const settings_ref s = session(&prefix);
  EXPECT_EQ(s->root(), prefix);
  std::vector<std::string> own = defaults;
  own[6] = prefix + ".app_on.";
  own[7] = prefix + ".settings.";
  own[8] = prefix + ".features.";
  EXPECT_EQ(s->paths(), own);
}

TEST_F(settings_store, a_session_copy_of_the_paths_shorter_than_nine_is_filled_up) {
  const config_ref session_configuration = configuration_create_session("settings_test_short_paths");
  session_configuration->set_vector("settings.paths", {"settings.defaults.", "config.conf_ini."});
  settings::paths_prepare(*session_configuration);
  const std::string p = "settings_test_short_paths";
  EXPECT_EQ(session_configuration->get_vector("settings.paths"),
            (std::vector<std::string>{"settings.defaults.", "config.conf_ini.", "", "", "", "", p + ".app_on.",
                                      p + ".settings.", p + ".features."}));
  tree_->erase_value(p);
}

TEST_F(settings_store, each_origin_hides_the_ones_below_it) {
  std::string prefix;
  const settings_ref s = session(&prefix);
  ASSERT_TRUE(s->set("t.level", "ini", settings_origin::ConfigurationIni));
  ASSERT_TRUE(s->set("t.level", "machine", settings_origin::RegistryLocalMachine));
  ASSERT_TRUE(s->set("t.level", "user", settings_origin::RegistryCurrentUser));
  tree_->set(prefix + ".app_on.load.t.level", "command line");
  ASSERT_TRUE(s->set("t.level", "running", settings_origin::RunningSession));

  // Taken away from the top, one origin after the other.
  struct Step {
    const char* expected;
    std::function<void()> take_away;
  };
  const Step steps[] = {
      {"running@7", [&] { s->erase("t.level", settings_origin::RunningSession); }},
      {"command line@6", [&] { tree_->erase_value(prefix + ".app_on.load.t.level"); }},
      {"user@5", [&] { s->erase("t.level", settings_origin::RegistryCurrentUser); }},
      {"machine@4", [&] { s->erase("t.level", settings_origin::RegistryLocalMachine); }},
      {"ini@1", [&] { s->erase("t.level", settings_origin::ConfigurationIni); }},
      {"binary@0", [] {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expected);
    EXPECT_EQ(resolved(s, "t.level"), step.expected);
    step.take_away();
  }

  // The stored preferences live in the configuration store, named by the
  // key with its dots as folder separators.
  ASSERT_TRUE(s->set("t.level", "user again", settings_origin::RegistryCurrentUser));
  EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "Quor Lumvar/t/level", nullptr), "user again");
}

TEST_F(settings_store, stored_preferences_changed_behind_the_store_are_resolved_at_once) {
  const settings_ref s = session();
  const std::string machine = machine_root_.file("Quor+Lumvar/t/level");
  const std::string user = user_root_.file("Quor+Lumvar/t/level");
  const auto put = [](const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    vexa_testing::write_file(path, content);
  };
  // Each change follows a lookup that read both files as they were.
  struct Step {
    const char* expected;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"binary@0", [&] { put(machine, "machine"); }},
      {"machine@4", [&] { put(user, "user"); }},
      {"user@5", [&] { std::filesystem::remove(user); }},
      {"machine@4", [&] { put(machine, "machine again"); }},
      {"machine again@4", [&] { std::filesystem::remove(machine); }},
      {"binary@0", [] {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expected);
    EXPECT_EQ(resolved(s, "t.level"), step.expected);
    step.change();
  }
}

TEST_F(settings_store, a_feature_item_reads_the_features_first_and_never_the_stored_preferences) {
  std::string prefix;
  const settings_ref s = session(&prefix);
  tree_->set(prefix + ".features.t.allow", "false");
  ASSERT_TRUE(s->set("t.allow", "true", settings_origin::RunningSession));
  tree_->set(prefix + ".app_on.connect.t.allow", "false");
  ASSERT_TRUE(s->set("t.allow", "false", settings_origin::RegistryCurrentUser));
  ASSERT_TRUE(s->set("t.allow", "false", settings_origin::RegistryLocalMachine));

  EXPECT_EQ(resolved(s, "t.allow"), "false@8");
  EXPECT_EQ(element_at(s, "t.allow", settings_origin::FeaturesSession), "0");
  tree_->erase_value(prefix + ".features.t.allow");
  EXPECT_EQ(resolved(s, "t.allow"), "true@7");
  s->erase("t.allow", settings_origin::RunningSession);
  EXPECT_EQ(resolved(s, "t.allow"), "false@6");
  tree_->erase_value(prefix + ".app_on.connect.t.allow");
  EXPECT_EQ(resolved(s, "t.allow"), "true@0");
  EXPECT_EQ(at(s, "t.allow", settings_origin::RegistryCurrentUser), "none");

  // Any other item never looks at the features.
  tree_->set(prefix + ".features.t.level", "granted");
  EXPECT_EQ(resolved(s, "t.level"), "binary@0");
  EXPECT_EQ(at(s, "t.level", settings_origin::FeaturesSession), "none");
}

TEST_F(settings_store, a_running_session_value_hides_the_lower_origins_for_that_session_only) {
  const settings_ref root = loaded("");
  const settings_ref mine = session();
  const settings_ref other = session();
  ASSERT_TRUE(root->set("t.level", "user", settings_origin::DefaultValue));  // the root node has no session
  EXPECT_EQ(resolved(root, "t.level"), "user@5");

  ASSERT_TRUE(mine->set("t.level", "mine", settings_origin::DefaultValue));  // a session node has one
  EXPECT_EQ(resolved(mine, "t.level"), "mine@7");
  EXPECT_EQ(resolved(other, "t.level"), "user@5");
  EXPECT_EQ(resolved(root, "t.level"), "user@5");

  ASSERT_TRUE(mine->erase("t.level", settings_origin::DefaultValue));
  EXPECT_EQ(resolved(mine, "t.level"), "user@5");
}

TEST_F(settings_store, texts_are_converted_to_the_items_type) {
  const settings_ref s = session();
  struct Case {
    const char* key;
    const char* given;
    const char* stored;  // the value as the running session holds it
    const char* text;    // and read back as text
  };
  const Case cases[] = {
      {"t.count", "12abc", "12", "12"},
      {"t.count", "abc", "0", "0"},
      {"t.count", " -7", "-7", "-7"},
      {"t.count", "", "0", "0"},
      {"t.on", "TRUE", "1", "true"},
      {"t.on", "1", "1", "true"},
      {"t.on", "yes", "0", "false"},
      {"t.present", "x", "1", "1"},
      {"t.present", "", "0", ""},
      {"t.level", "12abc", "\"12abc\"", "12abc"},
      {"t.folder", "/home/x", "\"/home/x\"", "/home/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.given);
    ASSERT_TRUE(s->set(c.key, c.given, settings_origin::RunningSession));
    EXPECT_EQ(element_at(s, c.key, settings_origin::RunningSession), c.stored);
    EXPECT_EQ(at(s, c.key, settings_origin::RunningSession), c.text);
  }
}

TEST_F(settings_store, values_placed_in_the_tree_read_as_text_by_the_items_type) {
  std::string prefix;
  const settings_ref s = session(&prefix);
  struct Case {
    const char* key;
    const char* json;  // what another component put into the running session
    const char* text;
  };
  const Case cases[] = {
      {"t.count", R"("15x")", "15"},   {"t.count", "3", "3"},          {"t.count", R"({"a":"1"})", ""},
      {"t.on", R"("true")", "true"},   {"t.on", R"("TRUE")", "false"}, {"t.on", "2", "true"},
      {"t.on", "0", "false"},          {"t.present", "0", ""},         {"t.present", R"("true")", "1"},
      {"t.level", "5", ""},            {"t.level", R"(["a"])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.json);
    tree_->set_value(prefix + ".settings." + c.key, parsed(c.json));
    EXPECT_EQ(at(s, c.key, settings_origin::RunningSession), c.text);
  }

  // A value handed as an element is normalised to the type as well.
  ASSERT_TRUE(s->set("t.count", text("42"), settings_origin::RunningSession));
  EXPECT_EQ(element_at(s, "t.count", settings_origin::RunningSession), "42");
}

TEST_F(settings_store, command_line_bindings_with_neq_and_on_empty) {
  std::string prefix;
  const settings_ref s = session(&prefix);
  struct Case {
    const char* key;
    const char* path;  // below the session's command-line root
    const char* json;  // null: nothing there
    const char* text;
  };
  const Case cases[] = {
      {"t.clipboard", "connect.t.clip", R"("disable")", "false"},
      {"t.clipboard", "connect.t.clip", R"("")", "true"},
      {"t.clipboard", "connect.t.clip", R"("on")", "true"},
      {"t.clipboard", "connect.t.clip", nullptr, "none"},
      {"t.record", "connect.t.record", R"("")", "silent"},
      {"t.record", "connect.t.record", "5", "silent"},  // not a text: counts as empty
      {"t.record", "connect.t.record", R"("now")", "now"},
      {"t.record", "load.t.record", R"("later")", "later"},  // the second binding, when the first is absent
      {"t.record", "start.t.takes", R"(["first", "second"])", "second"},  // a binding's key may hold an index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " = " + (c.json ? c.json : "absent"));
    tree_->erase_value(prefix + ".app_on");
    if (c.json) tree_->set_value(prefix + ".app_on." + c.path, parsed(c.json));
    EXPECT_EQ(at(s, c.key, settings_origin::CommandLine), c.text);
  }

  // The first present binding wins.
  tree_->set(prefix + ".app_on.connect.t.record", "first");
  tree_->set(prefix + ".app_on.load.t.record", "second");
  EXPECT_EQ(resolved(s, "t.record"), "first@6");
}

TEST_F(settings_store, user_level_connect_options_live_in_the_saved_options_without_their_defaults) {
  const settings_ref root = loaded("");
  ASSERT_TRUE(root->set("t.port", "443", settings_origin::RegistryCurrentUser));
  EXPECT_EQ(saved(k_product), (std::map<std::string, std::string>{{"port", "443"}}));
  EXPECT_EQ(resolved(root, "t.port"), "443@5");
  // Not in the configuration store's preferences.
  EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, "Quor Lumvar/t/port", nullptr), "");

  ASSERT_TRUE(root->set("t.http", "1", settings_origin::RegistryCurrentUser));
  EXPECT_EQ(saved(k_product), (std::map<std::string, std::string>{{"http", "1"}, {"port", "443"}}));

  // The default is never saved; neither is an exists option that is off.
  ASSERT_TRUE(root->set("t.port", "7615,443,80", settings_origin::RegistryCurrentUser));
  ASSERT_TRUE(root->set("t.http", "", settings_origin::RegistryCurrentUser));
  EXPECT_EQ(saved(k_product), (std::map<std::string, std::string>{}));
  EXPECT_EQ(resolved(root, "t.port"), "7615,443,80@0");
  EXPECT_EQ(take_announced(), (std::vector<std::string>{"settings.changed.t.port", "settings.changed.t.http",
                                                        "settings.changed.t.port", "settings.changed.t.http"}));

  ASSERT_TRUE(root->set("t.port", "80", settings_origin::RegistryCurrentUser));
  ASSERT_TRUE(root->erase("t.port", settings_origin::RegistryCurrentUser));
  EXPECT_EQ(saved(k_product), (std::map<std::string, std::string>{}));

  // The machine-wide options are the administrator's.
  EXPECT_FALSE(root->set("t.port", "80", settings_origin::RegistryLocalMachine));
  EXPECT_EQ(saved(""), (std::map<std::string, std::string>{}));
}

TEST_F(settings_store, a_user_level_connect_option_equal_to_the_machine_wide_one_is_not_saved) {
  vexa::store_connect_options({{"port", "9000"}}, "");
  start();  // the saved options are read at start-up
  const settings_ref root = loaded("");
  EXPECT_EQ(resolved(root, "t.port"), "9000@4");

  ASSERT_TRUE(root->set("t.port", "9000", settings_origin::RegistryCurrentUser));
  EXPECT_EQ(saved(k_product), (std::map<std::string, std::string>{}));
  ASSERT_TRUE(root->set("t.port", "9001", settings_origin::RegistryCurrentUser));
  EXPECT_EQ(saved(k_product), (std::map<std::string, std::string>{{"port", "9001"}}));
  EXPECT_EQ(resolved(root, "t.port"), "9001@5");

  // An erase at the machine-wide origin answers true and leaves the
  // administrator's options alone.
  ASSERT_TRUE(root->erase("t.port", settings_origin::RegistryLocalMachine));
  EXPECT_EQ(saved(""), (std::map<std::string, std::string>{{"port", "9000"}}));
  EXPECT_EQ(at(root, "t.port", settings_origin::RegistryLocalMachine), "9000");
}

TEST_F(settings_store, a_connect_option_comes_from_the_command_line_below_load) {
  std::string prefix;
  const settings_ref s = session(&prefix);
  tree_->set(prefix + ".app_on.load.t.port", "8443");
  EXPECT_EQ(resolved(s, "t.port"), "8443@6");
  // What a write put into a session, an erase takes out again.
  ASSERT_TRUE(s->set("t.port", "1234", settings_origin::RunningSession));
  EXPECT_EQ(resolved(s, "t.port"), "1234@7");
  ASSERT_TRUE(s->erase("t.port", settings_origin::RunningSession));
  EXPECT_EQ(resolved(s, "t.port"), "8443@6");
}

TEST_F(settings_store, refused_reads_writes_and_erases_change_nothing_and_announce_nothing) {
  const settings_ref s = session();
  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* log;  // the one line expected, or null for none
  };
  element value;
  settings_origin asked = settings_origin::DefaultValue;
  const Case cases[] = {
      {"get of the empty key", [&] { return s->get("", value, asked = settings_origin::DefaultValue); }, nullptr},
      {"set of the empty key", [&] { return s->set("", "x", settings_origin::RunningSession); }, nullptr},
      {"erase of the empty key", [&] { return s->erase("", settings_origin::RunningSession); }, nullptr},
      {"get of an unknown key", [&] { return s->get("t.nothing", value, asked = settings_origin::DefaultValue); },
       "settings_schema: invalid schema t.nothing(-1)"},
      {"set of an unknown key", [&] { return s->set("t.nothing", "x", settings_origin::Binary); },
       "settings_schema: invalid schema t.nothing(0)"},
      {"erase of an unknown key", [&] { return s->erase("nothing", settings_origin::RunningSession); },
       "settings_schema: invalid schema nothing(7)"},
      {"get at origin 9", [&] { return s->get("t.level", value, asked = static_cast<settings_origin>(9)); },
       "settings_schema: invalid type t.level(9)"},
      {"set at origin -2", [&] { return s->set("t.level", "x", static_cast<settings_origin>(-2)); },
       "settings_schema: invalid type t.level(-2)"},
      {"erase at origin 1000", [&] { return s->erase("t.level", static_cast<settings_origin>(1000)); },
       "settings_schema: invalid type t.level(1000)"},
      {"set at GridUser", [&] { return s->set("t.level", "x", settings_origin::GridUser); },
       "settings_schema_item: cannot set path t.level pth:2"},
      {"set at GridSession", [&] { return s->set("t.level", "x", settings_origin::GridSession); },
       "settings_schema_item: cannot set path t.level pth:3"},
      {"set at CommandLine", [&] { return s->set("t.level", "x", settings_origin::CommandLine); }, nullptr},
      {"set at FeaturesSession", [&] { return s->set("t.allow", "0", settings_origin::FeaturesSession); }, nullptr},
      {"set of a null value", [&] { return s->set("t.level", element(), settings_origin::RunningSession); },
       nullptr},
      {"set of a connect option without a default",
       [&] {
         tree_->erase_value("settings.defaults.t.port");
         return s->set("t.port", "1", settings_origin::RegistryCurrentUser);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"settings"});
    EXPECT_FALSE(c.call());
    EXPECT_EQ(log.lines, c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
    EXPECT_EQ(take_announced(), std::vector<std::string>{});
  }
  EXPECT_EQ(resolved(s, "t.level"), "binary@0");
  EXPECT_EQ(saved(k_product), (std::map<std::string, std::string>{}));
}

TEST_F(settings_store, a_disabled_item_keeps_only_its_default) {
  std::string prefix;
  const settings_ref s = session(&prefix);
  tree_->set(prefix + ".settings.t.gated", "placed");
  EXPECT_EQ(resolved(s, "t.gated"), "kept@0");
  EXPECT_EQ(at(s, "t.gated", settings_origin::RunningSession), "none");
  EXPECT_FALSE(s->set("t.gated", "x", settings_origin::RunningSession));
  EXPECT_EQ(take_announced(), std::vector<std::string>{});

  EXPECT_TRUE(s->erase("t.gated", settings_origin::RunningSession));
  EXPECT_EQ(take_announced(), std::vector<std::string>{"settings.changed.t.gated"});
  EXPECT_EQ(tree_->get(prefix + ".settings.t.gated"), "placed");
}

TEST_F(settings_store, every_change_is_announced_by_its_key) {
  const settings_ref s = session();
  ASSERT_TRUE(s->set("t.count", "3", settings_origin::RunningSession));
  ASSERT_TRUE(s->erase("t.count", settings_origin::RunningSession));
  ASSERT_TRUE(s->erase("t.count", settings_origin::CommandLine));  // removes nothing, still announced
  EXPECT_EQ(take_announced(), (std::vector<std::string>{"settings.changed.t.count", "settings.changed.t.count",
                                                        "settings.changed.t.count"}));
  // Without an invoker, nobody hears of it and nothing fails.
  settings::set_callback_invoker(nullptr);
  EXPECT_TRUE(s->set("t.count", "4", settings_origin::RunningSession));
}

TEST_F(settings_store, a_callback_that_hears_of_a_change_reads_the_new_value) {
  const settings_ref s = session();
  std::vector<std::string> seen;
  settings::set_callback_invoker([&](const std::string& name, const netbuf&) {
    seen.push_back(name + "=" + resolved(s, "t.count"));
  });
  ASSERT_TRUE(s->set("t.count", "5", settings_origin::RunningSession));
  ASSERT_TRUE(s->erase("t.count", settings_origin::RunningSession));
  EXPECT_EQ(seen, (std::vector<std::string>{"settings.changed.t.count=5@7", "settings.changed.t.count=0@0"}));
}

TEST_F(settings_store, sessions_read_and_write_from_many_threads_while_a_plugin_registers) {
  constexpr int k_threads = 4;
  constexpr int k_rounds = 200;
  std::vector<settings_ref> sessions;
  for (int t = 0; t < k_threads; ++t) sessions.push_back(session());
  std::vector<std::string> failures[k_threads];
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_rounds; ++i) {
        const std::string value = std::to_string(t * k_rounds + i);
        if (!sessions[t]->set("t.count", value, settings_origin::DefaultValue)) failures[t].push_back("set " + value);
        if (resolved(sessions[t], "t.count") != value + "@7") failures[t].push_back("get " + value);
      }
    });
  }
  element late;
  for (int i = 0; i < 50; ++i) {
    late["settings"]["item" + std::to_string(i)] = parsed(R"({"text": "Late", "type": "number", "default": "7"})");
  }
  settings::schema_add("late", late);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < k_threads; ++t) EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;
  const settings_ref root = loaded("");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(resolved(root, "late.item" + std::to_string(i)), "7@0");
}

// Origin paths and keys are mostly plain member names, which the store
// splits once; every other form must still read the tree at the path
// followed by the key, as the configuration reads that text.
TEST_F(settings_store, an_origin_path_of_any_form_is_read_followed_by_the_key) {
  struct Case {
    const char* path;   // the ConfigurationIni and CommandLine path of node "pf"
    const char* value;  // what a read at ConfigurationIni finds once the text path is set
  };
  const Case cases[] = {
      {"pf.ini.", "\"ini\""},        // plain member names
      {"pf.ini", "\"ini\""},         // no trailing dot: "pf.init.level"
      {"pf.list[1].", "\"ini\""},    // an index step
      {"pf.list[].", "none"},        // the last element, which the command-line write appended
      {"pf..ini.", "\"ini\""},       // an empty step: the member named ""
      {"pf.a]b.", "\"ini\""},        // a bracket that opens no index
      {"pf.", "\"ini\""},            // the node itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tree_->erase_value("pf");
    tree_->set(std::string(c.path) + "t.level", "ini");
    tree_->set(std::string(c.path) + "load.t.level", "command line");
    std::vector<std::string> paths(9);
    paths[1] = paths[6] = c.path;
    tree_->set_vector("pf.settings.paths", paths);
    const settings_ref s = loaded("pf");
    element direct;
    const bool present = tree_->get_value(std::string(c.path) + "t.level", direct);
    EXPECT_EQ(element_at(s, "t.level", settings_origin::ConfigurationIni), present ? direct.to_javascript() : "none");
    EXPECT_EQ(element_at(s, "t.level", settings_origin::ConfigurationIni), c.value);
    const bool on_command_line = tree_->get_value(std::string(c.path) + "load.t.level", direct);
    EXPECT_EQ(at(s, "t.level", settings_origin::CommandLine), on_command_line ? "command line" : "none");
  }
  tree_->erase_value("pf");
}

// What an instance splits of its paths is split again when they are
// loaded again.
TEST_F(settings_store, paths_loaded_again_are_read_from_then_on) {
  std::vector<std::string> paths(9);
  paths[1] = "pf.first.";
  tree_->set_vector("pf.settings.paths", paths);
  tree_->set("pf.first.t.level", "first");
  tree_->set("pf.second.t.level", "second");
  const settings_ref s = loaded("pf");
  EXPECT_EQ(at(s, "t.level", settings_origin::ConfigurationIni), "first");
  paths[1] = "pf.second.";
  tree_->set_vector("pf.settings.paths", paths);
  EXPECT_EQ(at(s, "t.level", settings_origin::ConfigurationIni), "first");
  s->paths_load();
  EXPECT_EQ(at(s, "t.level", settings_origin::ConfigurationIni), "second");
  paths[1] = "pf.second";
  tree_->set_vector("pf.settings.paths", paths);
  s->paths_load();
  EXPECT_EQ(at(s, "t.level", settings_origin::ConfigurationIni), "none");
  tree_->erase_value("pf");
}

TEST_F(settings_store, paths_come_from_the_nearest_list_of_the_node_or_its_ancestors) {
  const std::vector<std::string> nine_of_b = {"b0.", "", "", "", "", "", "", "b7.", ""};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* node;
    const char* root;                        // the root the instance ends with
    std::vector<std::string> paths;          // empty: nine empty paths
  };
  const std::vector<std::string> none(9);
  const Case cases[] = {
      {"its own list", [&] { tree_->set_vector("pl.a.b.c.settings.paths", {"c0."}); }, "pl.a.b.c", "pl.a.b.c",
       {"c0.", "", "", "", "", "", "", "", ""}},
      {"the parent's", [&] { tree_->set_vector("pl.a.b.settings.paths", nine_of_b); }, "pl.a.b.c", "pl.a.b",
       nine_of_b},
      {"the grandparent's", [&] { tree_->set_vector("pl.a.settings.paths", {"a0."}); }, "pl.a.b.c", "pl.a",
       {"a0.", "", "", "", "", "", "", "", ""}},
      {"never the top-level list", [] {}, "pl.a.b.c", "pl", none},
      {"the root node's is the top-level list", [] {}, "", "", {}},
      {"a list that is no array", [&] { tree_->set("pl.a.b.c.settings.paths", "x"); }, "pl.a.b.c", "pl.a.b.c",
       none},
      {"entries that are no text, and more than nine",
       [&] {
         tree_->set_value("pl.a.b.c.settings.paths",
                          parsed(R"(["p0.", 5, {"x": "y"}, "p3.", "", "", "", "", "p8.", "p9."])"));
       },
       "pl.a.b.c", "pl.a.b.c", {"p0.", "", "", "p3.", "", "", "", "", "p8."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_->erase_value("pl");
    c.arrange();
    vexa_testing::log_catcher log({"settings:"});
    const settings_ref s = loaded(c.node);
    EXPECT_EQ(s->root(), c.root);
    EXPECT_EQ(s->paths(), c.paths.empty() ? tree_->get_vector("settings.paths") : c.paths);
    EXPECT_EQ(log.lines, std::vector<std::string>{std::string("settings: using paths root: ") + c.root});
  }
  tree_->erase_value("pl");
}

}  // namespace
