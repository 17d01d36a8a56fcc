// The devices and the system mixer on a real sound server: a private
// PulseAudio daemon of this program's own, with null sinks "a" (48 kHz
// stereo) and "b" (mono) and a 440 Hz source "tone"; the server's own
// tools are the other process that plays, records and changes it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>

#include "../../src/system/audio_system.h"
#include "../support/device_recorders.h"
#include "audio/system_mixer.h"
#include "audio_host/host.h"
#include "audio_testing/pulse_server.h"
#include "../support/signals.h"
#include "testing/support.h"

namespace {

using device_recorders::capture_recorder;
using device_recorders::drain;
using device_recorders::system_recorder;
using vexa_testing::eventually;

::testing::Environment* const k_server = ::testing::AddGlobalTestEnvironment(new audio_testing::pulse_environment);

// 440 Hz stands out of its neighbours by 20 dB.
void expect_440_peak(const std::vector<int16_t>& samples, double rate) {
  // A quarter of a second is the least that is judged, which is 4000 samples at 16 kHz.
  ASSERT_GT(samples.size(), size_t(rate / 4));
  const double peak = signals::power_at(samples, 440, rate);
  // None of these is a multiple of 440 Hz, so overtones of the tone are not held against it.
  for (const double other : {220.0, 330.0, 660.0, 1000.0, 3000.0}) {
    EXPECT_GT(peak, 100 * signals::power_at(samples, other, rate)) << other << " Hz";
  }
}

// A sine stream at the output format the mixer asks for.
class sine_stream final : public brenlo::i_audio_stream {
public:
  explicit sine_stream(double hz) : hz_(hz) {}
  uint32_t read(uint32_t count, netbuf& out, bool&) override {
    // The block is interleaved, with count frames of one sample per channel. Widening count first
    // keeps the product out of 32-bit arithmetic.
    std::vector<int16_t> block(size_t{count} * format_.channels);
    for (uint32_t i = 0; i < count; ++i) {
      // at_ counts frames across reads and moves on once a frame, not once a channel, so the sine
      // runs on without a jump from one block to the next.
      const auto value = int16_t(8000 * std::sin(2 * std::numbers::pi * hz_ * double(at_++) / format_.rate));
      for (uint32_t c = 0; c < format_.channels; ++c) block[size_t{i} * format_.channels + c] = value;
    }
    out.append(reinterpret_cast<const char*>(block.data()), int(block.size() * 2));
    return count;
  }
  brenlo::audio_format output_format() override { return format_; }
  void set_output_format(const brenlo::audio_format& format) override { format_ = format; }

private:
  const double hz_;
  brenlo::audio_format format_;
  uint64_t at_ = 0;
};

// Collects the captured frames. They arrive on another thread than the test's, so samples is
// touched only under the mutex. count() takes the mutex itself and must not be called by a thread
// that already holds it.
class frames_user final : public brenlo::i_audio_dsp_capture_sink {
public:
  void device_opened(const std::string&, const brenlo::shared_audio_format&, const vexa::executor&) override {}
  void device_closed(const vexa::exception*) override {}
  void dsp_frame(const brenlo::audio_dsp_packet& packet) override {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto more = signals::from_bytes(packet.data.to_string());
    samples.insert(samples.end(), more.begin(), more.end());
  }
  size_t count() {
    const std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
  std::mutex mutex;
  std::vector<int16_t> samples;
};

struct pulse_devices : ::testing::Test {
  pulse_devices() : host(audio_host::open_host()), sink(new system_recorder) {
    // A constructor cannot use the fatal assertions, so without a host the system stays null.
    // Tests that use the system therefore begin by asserting the host.
    if (!host) return;
    system.reset(new brenlo::linux_audio_system(host, sink));
    EXPECT_TRUE(drain(system->executor()));
  }
  // The system's executor may be adding a device meanwhile.
  vexa::refc_obj<brenlo::i_audio_device_info> find(uint32_t type, const std::string& id) {
    const std::lock_guard<std::mutex> lock(sink->mutex);
    for (const auto& info : sink->added) {
      // The id alone is not enough, because one id can stand for both a capture and a playback
      // device.
      if (info->type() == type && info->id() == id) return info;
    }
    // An empty reference means not announced so far, which lets a test poll until a device turns
    // up.
    return {};
  }
  audio_testing::pulse_server& server() { return audio_testing::pulse_environment::server(); }

