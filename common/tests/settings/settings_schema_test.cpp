// The settings schema: declarations turned into items and published for
// the GUI, the refusals, the automatic orders, the fix-flag gate and the
// program's four built-in information packets.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "builtin_packets.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/settings/settings.h"
#include "flags/resolver.h"
#include "json_values.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/relay-mux/connect_options.h"

namespace {

using plugin_abi::settings_origin;
using quor_lumvar::configuration_i;
using quor_lumvar::configuration_simple;
using quor_lumvar::settings;
using quorjson::element;
using settings_ref = vexa::refc_obj<settings>;

class settings_schema : public ::testing::Test {
protected:
  void SetUp() override {
    tree_->erase_value("settings");
    tree_->erase_value("config");
    settings::startup(tree_);
    root_ = settings_ref(new settings(""));
    root_->paths_load();
  }

  std::string published(const std::string& key) {
    element value;
    return tree_->get_value("settings.schema." + key, value) ? value.to_javascript() : "none";
  }
  long long order_of(const std::string& key) {
    element value;
    tree_->get_value("settings.schema." + key + ".order", value);
    return value.c_number() ? *value.c_number() : -1;
  }
  // The default as the store reads it; "none" for an undeclared key.
  std::string default_of(const std::string& key) {
    std::string value;
    return root_->get(key, value, origin_ = settings_origin::Binary) ? value : "none";
  }

  vexa_testing::temp_folder user_root_;
  vexa_testing::temp_folder machine_root_;
  vexa_testing::config_roots roots_{user_root_.path(), machine_root_.path()};
  vexa::refc_obj<configuration_i> tree_ = configuration_simple("");
  settings_ref root_;
  settings_origin origin_ = settings_origin::DefaultValue;
};

TEST_F(settings_schema, the_built_in_packets_publish_their_items_and_defaults) {
  // The host's start registers three, the application's start "connect".
  declare_builtin_packets();

  element actual;
  tree_->get_value("settings.schema", actual["schema"]);
  tree_->get_value("settings.defaults", actual["defaults"]);
  const std::string golden_path = std::string(QUOR_SOURCE_DIR) + "/common/tests/data/settings_builtin_schema.json";
  const element golden = parsed(vexa_testing::read_file(golden_path));
  ASSERT_FALSE(golden.is_null()) << golden_path;
  if (!actual.equal(golden)) {
    // The whole tree as one line, for comparing with a formatter.
    std::ofstream("settings_builtin_schema.actual.json") << actual.to_javascript();
    ADD_FAILURE() << "differs from " << golden_path << "; written to settings_builtin_schema.actual.json";
  }

  // The language list is the start-up's to fill.
  EXPECT_EQ(tree_->get_size("settings.schema.main.language.values"), 0u);
  EXPECT_TRUE(tree_->get_value("settings.schema.main.language.values", actual));
  // Gated by flags that are off in this product: defaults only.
  EXPECT_EQ(published("main.hide_offline_computers"), "none");
  EXPECT_EQ(default_of("main.hide_offline_computers"), "false");
  EXPECT_EQ(published("customization.open_resolution_dialog"), "none");
  // A packet without items adds nothing.
  EXPECT_EQ(tree_->get_size("settings.schema.previews"), 0u);
}

TEST_F(settings_schema, the_connect_packet_binds_each_option_below_load_connect) {
  settings::schema_add("connect", popped(plugin_connect::info_packet));
  tree_->set("config.app_on.load.connect.httpt_port", "443");
  std::string value;
  settings_origin origin = settings_origin::DefaultValue;
  ASSERT_TRUE(root_->get("connect.httpt_port", value, origin));
  EXPECT_EQ(value + "@" + std::to_string(static_cast<int>(origin)), "443@6");

  // A user-level value lives in the saved connect options.
  ASSERT_TRUE(root_->set("connect.httpt_port", "80", settings_origin::RegistryCurrentUser));
  std::map<std::string, std::string> saved;
  vexa::import_connect_options(saved, "Quor Lumvar");
  EXPECT_EQ(saved, (std::map<std::string, std::string>{{"httpt_port", "80"}}));
}

TEST_F(settings_schema, a_permission_is_published_as_a_boolean_and_stores_0_or_1) {
  settings::schema_add("perm", parsed(R"({"features": {"allow": {"text": "Allow", "type": "permission",
                                          "default": "true"}}})"));
  EXPECT_EQ(published("perm.allow"),
            R"({"class":"features","connect_option":0,"default":"true","order":1000,"readonly":0,)"
            R"("tag":"perm","text":"Allow","type":"boolean"})");
  element value;
  ASSERT_TRUE(tree_->get_value("settings.defaults.perm.allow", value));
  EXPECT_EQ(value.to_javascript(), "1");
  ASSERT_TRUE(root_->set("perm.allow", "false", settings_origin::Binary));
  ASSERT_TRUE(tree_->get_value("settings.defaults.perm.allow", value));
  EXPECT_EQ(value.to_javascript(), "0");
}

