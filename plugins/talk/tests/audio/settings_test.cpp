#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/device_info.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "talk/plugin_info.h"
#include "talk/settings.h"
#include "testing/log_catcher.h"
#include "two_sides.h"

// The talk settings and the audio devices the settings page offers: the
// boolean options, the device lists and defaults in the schema, and which
// microphone and speaker a call uses as devices come and go.

namespace {

class fake_device final : public brenlo::i_audio_device_info {
public:
  fake_device(uint32_t kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  uint32_t type() override { return kind_; }
  uint32_t default_mask() override { return 0; }
  std::string id() override { return id_; }
  std::string secondary_id() override { return {}; }
  std::string name() override { return "Device " + id_; }
  void set_volume(int32_t) override {}
  int32_t volume() override { return 100; }
  void set_flag(bool) override {}
  bool flag() override { return false; }
  uint32_t level() override { return 0; }
  void set_level(uint32_t) override {}
  bool available() override { return true; }

private:
  const uint32_t kind_;
  const std::string id_;
};

using device = vexa::refc_obj<brenlo::i_audio_device_info>;

device make(uint32_t kind, const std::string& id) { return device(new fake_device(kind, id)); }

plugin_abi::state_ref root() { return plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()); }

// A setting of a session, as the user's choice on the settings page.
void set_setting(two_sides::side& session, const std::string& key, const std::string& value) {
  ASSERT_TRUE(session.set_setting(key, two_sides::text(value)));
}

std::string id_of(const device& d) { return d ? d->id() : "none"; }

class talk_settings : public ::testing::Test {
protected:
  static void SetUpTestSuite() { two_sides::add_schema("talk", &talk::plugin_info); }
};

TEST_F(talk_settings, an_option_is_on_only_for_the_exact_text_true) {
  struct Case {
    const char* text;
    bool on;
  };
  // ("1" is no case here: the settings store keeps a boolean setting's
  // "1" as "true".)
  const Case cases[] = {{"true", true}, {"True", false}, {"yes", false}, {"", false}, {"false", false}};
  const vexa::refc_obj<talk::settings> settings = talk::settings::instance();
  two_sides::side session(false);
  EXPECT_TRUE(settings->echo_cancelation(&session.program())) << "the schema's default";
  EXPECT_TRUE(settings->auto_gain()) << "the program's, from the schema";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* key : {"talk.echo_cancelation", "talk.auto_gain", "talk.system_audio_mode"}) {
      set_setting(session, key, c.text);
    }
    EXPECT_EQ(settings->echo_cancelation(&session.program()), c.on);
    EXPECT_EQ(settings->auto_gain(&session.program()), c.on);
    EXPECT_EQ(settings->system_audio_mode(&session.program()), c.on);
  }
}

