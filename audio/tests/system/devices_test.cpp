// Device descriptions and the capture and playback devices of the host, on
// the virtual host, whose blocks the test runs on its own thread.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../src/system/device_info.h"
#include "../../src/system/hardware_device.h"
#include "../support/device_recorders.h"
#include "audio_host/virtual_host.h"
#include "testing/support.h"

namespace {

using audio_host::direction;
using audio_host::unit_step;
using audio_host::virtual_device;
using device_recorders::capture_recorder;
using device_recorders::info_recorder;
using device_recorders::playback_recorder;

// Tests descriptions and devices in one chain: a device is added to the virtual host, a
// description is made for its id, and open turns the description and a recording sink into a
// running unit. The tests then push blocks through the unit with run_capture or run_playback and
// can look at the sink right after the call. Failures are set on the host, and live_units shows
// whether an open or a close left a unit behind. The later tests put a second host around the
// virtual one, whose units fail while they are being started.
struct devices : ::testing::Test {
  devices() : host(std::make_shared<audio_host::virtual_host>()) {}

  // Adds the device to the host first and then describes it, with the class chosen by its
  // direction. Several tests add the same id again in a loop to start each case with a fresh
  // device.
  vexa::refc_obj<brenlo::linux_device_info> describe(const virtual_device& device) {
    host->add_device(device);
    vexa::refc_obj<brenlo::linux_device_info> info;
    if (device.dir == direction::capture) {
      info.reset(new brenlo::linux_capture_device_info(host, device.id, device.name));
    } else {
      info.reset(new brenlo::linux_playback_device_info(host, device.id, device.name));
    }
    return info;
  }

