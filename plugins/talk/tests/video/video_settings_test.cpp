#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "pelnor/capture_device.h"
#include "talk/plugin_info.h"
#include "talk/video_codec_table.h"
#include "talk/video_settings.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "two_sides.h"

// The video half of the talk settings: the cameras as they come and go,
// the camera a call uses, the "Video quality" list and the user's choices,
// with and without the fix of the cached camera.

namespace {

constexpr char k_retain_fix[] = "2020-08-05 LIB-1125 fix memory retain counts on active and preferred devices";

using camera = talk::video_settings::camera;

camera make(const std::string& id) { return camera(new Pelnor::CaptureDevice(id, "Camera " + id)); }

plugin_abi::state_ref root() { return plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()); }

std::string at_root(const std::string& path) { return root().get(path).to_javascript(); }

std::string id_of(const camera& c) { return c ? c->id : "none"; }

quorjson::element text(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

// The program's own setting, as the settings store gives it to a reader
// without a session.
std::string program_setting(const std::string& key) {
  root().settings_init();
  return root().settings_get_string(key);
}

class video_settings_test : public ::testing::Test {
protected:
  static void SetUpTestSuite() { two_sides::add_schema("talk", &talk::plugin_info); }

  // Each case starts from a program that never saw a camera or a format.
  void SetUp() override {
    for (const char* key : {"talk.video_captures", "talk.video_codecs"}) {
      plugin::state_set(root(), std::string("settings.schema.") + key + ".default", text(""));
      plugin::state_set(root(), std::string("settings.defaults.") + key, text(""));
      root().settings_init();
      for (int origin = -1; origin <= static_cast<int>(plugin_abi::settings_origin::FeaturesSession); ++origin) {
        root().settings_erase(key, static_cast<plugin_abi::settings_origin>(origin));
      }
    }
  }

  const vexa::refc_obj<talk::video_settings> settings_{new talk::video_settings};
};

// Cameras coming and going as the video library reports them, flag off
// and on: each step's log, count, list, default and the camera a call gets.
TEST_F(video_settings_test, cameras_coming_and_going_set_the_list_the_default_and_the_camera_a_call_uses) {
  const camera cam_b = make("cam_b");
  const camera cam_a = make("cam_a");
  struct Step {
    const char* name;
    camera change;
    bool added;
    const char* choose;  // set_preferred_video_capture_device before the getter, or null
    const char* answer;  // the getter's camera
    const char* count;   // "talk.settings.devices.video", or null when unchanged
    const char* values;
    std::vector<std::string> log;
  };
  for (const bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "with the fix" : "without the fix");
    SetUp();
    const vexa::refc_obj<talk::video_settings> settings(new talk::video_settings);
    const vexa_testing::flag_switch flag(k_retain_fix, fix);
    const std::string added = fix ? "manage_video_devices: add new capture device to settings" : "";
    std::vector<std::string> removed_cached;
    if (fix) {
      removed_cached = {"manage_video_devices: remove capture device from settings",
                        "manage_video_devices: device was previously set as preferred device",
                        "get_preferred_video_capture_device: failed to retrieve video capture device stored in "
                        "settings",
                        "get_preferred_video_capture_device: returning first video capture device from device list - "
                        "Camera cam_b"};
    }
    const auto with = [](std::vector<std::string> lines, const std::string& first) {
      if (!first.empty()) lines.insert(lines.begin(), first);
      return lines;
    };
    const Step steps[] = {
        {"no camera yet", {}, true, nullptr, "none", nullptr, nullptr,
         {"manage_video_devices: video device is not valid",
          "get_preferred_video_capture_device: there are no video capture devices present"}},
        {"the first camera sets the setting and its defaults", cam_b, true, nullptr, "cam_b", "1",
         R"([{"id":"cam_b","text":"Camera cam_b"}])",
         with({"update_video_settings: setup default video capture device: cam_b"}, added)},
        {"a second camera changes neither", cam_a, true, nullptr, "cam_b", "2",
         R"([{"id":"cam_a","text":"Camera cam_a"},{"id":"cam_b","text":"Camera cam_b"}])", with({}, added)},
        {"the user's choice of a listed camera is taken", {}, true, "cam_a", "cam_a", nullptr, nullptr,
         {"manage_video_devices: video device is not valid"}},
        {"an unlisted choice is refused", {}, true, "cam_z", "cam_a", nullptr, nullptr,
         {"manage_video_devices: video device is not valid",
          "set_preferred_video_capture_device: there is on device attached with id cam_z"}},
        {"a camera never added goes: nothing changes but the writes", make("cam_z"), false, nullptr, "cam_a", "2",
         R"([{"id":"cam_a","text":"Camera cam_a"},{"id":"cam_b","text":"Camera cam_b"}])", {}},
        // Without the fix the unplugged camera stays the answer while the
        // setting names no listed camera; with it the first camera is.
        {"the chosen camera goes", cam_a, false, nullptr, fix ? "cam_b" : "cam_a", "1",
         R"([{"id":"cam_b","text":"Camera cam_b"}])", removed_cached},
        {"it comes back and the stored choice names it again", cam_a, true, nullptr, "cam_a", "2", nullptr,
         with({}, added)},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      vexa_testing::log_catcher log({"manage_video_devices: ", "update_video_settings: ",
                                     "get_preferred_video_capture_device: ", "set_preferred_video_capture_device: "});
      settings->manage_video_devices(s.change, s.added);
      if (s.choose) settings->set_preferred_video_capture_device(s.choose);
      EXPECT_EQ(id_of(settings->get_preferred_video_capture_device()), s.answer);
      if (s.count) {
        EXPECT_EQ(at_root("talk.settings.devices.video"), s.count);
      }
      if (s.values) {
        EXPECT_EQ(at_root("settings.schema.talk.video_captures.values"), s.values);
        EXPECT_EQ(at_root("settings.schema.talk.video_captures.default"), R"("cam_b")");
        EXPECT_EQ(at_root("settings.defaults.talk.video_captures"), R"("cam_b")");
      }
      EXPECT_EQ(log.snapshot(), s.log);
    }
  }
}