  std::shared_ptr<audio_host::host> host;
  vexa::refc_obj<system_recorder> sink;
  // Declared last and so destroyed first, while the sink and the host it was given are still held
  // by the fixture.
  vexa::refc_obj<brenlo::linux_audio_system> system;
};

TEST_F(pulse_devices, ListsTheServersDevicesAndItsDefaults) {
  ASSERT_TRUE(host);
  // Only the first line has a fixed place. The devices are looked up by id, whatever order the
  // server lists them in.
  EXPECT_EQ(sink->events.lines().front(), "started LINUX PULSEAUDIO");
  EXPECT_TRUE(find(1, "a"));
  EXPECT_TRUE(find(1, "b"));
  EXPECT_TRUE(find(0, "tone"));
  EXPECT_TRUE(find(0, "a.monitor")) << "monitors are capture devices";
  ASSERT_TRUE(find(1, "a"));
  EXPECT_EQ(find(1, "a")->name(), "Sink_A");
  ASSERT_TRUE(system->default_playback_device());
  EXPECT_EQ(system->default_playback_device()->id(), "a");
}

TEST_F(pulse_devices, CapturesTheToneSourceAtItsOwnRate) {
  ASSERT_TRUE(host);
  vexa::refc_obj<capture_recorder> capture_sink(new capture_recorder);
  auto capture = system->open_capture(find(0, "tone"), capture_sink);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(eventually([&] { return capture_sink->packet_count() >= 50; }));
  // The recorder is filled from another thread, so the device is closed before packets is read
  // without its lock.
  capture->close();
  std::string all;
  // The first ten packets are left out, as the start of a stream may be uneven. The forty that
  // remain must still hold more than 4000 samples.
  for (size_t i = 10; i < 50; ++i) all += capture_sink->packets[i];
  EXPECT_EQ(capture_sink->formats[0], "16000/16/1");
  expect_440_peak(signals::from_bytes(all), 16000);
}

TEST_F(pulse_devices, TheMixerPlaysOnASinkThatAnotherProgramRecordsAndWeCaptureBack) {
  ASSERT_TRUE(host);
  auto mixer = brenlo::create_system_mixer(system, brenlo::audio_frame_format(), {});
  mixer->set_playback_device(find(1, "a"));
  auto channel = mixer->create_playback_channel(vexa::refc_obj<sine_stream>(new sine_stream(440)), {});
  vexa::refc_obj<frames_user> user(new frames_user);
  auto capture = mixer->create_capture(find(0, "a.monitor"), user);

  const std::string recorded = server().folder() + "/a_monitor.raw";
  // parecord records until it is stopped, so timeout ends it after three seconds. That gives a
  // nonzero exit status, which "|| true" turns into success. The recording is raw, so there is no
  // header to skip.
  server().run("timeout 3 parecord -d a.monitor --raw --format=s16le --rate=16000 --channels=1 " + recorded +
               " || true");
  expect_440_peak(signals::from_bytes(vexa_testing::read_file(recorded)), 16000);

  // Loopback through the server: the mixer's own capture of the monitor.
  ASSERT_TRUE(eventually([&] { return user->count() >= 16000; }));
  std::vector<int16_t> heard;
  {
    // New frames keep arriving and may move the vector's storage, so the last 8000 samples, half a
    // second, are copied under the lock and judged after it is released. At least 16000 are there
    // by now, which keeps end() - 8000 in range.
    const std::lock_guard<std::mutex> lock(user->mutex);
    heard.assign(user->samples.end() - 8000, user->samples.end());
  }
  expect_440_peak(heard, 16000);
}

TEST_F(pulse_devices, AVolumeChangedByPactlReachesTheDescriptionsSink) {
  ASSERT_TRUE(host);
  const auto a = find(1, "a");
  ASSERT_TRUE(a);
  // Brings the volume to a known 100 and waits until the description answers it. Otherwise the old
  // value in the line "volume 100 50" would depend on the tests that ran before.
  server().run("pactl set-sink-volume a 100%");
  ASSERT_TRUE(eventually([&] { return a->volume() == 100; }));
  size_t index = 0;
  while (index < sink->added.size() && sink->added[index].raw() != a.raw()) ++index;
  ASSERT_LT(index, sink->infos.size());
  // Drops lines from setting 100, so that the count below sees the next change alone.
  sink->infos[index]->events.clear();
  server().run("pactl set-sink-volume a 50%");
  ASSERT_TRUE(eventually([&] { return sink->infos[index]->events.count("volume 100 50") == 1; }));
  a->set_volume(80);
  EXPECT_TRUE(eventually([&] { return a->volume() == 80; }));
  // A refused value never becomes a change on the server, so the answer is checked at once, where
  // the accepted 80 had to be waited for.
  a->set_volume(150);
  EXPECT_EQ(a->volume(), 80);
}

TEST_F(pulse_devices, ModulesLoadedAndUnloadedAddAndRemoveDevices) {
  ASSERT_TRUE(host);
  // pactl prints the index of the module it loaded, and unload-module takes that index.
  const std::string module =
      server().run("pactl load-module module-null-sink sink_name=extra sink_properties=device.description=Extra");
  // The whole line is counted, with its direction, because a null sink also has a monitor, which
  // is a capture device of its own.
  ASSERT_TRUE(eventually([&] { return sink->events.count("added 1 extra Extra") == 1; }));
  server().run("pactl unload-module " + module);
  EXPECT_TRUE(eventually([&] { return sink->events.count("removed 1 extra") == 1; }));
}

TEST_F(pulse_devices, ADeviceThatVanishesWhileOpenIsClosedOnce) {
  ASSERT_TRUE(host);
  const std::string module =
      server().run("pactl load-module module-null-sink sink_name=brief sink_properties=device.description=Brief");
  ASSERT_TRUE(eventually([&] { return bool(find(1, "brief")); }));
  vexa::refc_obj<device_recorders::playback_recorder> playback_sink(new device_recorders::playback_recorder);
  auto playback = system->open_playback(find(1, "brief"), playback_sink);
  ASSERT_TRUE(playback);
  server().run("pactl unload-module " + module);
  ASSERT_TRUE(eventually([&] { return playback_sink->events.count("closed") == 1; }));
  EXPECT_TRUE(eventually([&] { return sink->events.count("removed 1 brief") == 1; }));
  // Counted again once the removal has been announced, so that a second "closed" on the way there
  // would be noticed.
  EXPECT_EQ(playback_sink->events.count("closed"), 1u);
}

TEST_F(pulse_devices, WithoutAServerThereIsNoSystem) {
  // The text is copied because the setenv below may overwrite what getenv points to. The variable
  // has to be set already, as a string cannot be made from null.
  const std::string kept = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  // This form gets no host and opens one itself, at an address where nothing listens. The check is
  // not fatal, so the old address is put back even when it fails.
  EXPECT_FALSE(brenlo::create_audio_system(sink));
  ::setenv("PULSE_SERVER", kept.c_str(), 1);
}

// Renders noise bursts of changing loudness as float samples and keeps
// what it rendered.
class noise_player final : public brenlo::i_audio_playback_sink {
public:
  void device_opened(const std::string&, const brenlo::shared_audio_format&, const vexa::executor&) override {}
  void device_closed(const vexa::exception*) override {}
  void device_progress(uint32_t) override {}
  uint32_t render(void* buffer, uint32_t frames) override {
    auto* out = static_cast<float*>(buffer);
    for (uint32_t i = 0; i < frames; ++i) {
      // The loudness changes every 3200 frames: 0.05 for frames 0 to 3199, 0.15 up to 6399, 0.25
      // up to 9599, then 0.05 again.
      const float level = 0.05f + 0.1f * float((played_++ / 3200) % 3);
      // Even at the loudest level only values beyond four standard deviations are clipped, so the
      // power stays close to the square of the level.
      out[i] = std::clamp(level * noise_(random_), -1.0f, 1.0f);
      energy += double(out[i]) * out[i];
    }
    return frames;
  }
  // Squared samples rendered so far; read on the test thread after the
  // device stopped.
  double energy = 0;

private:
  // The fixed seed gives the same noise in each run.
  std::mt19937 random_{11};
  std::normal_distribution<float> noise_{0, 1};
  uint64_t played_ = 0;
};

TEST_F(pulse_devices, TheVoiceDeviceCancelsTheMonitorsEchoAndFollowsTheDefaultSink) {
  ASSERT_TRUE(host);
  // With the monitor of "a" as the microphone, the capture hears what is played on "a". The
  // default is set before the voice system is made.
  server().run("pactl set-default-source a.monitor");
  vexa::refc_obj<system_recorder> voice_sink(new system_recorder);
  vexa::refc_obj<brenlo::linux_audio_system> voice_system(new brenlo::linux_audio_system(host, voice_sink));
  ASSERT_TRUE(drain(voice_system->executor()));
  ASSERT_TRUE(voice_system->duplex());
  vexa::refc_obj<brenlo::i_audio_device_info> capture_side, playback_side;
  // Both voice sides have the id "system", so the type tells them apart.
  for (const auto& info : voice_sink->added) {
    if (info->id() == "system") (info->type() == 0 ? capture_side : playback_side) = info;
  }
  ASSERT_TRUE(capture_side && playback_side);
  vexa::refc_obj<capture_recorder> near(new capture_recorder);
  vexa::refc_obj<noise_player> far(new noise_player);
  auto capture = voice_system->open_capture(capture_side, near);
  auto playback = voice_system->open_playback(playback_side, far);
  // What comes back through the monitor is what was played, a few blocks
  // late at full level: after 3 s of convergence the cleaned capture
  // holds far less.
  ASSERT_TRUE(eventually([&] { return near->packet_count() >= 300; }));
  double left = 0;
  size_t counted = 0;
  {
    // The capture is still running and adds packets, so the lock is held for the whole sum.
    const std::lock_guard<std::mutex> lock(near->mutex);
    // Only the later half of the 300 packets counts, which leaves the canceller the first 150 to
    // adapt.
    for (size_t i = 150; i < 300; ++i) {
      const auto& packet = near->packets[i];
      const auto* out = reinterpret_cast<const float*>(packet.data());
      // The voice device delivers float samples of four bytes, not the 16-bit samples of the tone
      // capture.
      for (size_t k = 0; k < packet.size() / 4; ++k) left += double(out[k]) * out[k];
      counted += packet.size() / 4;
    }
  }
  // The noise has a variance of one, so its mean square is the square of the level. The three
  // levels last equally long: (0.0025 + 0.0225 + 0.0625) / 3 is about 0.029.
  const double far_per_sample = (0.05 * 0.05 + 0.15 * 0.15 + 0.25 * 0.25) / 3;
  // Compares the energy that so many samples would have had without cancelling with what is left.
  // The lower bound avoids a division by zero when the capture is completely silent.
  const double erle_db = 10 * std::log10(far_per_sample * double(counted) / std::max(left, 1e-12));
  std::cout << "ERLE through a.monitor after 3 s: " << erle_db << " dB\n";
  // 10 dB means that at most a tenth of the played power is left.
  EXPECT_GE(erle_db, 10.0);

  // Another default sink: the device is rebuilt and plays there.
  server().run("pactl set-default-sink b");
  EXPECT_TRUE(eventually([&] { return voice_system->duplex()->rebuilds() == 1; }));
  EXPECT_TRUE(eventually([&] {
    const std::string inputs = server().run("pactl list sink-inputs");
    const std::string line = server().run("pactl list short sinks");
    // The index of sink b is the first field of its line.
    const size_t at = line.find("\tb\t");
    if (at == std::string::npos) return false;
    // The field starts after the line break before it, or at 0 when "b" is on the first line. In a
    // text starting with "1\tb\t" the match is at 1, so the index is "1".
    const size_t start = line.rfind('\n', at) == std::string::npos ? 0 : line.rfind('\n', at) + 1;
    const std::string index = line.substr(start, at - start);
    // The line break after the index keeps "Sink: 1" from matching "Sink: 12".
    return inputs.find("Sink: " + index + "\n") != std::string::npos;
  }));
  // Both sides are closed before the defaults are put back, so that change finds no open voice
  // device. The server is shared, and the listing test expects "a" as its default sink.
  capture->close();
  playback->close();
  server().run("pactl set-default-sink a");
  server().run("pactl set-default-source tone");
}

TEST(pulse_server_end, EveryOpenDeviceIsClosedOnceWhenTheServerEnds) {
  // A server of its own, because ending the shared one would take it away from the other tests.
  audio_testing::pulse_server own;
  const std::string kept = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", own.address().c_str(), 1);
  // The address matters only while the host is opened. It is put back before the first fatal
  // check, so a failure there cannot leave later tests with this server.
  auto host = audio_host::open_host();
  ::setenv("PULSE_SERVER", kept.c_str(), 1);
  ASSERT_TRUE(host);
  vexa::refc_obj<system_recorder> sink(new system_recorder);
  vexa::refc_obj<brenlo::linux_audio_system> system(new brenlo::linux_audio_system(host, sink));
  ASSERT_TRUE(drain(system->executor()));
  vexa::refc_obj<capture_recorder> capture_sink(new capture_recorder);
  vexa::refc_obj<device_recorders::playback_recorder> playback_sink(new device_recorders::playback_recorder);
  vexa::refc_obj<brenlo::i_audio_device_info> tone, a;
  for (const auto& info : sink->added) {
    if (info->id() == "tone") tone = info;
    if (info->id() == "a" && info->type() == 1) a = info;
  }
  ASSERT_TRUE(tone && a);
  auto capture = system->open_capture(tone, capture_sink);
  auto playback = system->open_playback(a, playback_sink);
  // Waits until packets flow, so that the server ends under a running stream and not during its
  // start.
  ASSERT_TRUE(eventually([&] { return capture_sink->packet_count() > 5; }));
  own.stop();
  // Both devices are still held here, so the "closed" lines come from the loss of the server and
  // not from their destruction.
  EXPECT_TRUE(eventually([&] { return capture_sink->events.count("closed") == 1 && playback_sink->events.count("closed") == 1; }));
  EXPECT_EQ(capture_sink->events.count("closed"), 1u);
  EXPECT_EQ(playback_sink->events.count("closed"), 1u);
}

}  // namespace