  std::shared_ptr<audio_host::virtual_host> host;
};

// The direction is not set here: the default is capture, and describe depends on it.
virtual_device capture_at(double rate) {
  virtual_device device;
  device.id = "mic";
  device.name = "Microphone";
  device.rate = rate;
  device.tone_hz = 440;
  return device;
}

// Two channels unless the caller asks for another number; the volume table also needs a mono
// device.
virtual_device speaker(uint32_t channels = 2) {
  virtual_device device;
  device.id = "spk";
  device.name = "Speaker";
  device.dir = direction::playback;
  device.channels = channels;
  return device;
}

TEST_F(devices, VolumeFollowsItsTable) {
  struct Case {
    const char* name;
    uint32_t channels;
    bool master;
    int32_t set;
    int32_t expected;
  };
  const Case cases[] = {
      {"stereo with a master takes a valid value", 2, true, 40, 40},
      {"150 is refused and the stored value stays", 2, true, 150, 100},
      {"-1 is refused", 2, true, -1, 100},
      {"a mono device stores the first write's value", 1, true, 30, 30},
      {"no master element: the stored value is answered", 2, false, 60, 60},
      {"no master element and a refused value: 100 stays", 2, false, 101, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    virtual_device device = speaker(c.channels);
    device.master_volume = c.master;
    // Adding "spk" again brings the host's volume back to 100, which the next check confirms. That
    // is also the value the refused cases expect to keep.
    auto info = describe(device);
    EXPECT_EQ(info->volume(), 100);
    // A refused value raises no error, so only reading the volume back shows whether it was taken.
    info->set_volume(c.set);
    EXPECT_EQ(info->volume(), c.expected);
    float element = 0;
    // Element 1 has to agree with the answered volume in every case, with a master or without: 40
    // is 0.4 to the host, and after a refused 150 it is still 1.0.
    ASSERT_EQ(host->volume(direction::playback, "spk", 1, element), audio_host::ok);
    EXPECT_FLOAT_EQ(element, float(c.expected) / 100);
  }
}

TEST_F(devices, VolumeChangedByAnotherProgramReachesTheSinkOnlyWithAMaster) {
  for (const bool master : {true, false}) {
    SCOPED_TRACE(master ? "with a master element" : "without a master element");
    virtual_device device = speaker();
    device.master_volume = master;
    auto info = describe(device);
    vexa::refc_obj<info_recorder> sink(new info_recorder);
    *info->sink_handle() = sink;
    // The sink is put in place before the watch starts, so the first change already finds it.
    info->watch_volume();
    host->set_volume_from_outside(direction::playback, "spk", 0.5f);
    // The same value again is no change and must not add a second line.
    host->set_volume_from_outside(direction::playback, "spk", 0.5f);
    if (master) {
      EXPECT_EQ(sink->events.lines(), std::vector<std::string>{"volume 100 50"});
      EXPECT_EQ(info->volume(), 50);
    } else {
      EXPECT_TRUE(sink->events.lines().empty());
      // Without a master the description answers its stored value, so the change made outside does
      // not show here.
      EXPECT_EQ(info->volume(), 100);
    }
  }
}

TEST_F(devices, DefaultMaskFollowsTheHostAndTheVoiceSidesAnswerFixed) {
  auto info = describe(speaker());
  EXPECT_EQ(info->default_mask(), 0u);
  // The mask is not fixed when the description is made: it turns to 7 and back to 0 as the host's
  // default changes.
  host->set_default(direction::playback, "spk");
  EXPECT_EQ(info->default_mask(), 7u);
  // The host has no device called "other". It is enough that the default is no longer "spk".
  host->set_default(direction::playback, "other");
  EXPECT_EQ(info->default_mask(), 0u);
  EXPECT_EQ(info->id(), "spk");
  EXPECT_EQ(info->name(), "Speaker");
  EXPECT_EQ(info->type(), brenlo::device_playback);
  EXPECT_EQ(info->secondary_id(), "");

  // Side 0 is capture and side 1 is playback, the same numbers that type() gives back.
  for (const uint32_t side : {0u, 1u}) {
    brenlo::linux_vpio_device_info voice(side);
    // The value is ignored: the volume below is still 100. These descriptions are made without a
    // host, so their answers depend on no device.
    voice.set_volume(3);
    EXPECT_EQ(voice.type(), side);
    EXPECT_EQ(voice.default_mask(), 7u);
    EXPECT_EQ(voice.id(), "system");
    EXPECT_EQ(voice.secondary_id(), "system");
    EXPECT_EQ(voice.name(), "VoiceProcessingIO");
    EXPECT_EQ(voice.volume(), 100);
    EXPECT_EQ(voice.level(), 100u);
  }
}

TEST_F(devices, CaptureAsksForOneFrameDurationOfItsRate) {
  struct Case {
    double rate;
    uint32_t frames;
    const char* format;
  };
  // The blocks differ in length as well as in frames: 288 frames at 48000 Hz last 6 ms, 320 at
  // 16000 Hz last 20 ms, and 308 at 44100 Hz just under 7 ms, where exactly 7 ms would be 308.7
  // frames.
  const Case cases[] = {{44100, 308, "44100/16/1"}, {48000, 288, "48000/16/1"}, {16000, 320, "16000/16/1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto info = describe(capture_at(c.rate));
    vexa::refc_obj<capture_recorder> sink(new capture_recorder);
    auto device = brenlo::linux_capture_device::open(*info, sink);
    EXPECT_EQ(device->block_frames(), c.frames);
    EXPECT_EQ(sink->events.lines(), std::vector<std::string>{std::string("opened mic ") + c.format});
    // run_capture returns how many units it ran: one while the device is open, none after the
    // close.
    EXPECT_EQ(host->run_capture("mic"), 1);
    ASSERT_EQ(sink->packet_count(), 1u);
    // The samples are 16-bit mono, so a frame is two bytes and 308 frames make a packet of 616
    // bytes.
    EXPECT_EQ(sink->packets[0].size(), c.frames * 2);
    EXPECT_EQ(sink->formats[0], c.format);
    device->close();
    EXPECT_EQ(host->run_capture("mic"), 0);
    EXPECT_EQ(host->live_units(), 0);
  }
}

TEST_F(devices, CaptureBlocksThatGiveNoPacket) {
  auto info = describe(capture_at(16000));
  vexa::refc_obj<capture_recorder> sink(new capture_recorder);
  auto device = brenlo::linux_capture_device::open(*info, sink);
  host->run_capture("mic", 0);
  EXPECT_EQ(sink->packet_count(), 0u) << "an empty block";
  // A failed render costs only its own block. The device stays open, and the next good block gives
  // a packet again.
  host->fail_render(true);
  host->run_capture("mic");
  EXPECT_EQ(sink->packet_count(), 0u) << "a failed render";
  host->fail_render(false);
  host->run_capture("mic");
  EXPECT_EQ(sink->packet_count(), 1u);

  // Without a sink the unit still runs and hands nothing anywhere.
  auto silent = brenlo::linux_capture_device::open(*info, {});
  // The first device is still open, so two units now run on "mic".
  EXPECT_EQ(host->running_units("mic"), 2);
  host->run_capture("mic");
  // One run drives both units but adds a single packet, the one from the device that has a sink.
  EXPECT_EQ(sink->packet_count(), 2u);
}

TEST_F(devices, EveryFailingOpenStepGivesItsTextAndLeavesNothing) {
  // A null text means that the open in that direction has to succeed although the step is set to
  // fail, because it does not take the step or does not count its failure. An empty step is the
  // control case in which nothing fails.
  struct Case {
    std::optional<unit_step> step;
    const char* capture_text;
    const char* playback_text;
  };
  const Case cases[] = {
      {unit_step::create, "AudioComponentInstanceNew", "OpenAComponent"},
      {unit_step::set_device, "AudioUnitSetProperty : kAudioOutputUnitProperty_CurrentDevice",
       "AudioUnitSetProperty : kAudioOutputUnitProperty_CurrentDevice"},
      {unit_step::set_callback, "AudioUnitSetProperty : kAudioUnitProperty_SetRenderCallback",
       "AudioUnitSetProperty : kAudioUnitProperty_SetRenderCallback"},
      {unit_step::device_format, "AudioUnitGetProperty : kAudioUnitProperty_StreamFormat",
       "AudioUnitGetProperty : kAudioUnitProperty_StreamFormat"},
      {unit_step::set_client_format, "AudioUnitSetProperty : kAudioUnitProperty_StreamFormat",
       "AudioUnitSetProperty : kAudioUnitProperty_StreamFormat"},
      // Only the read-back counts; a refused size request is not a failure.
      {unit_step::set_block_frames, nullptr, nullptr},
      {unit_step::block_frames, "AudioUnitGetProperty : kAudioDevicePropertyBufferFrameSize", nullptr},
      {unit_step::initialize, "AudioUnitInitialize", "AudioUnitInitialize"},
      {unit_step::client_format, nullptr, "AudioUnitGetProperty : kAudioUnitProperty_StreamFormat"},
      {unit_step::start, "AudioOutputUnitStart", "AudioOutputUnitStart"},
      {std::nullopt, nullptr, nullptr},
  };
  auto mic = describe(capture_at(48000));
  auto spk = describe(speaker());
  for (const Case& c : cases) {
    // The trace shows the step by its number, and -1 for the case without one.
    SCOPED_TRACE(c.step ? int(*c.step) : -1);
    host->fail_at(c.step);
    vexa::refc_obj<capture_recorder> capture_sink(new capture_recorder);
    vexa::refc_obj<playback_recorder> playback_sink(new playback_recorder);
    std::string capture_text, playback_text;
    {
      // This block ends before live_units is checked, so devices that did open are destroyed by
      // then. Without it the cases that succeed would count as leaving units behind.
      vexa::refc_obj<brenlo::linux_capture_device> capture;
      vexa::refc_obj<brenlo::linux_playback_device> playback;
      // The lambda assigns to a reference outside itself, so a device that opens lives until the
      // block ends and not just until the lambda returns.
      capture_text =
          vexa_testing::thrown_text_or_none([&] { capture = brenlo::linux_capture_device::open(*mic, capture_sink); });
      playback_text = vexa_testing::thrown_text_or_none(
          [&] { playback = brenlo::linux_playback_device::open(*spk, playback_sink); });
    }
    EXPECT_EQ(capture_text, c.capture_text ? c.capture_text : "no exception");
    EXPECT_EQ(playback_text, c.playback_text ? c.playback_text : "no exception");
    // Only a failed open has to leave the sink without a line. A successful one has told it of the
    // opening and, by now, of the closing.
    if (c.capture_text) {
      EXPECT_TRUE(capture_sink->events.lines().empty());
    }
    if (c.playback_text) {
      EXPECT_TRUE(playback_sink->events.lines().empty());
    }
    // Holds for both outcomes: an open that throws has to give back the unit it had already made,
    // and a device that opened gives it back when destroyed.
    EXPECT_EQ(host->live_units(), 0);
  }
  host->fail_at(std::nullopt);

  // With no units to be had at all, the text differs from that of a failing create step and is the
  // same for both directions.
  host->set_units_available(false);
  EXPECT_EQ(vexa_testing::thrown_text([&] { brenlo::linux_capture_device::open(*mic, {}); }),
            "Couldn't find requested CoreAudio component");
  EXPECT_EQ(vexa_testing::thrown_text([&] { brenlo::linux_playback_device::open(*spk, {}); }),
            "Couldn't find requested CoreAudio component");
  host->set_units_available(true);

  // A granted block no buffer list can hold.
  host->grant_block_frames(1u << 30);
  // The granted size counts, not the one asked for. At two bytes a frame, 1 << 30 frames come to
  // 2147483648 bytes, one more than a signed 32-bit number can hold.
  EXPECT_EQ(vexa_testing::thrown_text([&] { brenlo::linux_capture_device::open(*mic, {}); }), "create_buffer_list");
  EXPECT_EQ(host->live_units(), 0);
  host->grant_block_frames(std::nullopt);

  // A unit that would take samples the render cannot write.
  audio_host::stream_format floats;
  floats.flags = audio_host::stream_format::flag_float | audio_host::stream_format::flag_packed;
  floats.bits = 32;
  // Setting the format still succeeds and only the answer read back differs. The playback open
  // compares the two and reports a mismatch with the text of a failed read.
  host->report_client_format(floats);
  EXPECT_EQ(vexa_testing::thrown_text([&] { brenlo::linux_playback_device::open(*spk, {}); }),
            "AudioUnitGetProperty : kAudioUnitProperty_StreamFormat");
  EXPECT_EQ(host->live_units(), 0);
}

TEST_F(devices, PlaybackRendersIntoEveryBufferAndClosesAgainOnDestruction) {
  auto spk = describe(speaker());
  vexa::refc_obj<playback_recorder> sink(new playback_recorder);
  auto device = brenlo::linux_playback_device::open(*spk, sink);
  EXPECT_EQ(sink->events.lines(), std::vector<std::string>{"opened spk 16000/16/1"});

  // Asks for four frames in each of two buffers. Each holds the whole ramp, the 16-bit
  // little-endian samples 1 to 4; the frames are not spread over the two buffers.
  const auto blocks = host->run_playback("spk", 4, 2);
  ASSERT_EQ(blocks.size(), 2u);
  const std::vector<uint8_t> ramp{1, 0, 2, 0, 3, 0, 4, 0};
  EXPECT_EQ(blocks[0], ramp);
  EXPECT_EQ(blocks[1], ramp);

  // The executor runs a task under the lock the render takes, at once.
  bool ran = false;
  // The task refers to a local variable, which works because it has run by the time execute
  // returns.
  sink->device_executor.execute(vexa::runnable_of([&] { ran = true; }));
  EXPECT_TRUE(ran);

  device->close();
  EXPECT_TRUE(host->run_playback("spk", 4).empty());
  // A second close is allowed. It tells the sink again, as does the destruction after it, which
  // makes three "closed" lines in all.
  device->close();
  device.reset();
  EXPECT_EQ(sink->events.lines(), (std::vector<std::string>{"opened spk 16000/16/1", "closed", "closed", "closed"}));

  // Without a sink the buffers stay as the host handed them.
  auto silent = brenlo::linux_playback_device::open(*spk, {});
  const auto untouched = host->run_playback("spk", 2, 1);
  // Two mono frames are four bytes, and all of them still hold the host's filling of 0x55.
  ASSERT_EQ(untouched.size(), 1u);
  EXPECT_EQ(untouched[0], std::vector<uint8_t>(4, 0x55));
}

}  // namespace

namespace {

using audio_host::ok;
using audio_host::status;
using audio_host::stream_format;

// A unit of the virtual host that stops for good on its own as it starts,
// as a server's stream does when its device goes at that moment: its
// failure is told before start returns, so before the open has finished.
template <class unit>
class failing_as_started : public unit {
public:
  // Takes over the real unit, which must not be null because the calls are passed on to it
  // unchecked.
  explicit failing_as_started(std::unique_ptr<unit> real) : real_(std::move(real)) {}

  status set_device(const std::string& id) override { return real_->set_device(id); }
  status device_format(stream_format& out) override { return real_->device_format(out); }
  status set_client_format(const stream_format& format) override { return real_->set_client_format(format); }
  status client_format(stream_format& out) override { return real_->client_format(out); }
  status initialize() override { return real_->initialize(); }
  // Starts the real unit, stops it at once and tells the failure, yet returns ok. The caller can
  // learn that the unit is dead only through the callback, which runs inside this call.
  status start() override {
    const status started = real_->start();
    if (started == ok) {
      real_->stop();
      // The member is emptied before the call, so the failure is told at most once, and a callback
      // that sets a new one does not destroy the function that is running.
      if (auto failure = std::exchange(failure_, nullptr)) failure();
    }
    return started;
  }
  status stop() override { return real_->stop(); }
  status uninitialize() override { return real_->uninitialize(); }
  // The callback stays here and is not passed to the real unit, so failures set on the virtual
  // host do not reach it; only start calls it.
  void set_failure_callback(std::function<void()> callback) override { failure_ = std::move(callback); }

protected:
  // Protected, because the derived classes pass their own calls on to it.
  std::unique_ptr<unit> real_;
  std::function<void()> failure_;
};

// Adds the calls that only a capture unit has. They go straight to the real unit, so every step of
// the open before start behaves as usual.
class capture_failing_as_started final : public failing_as_started<audio_host::capture_unit> {
public:
  using failing_as_started::failing_as_started;
  status set_input_callback(input_callback callback) override { return real_->set_input_callback(std::move(callback)); }
  status set_block_frames(uint32_t frames) override { return real_->set_block_frames(frames); }
  status block_frames(uint32_t& out) override { return real_->block_frames(out); }
  status render(uint32_t frames, audio_host::buffer_list& list) override { return real_->render(frames, list); }
};

class playback_failing_as_started final : public failing_as_started<audio_host::playback_unit> {
public:
  using failing_as_started::failing_as_started;
  status set_render_callback(render_callback callback) override {
    return real_->set_render_callback(std::move(callback));
  }
};

// The virtual host, making only such units.
class host_failing_as_started final : public audio_host::host {
public:
  // All calls but the two that make units go through unchanged. The virtual host is shared with
  // the fixture, which can therefore still count the real units.
  explicit host_failing_as_started(std::shared_ptr<audio_host::virtual_host> real) : real_(std::move(real)) {}

  std::string system_name() override { return real_->system_name(); }
  status list_devices(direction dir, std::vector<audio_host::device_entry>& out) override {
    return real_->list_devices(dir, out);
  }
  status default_device(direction dir, std::string& out) override { return real_->default_device(dir, out); }
  status volume(direction dir, const std::string& device, uint32_t element, float& out) override {
    return real_->volume(dir, device, element, out);
  }
  status set_volume(direction dir, const std::string& device, uint32_t element, float value) override {
    return real_->set_volume(dir, device, element, value);
  }
  uint64_t add_listener(const audio_host::subject& what, std::function<void()> listener) override {
    return real_->add_listener(what, std::move(listener));
  }
  void remove_listener(uint64_t token) override { real_->remove_listener(token); }
  bool has_units() override { return real_->has_units(); }
  bool voice_available() override { return real_->voice_available(); }
  // The real unit goes into a local first, so out is set only on success and the host's own status
  // is passed on otherwise. The wrapper owns the real unit, and destroying the one frees the
  // other.
  status new_capture_unit(std::unique_ptr<audio_host::capture_unit>& out) override {
    std::unique_ptr<audio_host::capture_unit> made;
    const status result = real_->new_capture_unit(made);
    if (result == ok) out = std::make_unique<capture_failing_as_started>(std::move(made));
    return result;
  }
  status new_playback_unit(std::unique_ptr<audio_host::playback_unit>& out) override {
    std::unique_ptr<audio_host::playback_unit> made;
    const status result = real_->new_playback_unit(made);
    if (result == ok) out = std::make_unique<playback_failing_as_started>(std::move(made));
    return result;
  }

private:
  std::shared_ptr<audio_host::virtual_host> real_;
};

// The sink would hear closed before opened and keep a device it takes for
// open; the open fails instead, as if the start had.
TEST_F(devices, AUnitThatFailsAsItStartsFailsTheOpenAndTellsTheSinkNothing) {
  // describe() is not used here because its descriptions carry the fixture's host. These need the
  // wrapping host, since open gets its host from the description.
  host->add_device(capture_at(16000));
  host->add_device(speaker());
  const auto failing = std::make_shared<host_failing_as_started>(host);
  vexa::refc_obj<brenlo::linux_device_info> mic(new brenlo::linux_capture_device_info(failing, "mic", "Microphone"));
  vexa::refc_obj<brenlo::linux_device_info> spk(new brenlo::linux_playback_device_info(failing, "spk", "Speaker"));
  vexa::refc_obj<capture_recorder> capture_sink(new capture_recorder);
  vexa::refc_obj<playback_recorder> playback_sink(new playback_recorder);
  // The text is that of a failing start step, although start itself returned ok.
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { brenlo::linux_capture_device::open(*mic, capture_sink); }),
            "AudioOutputUnitStart");
  EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { brenlo::linux_playback_device::open(*spk, playback_sink); }),
            "AudioOutputUnitStart");
  // Neither "opened" nor "closed" may appear, since the sink never had a device.
  EXPECT_TRUE(capture_sink->events.lines().empty());
  EXPECT_TRUE(playback_sink->events.lines().empty());
  EXPECT_EQ(host->live_units(), 0);
}

TEST_F(devices, ADeviceWhoseUnitFailsIsClosedOnce) {
  auto mic = describe(capture_at(16000));
  auto spk = describe(speaker());
  vexa::refc_obj<capture_recorder> capture_sink(new capture_recorder);
  vexa::refc_obj<playback_recorder> playback_sink(new playback_recorder);
  auto capture = brenlo::linux_capture_device::open(*mic, capture_sink);
  auto playback = brenlo::linux_playback_device::open(*spk, playback_sink);
  host->fail_units("mic");
  // A second failure of the same device must not close it again.
  host->fail_units("mic");
  host->fail_units("spk");
  // Both devices are still held here, so the count is taken before their destruction can add a
  // line of its own.
  EXPECT_EQ(capture_sink->events.count("closed"), 1u);
  EXPECT_EQ(playback_sink->events.count("closed"), 1u);
  EXPECT_EQ(host->run_capture("mic"), 0);
}

}  // namespace
