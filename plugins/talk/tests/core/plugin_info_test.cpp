#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "plugin_outside.h"
#include "talk/plugin_info.h"

// The descriptor the host asks the "talk" plug-in for.

namespace {

quorjson::element decoded() {
  plugin_outside::descriptor descriptor = plugin_outside::decode_descriptor(talk::plugin_info);
  EXPECT_EQ(descriptor.left, 0) << "the descriptor is one value, nothing after it";
  return descriptor.tree;
}

// Whether every leaf below value is a string.
bool only_text_leaves(const quorjson::element& value) {
  if (value.c_object()) {
    for (const auto& [name, item] : *value.c_object()) {
      if (!only_text_leaves(item)) return false;
    }
    return true;
  }
  if (value.c_array()) {
    for (const quorjson::element& item : *value.c_array()) {
      if (!only_text_leaves(item)) return false;
    }
    return true;
  }
  return value.type() == quorjson::element::k_string;
}

TEST(talk_plugin_info, decodes_to_exactly_the_talk_descriptor_with_text_leaves_only) {
  int32_t first_length = 0;
  int32_t second_length = 0;
  const char* first = talk::plugin_info(&first_length);
  const char* second = talk::plugin_info(&second_length);
  EXPECT_EQ(first_length, second_length);
  EXPECT_EQ(std::string(first, first_length), std::string(second, second_length));

  quorjson::element descriptor = decoded();
  EXPECT_TRUE(only_text_leaves(descriptor)) << descriptor.to_javascript();
  const std::string build = descriptor["info"]["build"].to_stdstring();
  EXPECT_EQ(build.rfind("repository quor-lumvar commit ", 0), 0u) << build;
  descriptor["info"]["build"].make_string() = "";
  EXPECT_EQ(descriptor.to_javascript(),
            R"({"features":{},"features_root":"lumvar_v2",)"
            R"("info":{"build":"","features_root":"lumvar_v2","interface":"126","name":"talk","release":"2023-01-11",)"
            R"("version":"4.4.2234.2","visible_name":"Talk"},)"
            R"("settings":{)"
            R"("audio_captures":{"order":"5","tag":"Audio","text":"Select audio capture device","type":"text",)"
            R"("values":[{"id":"","text":""}]},)"
            R"("audio_playbacks":{"order":"10","tag":"Audio","text":"Select audio playback device","type":"text",)"
            R"("values":[{"id":"","text":""}]},)"
            R"("auto_gain":{"default":"true","order":"6","tag":"Audio","text":"Auto adjust microphone volume",)"
            R"("type":"boolean"},)"
            R"("echo_cancelation":{"default":"true","order":"7","tag":"Audio","text":"Acoustic echo cancellation",)"
            R"("type":"boolean"},)"
            R"("system_audio_mode":{"default":"true","order":"1","tag":"Audio","text":"Use system audio",)"
            R"("type":"boolean"},)"
            R"("video_captures":{"order":"20","tag":"Video","text":"Select video capture device","type":"text",)"
            R"("values":[{"id":"","text":""}]},)"
            R"("video_codecs":{"order":"21","tag":"Video","text":"Video quality","type":"text",)"
            R"("values":[{"id":"","text":""}]},)"
            R"("video_component":{"default":"","order":"22","tag":"Video","text":"Video","type":"text",)"
            R"("values":[""]}}})");
}

}  // namespace
