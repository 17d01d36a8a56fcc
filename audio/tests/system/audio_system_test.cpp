// The audio system on the virtual host: what it lists and announces, the
// defaults it answers and the devices it opens.
#include <gtest/gtest.h>

#include <memory>

#include "../../src/system/audio_system.h"
#include "../support/device_recorders.h"
#include "audio_host/virtual_host.h"

namespace {

using audio_host::direction;
using audio_host::virtual_device;
using device_recorders::drain;
using device_recorders::system_recorder;

// Checks the audio system against a virtual host whose devices, defaults and failures the tests
// set by hand. The fixture fills the host before a system exists; start() then makes the system
// and drains its executor, so the announcements have reached the recording sink when a test looks.
// Devices added or removed later need another drain before their lines can be compared. The sink
// keeps descriptions in the order of announcement, and the tests pick them by that index.
virtual_device device(direction dir, const std::string& id, const std::string& name) {
  virtual_device d;
  d.dir = dir;
  d.id = id;
  d.name = name;
  return d;
}

struct audio_system : ::testing::Test {
  audio_system() : host(std::make_shared<audio_host::virtual_host>()), sink(new system_recorder) {
    host->add_device(device(direction::capture, "in1", "First mic"));
    // A device without a name is left out of the lists: five devices are added here and four are
    // announced.
    host->add_device(device(direction::capture, "nameless", ""));
    host->add_device(device(direction::capture, "both", "Headset"));
    host->add_device(device(direction::playback, "both", "Headset"));
    host->add_device(device(direction::playback, "out1", "Speakers"));
  }

  // Without a sink the system gets a null reference, and the fixture's sink must then stay silent.
  vexa::refc_obj<brenlo::linux_audio_system> start(bool with_sink = true) {
    vexa::refc_obj<brenlo::linux_audio_system> system(
        new brenlo::linux_audio_system(host, with_sink ? sink : vexa::refc_obj<system_recorder>()));
    EXPECT_TRUE(drain(system->executor()));
    return system;
  }