// The devices of one process as they come and go; each step's lists,
// defaults and the devices a call would use.
TEST_F(talk_settings, devices_coming_and_going_set_lists_defaults_and_the_devices_a_call_uses) {
  const vexa::refc_obj<talk::settings> settings = talk::settings::instance();
  two_sides::side session(false);
  const device mic_b = make(0, "mic_b");
  const device mic_a = make(0, "mic_a");
  const device speaker = make(1, "speaker");
  const device system_capture = make(0, "system");
  struct Step {
    const char* name;
    device change;
    bool added;
    const char* stored_capture;  // "talk.audio_captures" set before the step, or null
    const char* capture;         // the capture getter's answer
    bool system;
    const char* playback;
    const char* capture_values;
    const char* capture_default;
    std::vector<std::string> log;
  };
  const Step steps[] = {
      {"no device yet", {}, true, nullptr, "none", false, "none", nullptr, nullptr,
       {"manage_audio_devices: audio device is not valid", "audio_settings: cur device  sys_audio:1",
        "audio_settings: there are no audio capture devices present",
        "get_preferred_audio_playback_device: there are no audio playback devices present"}},
      {"the first microphone sets the setting and its defaults", mic_b, true, nullptr, "mic_b", false, "none",
       R"([{"id":"mic_b","text":"Device mic_b"}])", R"("mic_b")",
       {"update_audio_settings: setup default audio capture device: mic_b",
        "audio_settings: cur device mic_b sys_audio:1",
        "get_preferred_audio_playback_device: there are no audio playback devices present"}},
      {"a second microphone changes none of them", mic_a, true, nullptr, "mic_b", false, "none",
       R"([{"id":"mic_a","text":"Device mic_a"},{"id":"mic_b","text":"Device mic_b"}])", R"("mic_b")",
       {"audio_settings: cur device mic_b sys_audio:1",
        "get_preferred_audio_playback_device: there are no audio playback devices present"}},
      {"a stored choice of a listed device is taken", {}, true, "mic_a", "mic_a", false, "none", nullptr, nullptr,
       {"manage_audio_devices: audio device is not valid", "audio_settings: cur device mic_a sys_audio:1",
        "get_preferred_audio_playback_device: there are no audio playback devices present"}},
      {"unplugging the chosen microphone falls back to the first", mic_a, false, nullptr, "mic_b", false, "none",
       R"([{"id":"mic_b","text":"Device mic_b"}])", R"("mic_b")",
       {"audio_settings: cur device mic_a sys_audio:1",
        "audio_settings: failed to retrieve audio capture device stored in settings",
        "audio_settings: returning first audio capture device from device list - Device mic_b",
        "get_preferred_audio_playback_device: there are no audio playback devices present"}},
      {"plugging it in again brings the choice back", mic_a, true, nullptr, "mic_a", false, "none",
       R"([{"id":"mic_a","text":"Device mic_a"},{"id":"mic_b","text":"Device mic_b"}])", R"("mic_b")",
       {"audio_settings: cur device mic_a sys_audio:1",
        "get_preferred_audio_playback_device: there are no audio playback devices present"}},
      {"a speaker arrives", speaker, true, nullptr, "mic_a", false, "speaker", nullptr, nullptr,
       {"update_audio_settings: setup default audio playback device: speaker",
        "audio_settings: cur device mic_a sys_audio:1"}},
      {"a system capture without a system playback is no system device", system_capture, true, nullptr, "mic_a",
       false, "speaker", nullptr, nullptr, {"audio_settings: cur device mic_a sys_audio:1"}},
      {"with the system playback too, system mode takes both", make(1, "system"), true, nullptr, "system", true,
       "system", nullptr, nullptr, {"audio_settings: cur device mic_a sys_audio:1"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.stored_capture) set_setting(session, "talk.audio_captures", s.stored_capture);
    vexa_testing::log_catcher log({"manage_audio_devices: ", "update_audio_settings: ", "audio_settings: ",
                                   "get_preferred_audio_playback_device: "});
    settings->manage_audio_devices(s.change, s.added);
    bool system = !s.system;
    EXPECT_EQ(id_of(settings->get_preferred_audio_capture_device(&session.program(), &system)), s.capture);
    EXPECT_EQ(system, s.system);
    EXPECT_EQ(id_of(settings->get_preferred_audio_playback_device(&session.program())), s.playback);
    if (s.capture_values) {
      EXPECT_EQ(root().get("settings.schema.talk.audio_captures.values").to_javascript(), s.capture_values);
      EXPECT_EQ(root().get("settings.schema.talk.audio_captures.default").to_javascript(), s.capture_default);
      EXPECT_EQ(root().get("settings.defaults.talk.audio_captures").to_javascript(), s.capture_default);
    }
    EXPECT_EQ(log.snapshot(), s.log);
  }
  EXPECT_EQ(settings->audio_device_count(0), 3u);
  EXPECT_EQ(root().get("talk.settings.devices.audio.capture").to_javascript(), "3");
  // The last speakers go: an empty list and a count of 0, the default kept.
  vexa_testing::log_catcher log({"update_audio_settings: "});
  settings->manage_audio_devices(speaker, false);
  settings->manage_audio_devices(make(1, "system"), false);
  settings->manage_audio_devices(make(1, "never_added"), false);
  EXPECT_EQ(root().get("talk.settings.devices.audio.playback").to_javascript(), "0");
  EXPECT_EQ(root().get("settings.schema.talk.audio_playbacks.values").to_javascript(), "[]");
  EXPECT_EQ(root().get("settings.schema.talk.audio_playbacks.default").to_javascript(), R"("speaker")");
  EXPECT_EQ(log.snapshot().back(), "update_audio_settings: no audio playback device present");
  EXPECT_EQ(id_of(settings->get_preferred_audio_playback_device(&session.program())), "none");
}

}  // namespace
