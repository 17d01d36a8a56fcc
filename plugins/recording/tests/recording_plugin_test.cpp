#include "recording/recording_plugin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "common/config/build_info.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "environment_value.h"
#include "plugin_outside.h"
#include "recording/recording_session.h"
#include "recording_host.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "two_sides.h"

namespace {

std::string build_record() {
  for (const char* const* entry = quor_lumvar::version_info(); *entry; entry += 2) {
    if (std::string(entry[0]) == "buildcmd") return entry[1];
  }
  return {};
}

// Every leaf below value is a text; where is the path of the first that
// is not.
bool only_texts(const quorjson::element& value, const std::string& at, std::string& where) {
  if (const auto* members = value.c_object()) {
    for (const auto& [name, member] : *members) {
      if (!only_texts(member, at + "." + name, where)) return false;
    }
    return true;
  }
  if (const auto* items = value.c_array()) {
    for (size_t i = 0; i < items->size(); ++i) {
      if (!only_texts((*items)[i], at + "[" + std::to_string(i) + "]", where)) return false;
    }
    return true;
  }
  bool text = false;
  value.to_stdstring(&text);
  if (!text) where = at;
  return text;
}

TEST(RecordingRegistration, CountersComeFirstThenThePluginWithItsFactory) {
  two_sides::start_host();
  bundle_host::recording_host host(false);
  {
    const bundle_host::host_swap swap(&host);
    quor_recording::register_recording_plugin();
  }
  std::vector<std::string> registered;
  for (const std::string& asked : host.asked()) {
    if (asked.rfind("register_", 0) == 0) registered.push_back(asked);
  }
  EXPECT_EQ(registered, (std::vector<std::string>{
                            "register_counter recording_socket_count",
                            "register_counter recording_session_count",
                            "register_counter recording_options_count",
                            "register_counter recording_remote_host_notify_count",
                            "register_plugin recording",
                        }));
  EXPECT_EQ(host.registered_factory, &quor_recording::create_session);
}

TEST(RecordingRegistration, WithoutAHostNothingIsRegistered) {
  two_sides::start_host();
  const bundle_host::host_swap swap(nullptr);
  EXPECT_THROW(quor_recording::register_recording_plugin(), vexa::exception);
}

TEST(RecordingRegistration, TheDescriptorHoldsExactlyItsMembersAsTexts) {
  plugin_outside::descriptor decoded = plugin_outside::decode_descriptor(&quor_recording::info_packet);
  EXPECT_EQ(decoded.left, 0);
  static const char listed[] = R"({
    "features_root": "lumvar_v2",
    "info": {"name": "recording", "visible_name": "Session Recording", "interface": "126",
             "features_root": "lumvar_v2"},
    "features": {"allow_recording": {"type": "permission", "default": "true", "text": "Allow recording",
                                     "cmd": {"on": "connect"}}},
    "settings": {
      "destination": {"type": "folder", "text": "Default destination folder for recorded files",
                      "cmd": {"key": "location", "on": "connect"}},
      "file_template": {"type": "text", "default": "", "text": "Default destination file template for recorded files",
                        "cmd": {"key": "name", "on": "connect"}},
      "start_recording": {"type": "text", "text": "Start recording when a session is started",
                          "values": [{"id": "", "text": "Don't start recording"},
                                     {"id": "true", "text": "Start recording"},
                                     {"id": "silent", "text": "Start recording without asking"}],
                          "cmd": {"key": "record", "on": "connect", "on_empty": "silent"}},
      "open_at_end": {"type": "boolean", "default": "true", "text": "Play recording once it's finished",
                      "cmd": {"on": "connect"}},
      "allow_stop": {"type": "boolean", "default": "true", "text": "Allow stopping of recording",
                     "cmd": {"on": "connect"}}}})";
  quorjson::element expected;
  quorjson::element::parse_json(expected, listed, static_cast<int32_t>(sizeof listed - 1));
  expected["info.version"].make_string() = quor_lumvar::lumvar_version();
  expected["info.release"].make_string() = quor_lumvar::lumvar_rdate();
  expected["info.build"].make_string() = build_record();
  EXPECT_TRUE(decoded.tree.equal(expected)) << decoded.tree.to_javascript();
  std::string where;
  EXPECT_TRUE(only_texts(decoded.tree, "", where)) << where;
}

TEST(RecordingRegistration, TheDefaultDestinationIsTheDesktop) {
  two_sides::start_host();
  const vexa_testing::temp_folder home;
  const struct {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> temporary;
    std::string destination;
  } cases[] = {
      {"home", home.path(), std::nullopt, home.path() + "/Desktop"},
      {"temporary folder", std::nullopt, home.path(), home.path() + "/Desktop"},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const environment_value home_value("HOME", c.home);
      const environment_value temporary_value("TMPDIR", c.temporary);
      quor_recording::register_recording_plugin();
    }
    const two_sides::side session(false);
    plugin_abi::settings_origin origin = plugin_abi::settings_origin::DefaultValue;
    EXPECT_EQ(session.root().settings_get("recording.destination", &origin).to_stdstring(), c.destination);
    // Only a value set above the default may start a recording by itself.
    EXPECT_EQ(origin, plugin_abi::settings_origin::Binary);
  }
}

TEST(RecordingRegistration, FlagsBringBackTheOlderSettingTexts) {
  two_sides::start_host();
  quor_recording::register_recording_plugin();
  const plugin_abi::state_ref root = two_sides::host_root();
  // As registered with the product's flags: the player text is the
  // descriptor's, the start choice keeps its older text.
  EXPECT_EQ(root.get("settings.schema.recording.open_at_end.text").to_stdstring(), "Play recording once it's finished");
  EXPECT_EQ(root.get("settings.schema.recording.start_recording.text").to_stdstring(),
            "When session starts start recording");

  const struct {
    const char* flag;
    bool on;
    const char* key;
    std::string text;
  } cases[] = {
      {"2020-01-21 QUORLUMVAR-2931 show recording dialog when session recording stops", false,
       "settings.schema.recording.open_at_end.text", "Play recording at end of session"},
      {"2020-01-21 QUORLUMVAR-2931 show recording dialog when session recording stops", true,
       "settings.schema.recording.open_at_end.text", "as shipped"},
      {"2022-02-24 QUORLUMVAR-5972 switch start recording setting to checkbox", false,
       "settings.schema.recording.start_recording.text", "When session starts start recording"},
      {"2022-02-24 QUORLUMVAR-5972 switch start recording setting to checkbox", true,
       "settings.schema.recording.start_recording.text", "as shipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + (c.on ? " on" : " off"));
    const vexa_testing::flag_switch flag(c.flag, c.on);
    ASSERT_TRUE(root.set_string(c.key, "as shipped"));
    quor_recording::register_recording_plugin();
    EXPECT_EQ(root.get(c.key).to_stdstring(), c.text);
  }
}

}  // namespace
