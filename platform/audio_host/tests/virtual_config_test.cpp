#include <gtest/gtest.h>

#include <stdexcept>

#include "audio_host/virtual_host.h"

namespace {

using audio_host::parse_virtual_config;

TEST(VirtualConfig, ReadsDevicesAndRefusesWhatItCannotUse) {
  const auto config = parse_virtual_config(
      R"({"devices": [{"id": "mic", "name": "Mic", "direction": "capture", "default": 1, "tone_hz": 440},)"
      R"( {"id": "spk", "direction": "playback", "default": 1, "output": "/tmp/out.raw", "rate": 48000,)"
      R"( "channels": 2}]})");
  ASSERT_EQ(config.devices.size(), 2u);
  EXPECT_EQ(config.devices[0].name, "Mic");
  EXPECT_EQ(config.devices[0].tone_hz, 440);
  EXPECT_EQ(config.devices[1].name, "spk") << "the id stands in for a missing name";
  EXPECT_EQ(config.devices[1].rate, 48000);
  EXPECT_EQ(config.devices[1].channels, 2u);
  EXPECT_EQ(config.default_capture, "mic");
  EXPECT_EQ(config.default_playback, "spk");
  EXPECT_EQ(config.outputs.at("spk"), "/tmp/out.raw");

  struct Case {
    const char* text;
    const char* reason;
  };
  const Case refused[] = {
      {"not json", "not JSON"},
      {"[]", "no \"devices\" list"},
      {R"({"devices": {}})", "no \"devices\" list"},
      {R"({"devices": [1]})", "a device that is not an object"},
      {R"({"devices": [{"direction": "capture"}]})", "a device without a text \"id\""},
      {R"({"devices": [{"id": "", "direction": "capture"}]})", "a device with an empty id"},
      {R"({"devices": [{"id": "x", "direction": "sideways"}]})", "direction \"sideways\""},
      {R"({"devices": [{"id": "x", "direction": "capture", "rate": 0}]})", "\"rate\" is not a number"},
      {R"({"devices": [{"id": "x", "direction": "capture", "channels": "2"}]})", "\"channels\" is not a number"},
      {R"({"devices": [{"id": "x", "direction": "capture", "output": "f"}]})", "an output for a capture device"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    try {
      parse_virtual_config(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