  std::shared_ptr<audio_host::virtual_host> host;
  vexa::refc_obj<system_recorder> sink;
};

TEST_F(audio_system, AnnouncesEveryNamedDeviceOfEachDirectionInListOrder) {
  auto system = start();
  // The digit after "added" is the direction, 0 for capture and 1 for playback. All capture
  // devices come before the playback devices.
  EXPECT_EQ(sink->events.lines(), (std::vector<std::string>{"started LINUX VIRTUAL", "added 0 in1 First mic",
                                                            "added 0 both Headset", "added 1 both Headset",
                                                            "added 1 out1 Speakers"}));
  // One device in both directions: two descriptions under one id.
  ASSERT_EQ(sink->added.size(), 4u);
  // Id and name are equal on both sides, so the objects themselves are compared.
  EXPECT_NE(sink->added[1].raw(), sink->added[2].raw());
}

TEST_F(audio_system, DefaultsAreTheListedDescriptions) {
  struct Case {
    const char* name;
    bool with_sink;
    const char* capture_default;
    const char* expected;
  };
  const Case cases[] = {
      {"a listed default", true, "both", "both"},
      {"a default that was not listed (no name)", true, "nameless", ""},
      {"no default at all", true, "", ""},
      {"without a sink the lists are still made", false, "in1", "in1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one sink. Lines left by an earlier case would break the last one, which
    // expects none.
    sink->events.clear();
    host->set_default(direction::capture, c.capture_default);
    host->set_default(direction::playback, "out1");
    auto system = start(c.with_sink);
    const auto found = system->default_capture_device();
    // A missing default is turned into the empty text, which no device here has as its id.
    EXPECT_EQ(found ? found->id() : "", c.expected);
    if (found) {
      EXPECT_EQ(found->type(), brenlo::device_capture);
      EXPECT_EQ(found->default_mask(), 7u);
    }
    ASSERT_TRUE(system->default_playback_device());
    EXPECT_EQ(system->default_playback_device()->id(), "out1");
    if (!c.with_sink) {
      EXPECT_TRUE(sink->events.lines().empty());
    }
  }
}

TEST_F(audio_system, OpensOnlyDescriptionsOfTheRightDirection) {
  auto system = start();
  // Guards the indexes below: 0 is "in1" and 3 is "out1", as in the announcement order.
  ASSERT_EQ(sink->added.size(), 4u);
  const auto& capture_info = sink->added[0];
  const auto& playback_info = sink->added[3];
  vexa::refc_obj<device_recorders::capture_recorder> capture_sink(new device_recorders::capture_recorder);
  vexa::refc_obj<device_recorders::playback_recorder> playback_sink(new device_recorders::playback_recorder);

  EXPECT_FALSE(system->open_capture({}, capture_sink));
  EXPECT_FALSE(system->open_capture(playback_info, capture_sink));
  EXPECT_FALSE(system->open_playback(capture_info, playback_sink));
  // A missing description or one of the wrong direction is answered with null before any unit is
  // made.
  EXPECT_EQ(host->live_units(), 0);

  auto capture = system->open_capture(capture_info, capture_sink);
  auto playback = system->open_playback(playback_info, playback_sink);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(playback);
  EXPECT_EQ(capture->device_id(), "in1");
  EXPECT_EQ(playback->device_id(), "out1");
  EXPECT_EQ(host->running_units("in1"), 1);
  EXPECT_EQ(host->running_units("out1"), 1);

  // An open failure reaches the caller.
  host->fail_at(audio_host::unit_step::initialize);
  // Unlike a wrong description, which gives null, a failing step of the host is thrown as an
  // exception.
  EXPECT_THROW(system->open_capture(capture_info, capture_sink), vexa::exception);
}

TEST_F(audio_system, DevicesComingAndGoingAfterTheStartAreAnnounced) {
  auto system = start();
  sink->events.clear();
  host->add_device(device(direction::playback, "usb", "USB speaker"));
  // Draining after each change fixes the order of the two lines.
  ASSERT_TRUE(drain(system->executor()));
  host->remove_device(direction::capture, "in1");
  ASSERT_TRUE(drain(system->executor()));
  EXPECT_EQ(sink->events.lines(), (std::vector<std::string>{"added 1 usb USB speaker", "removed 0 in1"}));
  // The host may name a default that it no longer has. With the description of "in1" gone, the
  // answer is null.
  host->set_default(direction::capture, "in1");
  EXPECT_FALSE(system->default_capture_device());
}

TEST_F(audio_system, VolumeChangesReachTheSinkStoredAtTheAnnouncement) {
  auto system = start();
  // No drain follows, so the change has to be told before this call returns.
  host->set_volume_from_outside(direction::playback, "out1", 0.5f);
  ASSERT_EQ(sink->infos.size(), 4u);
  // The line holds the old and the new volume in percent, so 0.5 from the host reads as 50.
  // infos[3] is the sink that belongs to added[3], "out1".
  EXPECT_EQ(sink->infos[3]->events.lines(), std::vector<std::string>{"volume 100 50"});
  // infos[2] belongs to the playback side of "both", which has the same direction but is another
  // device.
  EXPECT_TRUE(sink->infos[2]->events.lines().empty());
}

TEST_F(audio_system, ThousandsOfDevicesAreListed) {
  for (int i = 0; i < 3000; ++i) {
    host->add_device(device(direction::playback, "sink" + std::to_string(i), "Sink " + std::to_string(i)));
  }
  auto system = start();
  // The 3000 new devices join the four named ones of the fixture.
  EXPECT_EQ(sink->added.size(), 3004u);
  host->set_default(direction::playback, "sink2999");
  ASSERT_TRUE(system->default_playback_device());
  EXPECT_EQ(system->default_playback_device()->name(), "Sink 2999");
}

TEST_F(audio_system, NoHostGivesNoSystem) { EXPECT_FALSE(brenlo::create_audio_system(nullptr, sink)); }

}  // namespace