TEST_F(video_settings_test, a_session_keeps_its_own_camera_choice_and_a_stored_0_is_replaced) {
  two_sides::side session(false);
  settings_->manage_video_devices(make("cam_b"), true);
  settings_->manage_video_devices(make("cam_a"), true);
  EXPECT_EQ(program_setting("talk.video_captures"), "cam_b") << "the first camera then, as the default";
  settings_->set_preferred_video_capture_device("cam_b", &session.program());
  EXPECT_EQ(session.root().settings_get_string("talk.video_captures"), "cam_b");
  EXPECT_EQ(id_of(settings_->get_preferred_video_capture_device(&session.program())), "cam_b");
  EXPECT_EQ(program_setting("talk.video_captures"), "cam_b") << "the program's setting is not the session's";
  // "0" means none chosen for cameras and is replaced by the first.
  root().settings_set("talk.video_captures", text("0"), plugin_abi::settings_origin::Binary);
  settings_->update_video_settings();
  EXPECT_EQ(program_setting("talk.video_captures"), "cam_a");
  // No camera left: the list empties, the default stays.
  vexa_testing::log_catcher log({"update_video_settings: "});
  settings_->manage_video_devices(make("cam_a"), false);
  settings_->manage_video_devices(make("cam_b"), false);
  EXPECT_EQ(at_root("talk.settings.devices.video"), "0");
  EXPECT_EQ(at_root("settings.schema.talk.video_captures.values"), "[]");
  EXPECT_EQ(at_root("settings.schema.talk.video_captures.default"), R"("cam_b")");
  EXPECT_EQ(log.snapshot().back(), "update_video_settings: no video capture device present");
}