TEST_F(settings_schema, a_second_declaration_of_a_key_is_refused_and_the_first_stays) {
  settings::schema_add("dup", parsed(R"({"settings": {"x": {"text": "First", "type": "text", "default": "one"}}})"));
  const std::string first = published("dup.x");
  const std::vector<std::string> refused = {"add_schema: checking dup.x", "add_schema: schema item already exists"};
  vexa_testing::log_catcher log({"add_schema"});
  settings::schema_add("dup", parsed(R"({"settings": {"x": {"text": "Second", "type": "number", "default": "2"}}})"));
  EXPECT_EQ(log.lines, refused);
  EXPECT_EQ(published("dup.x"), first);
  EXPECT_EQ(default_of("dup.x"), "one");
  // The same key in another section is the same key.
  log.lines.clear();
  settings::schema_add("dup", parsed(R"({"features": {"x": {"text": "Third", "type": "permission"}}})"));
  EXPECT_EQ(log.lines, refused);
}

TEST_F(settings_schema, automatic_orders_follow_key_order_and_continue_across_plugins) {
  settings::schema_add("auto1", parsed(R"({"settings": {"b": {"text": "B", "type": "text"},
                                                        "a": {"text": "A", "type": "text"},
                                                        "m": {"text": "M", "type": "text", "order": "5"}},
                                           "features": {"c": {"text": "C", "type": "permission", "order": "0"}}})"));
  settings::schema_add("auto2", parsed(R"({"settings": {"z": {"text": "Z", "type": "text", "order": "x"},
                                                        "y": {"text": "Y", "type": "text", "order": "-3"}}})"));
  const long long first = order_of("auto1.a");
  EXPECT_GE(first, 1000);
  const std::vector<std::string> in_order = {"auto1.a", "auto1.b", "auto1.c", "auto2.y", "auto2.z"};
  for (size_t i = 0; i < in_order.size(); ++i) {
    SCOPED_TRACE(in_order[i]);
    EXPECT_EQ(order_of(in_order[i]), first + static_cast<long long>(i));
  }
  EXPECT_EQ(order_of("auto1.m"), 5);
}

TEST_F(settings_schema, refused_declarations_are_logged_and_leave_nothing_behind) {
  struct Case {
    const char* name;
    const char* declaration;
    std::vector<std::string> log;  // after "checking"
    bool declared;
  };
  const Case cases[] = {
      {"plain", R"("a text")", {"add_schema: invalid definition"}, false},
      {"notext", R"({"type": "text"})", {"add_schema: missing text"}, false},
      {"emptytext", R"({"text": "", "type": "text"})", {"add_schema: missing text"}, false},
      {"numbertext", R"({"text": 5, "type": "text"})", {"add_schema: missing text"}, false},
      {"colour", R"({"text": "C", "type": "colour"})", {"settings_schema_item: invalid type colour"}, false},
      {"a.b", R"({"text": "Dot", "type": "text"})", {"add_schema: invalid key bad.a.b"}, false},
      {"a[2]", R"({"text": "Index", "type": "text"})", {"add_schema: invalid key bad.a[2]"}, false},
      {"cmds", R"({"text": "Cmd", "type": "text", "cmd": ["line", {"key": "k"}, {"on": "load"}]})",
       {"settings: invalid deault_cmd line", "settings: missing 'on' key"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    element packet;
    packet["settings"].make_object()[c.name] = parsed(c.declaration);
    vexa_testing::log_catcher log({"add_schema", "settings"});
    settings::schema_add("bad", packet);
    std::vector<std::string> expected = {std::string("add_schema: checking bad.") + c.name};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(default_of(std::string("bad.") + c.name) != "none", c.declared);
  }
  // The good entry of the bad command-line list still binds.
  tree_->set("config.app_on.load.bad.cmds", "given");
  std::string value;
  settings_origin origin = settings_origin::CommandLine;
  ASSERT_TRUE(root_->get("bad.cmds", value, origin));
  EXPECT_EQ(value, "given");
  // A refused key can be declared later.
  settings::schema_add("bad", parsed(R"({"settings": {"colour": {"text": "C", "type": "text", "default": "red"}}})"));
  EXPECT_EQ(default_of("bad.colour"), "red");
  // A packet that is no object, or a section that is none, has no items.
  const std::string before = published("bad");
  vexa_testing::log_catcher quiet({"add_schema"});
  settings::schema_add("bad", parsed(R"(["settings"])"));
  settings::schema_add("bad", parsed(R"({"settings": ["x"], "features": "y"})"));
  EXPECT_EQ(quiet.lines, std::vector<std::string>{});
  EXPECT_EQ(published("bad"), before);
}

TEST_F(settings_schema, a_declaration_is_published_normalised) {
  struct Case {
    const char* name;
    const char* info;         // the packet's "info"
    const char* section;
    const char* declaration;  // of the item "i"
    const char* expected;     // published
    const char* default_text;
  };
  const Case cases[] = {
      {"values in the item's type", "{}", "settings",
       R"({"text": "N", "type": "number", "default": "2x", "order": "3", "values": [{"id": "1", "text": "One"},
           {"id": "2"}, {"text": "Three"}, "four", {"id": "5x", "text": {"a": "b"}}]})",
       R"({"class":"settings","connect_option":0,"default":"2x","order":3,"readonly":0,"tag":"norm","text":"N",)"
       R"("type":"number","values":[{"id":1,"text":"One"},{"id":5,"text":{"a":"b"}}]})",
       "2"},
      {"boolean ids", "{}", "settings",
       R"({"text": "B", "type": "boolean", "order": "1", "values": [{"id": "true", "text": "On"}, {"id": "no",
           "text": "Off"}]})",
       R"({"class":"settings","connect_option":0,"order":1,"readonly":0,"tag":"norm","text":"B","type":"boolean",)"
       R"("values":[{"id":1,"text":"On"},{"id":0,"text":"Off"}]})",
       "false"},
      {"the item's own tag first", R"({"tag": "Group", "visible_name": "Visible"})", "settings",
       R"({"text": "T", "type": "text", "order": "1", "tag": "Own", "readonly": "true", "style": "password",
           "details": "More"})",
       R"({"class":"settings","connect_option":0,"details":"More","order":1,"readonly":1,"style":"password",)"
       R"("tag":"Own","text":"T","type":"text"})",
       ""},
      {"the packet's tag next", R"({"tag": "Group", "visible_name": "Visible"})", "settings",
       R"({"text": "T", "type": "text", "order": "1", "readonly": "yes"})",
       R"({"class":"settings","connect_option":0,"order":1,"readonly":0,"tag":"Group","text":"T","type":"text"})",
       ""},
      {"then the visible name", R"({"visible_name": "Visible"})", "settings",
       R"({"text": "T", "type": "text", "order": "1"})",
       R"({"class":"settings","connect_option":0,"order":1,"readonly":0,"tag":"Visible","text":"T","type":"text"})",
       ""},
      {"a folder has no default", "{}", "settings", R"({"text": "F", "type": "folder", "order": "1",
           "default": "/tmp"})",
       R"({"class":"settings","connect_option":0,"default":"/tmp","order":1,"readonly":0,"tag":"norm","text":"F",)"
       R"("type":"folder"})",
       ""},
      {"a connect option", "{}", "connect_options", R"({"text": "C", "type": "exists", "order": "1"})",
       R"({"class":"connect_options","connect_option":1,"order":1,"readonly":0,"tag":"norm","text":"C",)"
       R"("type":"exists"})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::startup(tree_);
    tree_->erase_value("settings.schema");
    element packet;
    packet["info"] = parsed(c.info);
    packet[c.section].make_object()["i"] = parsed(c.declaration);
    settings::schema_add("norm", packet);
    EXPECT_EQ(published("norm.i"), c.expected);
    EXPECT_EQ(default_of("norm.i"), c.default_text);
  }
}

TEST_F(settings_schema, an_item_whose_flag_is_off_keeps_only_its_default_and_is_not_published) {
  const char* const unknown = "2099-02-02 QUORTEST-2 settings schema test gate";
  vexa_testing::log_catcher log({"add_schema: setting"});
  settings::schema_add("gate", parsed(std::string(R"({"settings": {"x": {"text": "X", "type": "text",
      "default": "kept", "cmd": {"on": "load"}, "flag": ")") + unknown + R"("}}})"));
  EXPECT_EQ(log.lines, std::vector<std::string>{std::string("add_schema: setting gate.x not enabled, check flag: ") +
                                                unknown});
  EXPECT_EQ(published("gate.x"), "none");
  EXPECT_EQ(default_of("gate.x"), "kept");
  // Nothing but the default: no command-line binding either.
  tree_->set("config.app_on.load.gate.x", "given");
  std::string value;
  settings_origin origin = settings_origin::DefaultValue;
  ASSERT_TRUE(root_->get("gate.x", value, origin));
  EXPECT_EQ(origin, settings_origin::Binary);
  // The unknown flag now exists, off, for the flag store to switch on.
  flag::item_api* record = vexa_flag_init_system()->find(unknown);
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->enabled());

  // With the flag on, a new registration publishes the item.
  vexa_testing::flag_switch on(unknown, true);
  settings::startup(tree_);
  settings::schema_add("gate", parsed(std::string(R"({"settings": {"x": {"text": "X", "type": "text",
      "default": "kept", "flag": ")") + unknown + R"("}}})"));
  EXPECT_NE(published("gate.x"), "none");
}

}  // namespace