TEST_F(video_settings_test, the_format_list_sets_the_quality_choice_and_its_default) {
  two_sides::side session(false);
  struct Step {
    const char* name;
    const talk::video_format_list* formats;  // set_video_stream_formats before, or null
    const char* stored;                      // the program's setting before the step, or null
    const char* choose;                      // set_preferred_video_codec, or null
    const char* setting;                     // the program's "talk.video_codecs" after
    const char* values;
    const char* default_id;
    std::vector<std::string> log;
  };
  const talk::video_format_list none;
  const talk::video_format_list built_in = talk::default_video_formats();
  const char* const built_in_values =
      R"j([{"id":"1","text":"Default Video Quality (160 kBps)"},)j"
      R"j({"id":"2","text":"Snapshot High Quality (4 KB / sec)"},)j"
      R"j({"id":"3","text":"Snapshot Medium Quality (2 KB / sec)"},)j"
      R"j({"id":"4","text":"Snapshot Low Quality (2 KB / 5 sec)"}])j";
  const Step steps[] = {
      {"a choice before any list", nullptr, nullptr, "2", "", nullptr, nullptr,
       {"set_preferred_video_codec: codecs struct is empty"}},
      {"an empty list", &none, nullptr, "2", "", "[]", R"("")",
       {"set_video_stream_formats: no video capture formats available",
        "set_preferred_video_codec: codecs struct is empty"}},
      {"the built-in list", &built_in, nullptr, nullptr, "1", built_in_values, R"("1")",
       {"set_video_stream_formats: setup default video capture format: 1"}},
      {"a stored 0 stays", &built_in, "0", nullptr, "0", built_in_values, R"("1")",
       {"set_video_stream_formats: setup default video capture format: 1"}},
      {"the user's choice, also one the list does not hold", nullptr, nullptr, "9", "9", built_in_values, R"("1")",
       {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Stored as a user's choice: the program's own origin holds the
    // defaults this object writes.
    if (s.stored) root().settings_set("talk.video_codecs", text(s.stored), plugin_abi::settings_origin::DefaultValue);
    vexa_testing::log_catcher log({"set_video_stream_formats: ", "set_preferred_video_codec: "});
    if (s.formats) settings_->set_video_stream_formats(*s.formats);
    if (s.choose) settings_->set_preferred_video_codec(s.choose);
    EXPECT_EQ(program_setting("talk.video_codecs"), s.setting);
    EXPECT_EQ(settings_->video_codecs(), s.setting);
    if (s.values) {
      EXPECT_EQ(at_root("settings.schema.talk.video_codecs.values"), s.values);
      EXPECT_EQ(at_root("settings.schema.talk.video_codecs.default"), s.default_id);
      EXPECT_EQ(at_root("settings.defaults.talk.video_codecs"), s.default_id);
    }
    EXPECT_EQ(log.snapshot(), s.log);
  }
  settings_->set_preferred_video_codec("3", &session.program());
  EXPECT_EQ(settings_->video_codecs(&session.program()), "3");
  EXPECT_EQ(settings_->video_codecs(), "9") << "the program's setting is not the session's";
}

TEST_F(video_settings_test, a_format_without_id_or_description_is_refused_before_anything_is_published) {
  settings_->set_video_stream_formats(talk::default_video_formats());
  const std::string before = at_root("settings.schema.talk.video_codecs.values");
  for (const talk::video_codec_row& broken :
       {talk::video_codec_row{{"id", "5"}}, talk::video_codec_row{{"Description", "no id"}}}) {
    talk::video_format_list formats = talk::default_video_formats();
    formats.push_back(broken);
    EXPECT_THROW(settings_->set_video_stream_formats(formats), vexa::exception);
    EXPECT_EQ(at_root("settings.schema.talk.video_codecs.values"), before);
  }
  // The list is kept all the same, so a choice is stored.
  settings_->set_preferred_video_codec("4");
  EXPECT_EQ(settings_->video_codecs(), "4");
}

}  // namespace
