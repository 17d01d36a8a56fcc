// The system mixer over the audio system on the virtual host: the playback
// device it holds, its playback sink's echo reference and the captures
// shared by their users. An audio system in between records the sinks the
// mixer opens devices with, so that a test reaches the capture sinks'
// graphs on the mixer's executor.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "../../src/mixer/system_mixer_parts.h"
#include "../../src/system/audio_system.h"
#include "../support/device_recorders.h"
#include "audio/stream_buffer.h"
#include "audio/system_mixer.h"
#include "audio_host/virtual_host.h"
#include "testing/support.h"

namespace {

using audio_host::direction;
using audio_host::virtual_device;
using device_recorders::drain;
using device_recorders::journal;
using device_recorders::system_recorder;

// Passes every call to the real system and keeps the capture sinks.
class recording_system final : public brenlo::i_audio_system {
public:
  explicit recording_system(const vexa::refc_obj<brenlo::i_audio_system>& real) : real_(real) {}

  vexa::refc_obj<brenlo::i_audio_capture> open_capture(const vexa::refc_obj<brenlo::i_audio_device_info>& info,
                                                       const vexa::refc_obj<brenlo::i_audio_capture_sink>& sink) override {
    // Noted before the real call, so an open that fails is counted too. The sinks are kept in the
    // order of the opens, which is what the index of capture_sink() refers to.
    events.add("open capture " + info->id());
    capture_sinks.push_back(sink);
    return real_->open_capture(info, sink);
  }
  vexa::refc_obj<brenlo::i_audio_playback> open_playback(const vexa::refc_obj<brenlo::i_audio_device_info>& info,
                                                         const vexa::refc_obj<brenlo::i_audio_playback_sink>& sink) override {
    events.add("open playback " + info->id());
    return real_->open_playback(info, sink);
  }
  vexa::refc_obj<brenlo::i_audio_device_info> default_capture_device() override { return {}; }
  vexa::refc_obj<brenlo::i_audio_device_info> default_playback_device() override { return {}; }

  journal events;
  // These references keep a sink alive after the mixer has let go of it, so a test can still look
  // at its state once the device is closed.
  std::vector<vexa::refc_obj<brenlo::i_audio_capture_sink>> capture_sinks;

private:
  vexa::refc_obj<brenlo::i_audio_system> real_;
};

// A graph that counts what reaches it and passes everything on.
class counting_graph final : public brenlo::i_audio_dsp_graph {
public:
  explicit counting_graph(const vexa::refc_obj<brenlo::i_audio_dsp_graph>& real) : real_(real) {}
  void set_options(const brenlo::audio_dsp_options& options) override { real_->set_options(options); }
  brenlo::audio_dsp_options get_options() override { return real_->get_options(); }
  void reset() override {
    ++resets;
    real_->reset();
  }
  uint32_t put_capture(const netbuf& samples) override { return real_->put_capture(samples); }
  uint32_t put_playback(const netbuf& samples) override {
    played.push_back(samples.to_string());
    return real_->put_playback(samples);
  }
  bool get_frame(brenlo::audio_dsp_packet& packet) override { return real_->get_frame(packet); }

  // Plain fields without a lock: the graph is called on the mixer's executor, so tests read and
  // clear them through on_mixer.
  int resets = 0;
  std::vector<std::string> played;

private:
  vexa::refc_obj<brenlo::i_audio_dsp_graph> real_;
};

class mixer_sink_recorder final : public brenlo::i_audio_system_mixer_sink {
public:
  void playback_device_opened(const std::string& id, const brenlo::shared_audio_format& format) override {
    events.add("playback opened " + id + " " + format->to_string());
  }
  // Keeps only whether an error came along, which is enough to tell a passed-on error from one the
  // mixer dropped.
  void playback_device_closed(const vexa::exception* error) override {
    events.add(error ? "playback closed with error" : "playback closed");
  }
  journal events;
};

// A capture user: names itself in a journal shared by several users.
class user_recorder final : public brenlo::i_audio_dsp_capture_sink {
public:
  user_recorder(std::string name, journal& shared) : name_(std::move(name)), shared_(shared) {}
  void device_opened(const std::string& id, const brenlo::shared_audio_format& format, const vexa::executor&) override {
    shared_.add(name_ + " opened " + id + " " + format->to_string());
  }
  void device_closed(const vexa::exception*) override { shared_.add(name_ + " closed"); }
  void dsp_frame(const brenlo::audio_dsp_packet& packet) override {
    ++frames;
    last_size = packet.data.size();
    shared_.add(name_ + " frame");
  }
  int frames = 0;
  int last_size = 0;

private:
  const std::string name_;
  // Held by reference, so the journal must outlive every user. It is shared so that the order of
  // reports between users can be checked.
  journal& shared_;
};

struct system_mixer : ::testing::Test {
  system_mixer() : host(std::make_shared<audio_host::virtual_host>()), system_sink(new system_recorder) {
    add(direction::capture, "mic", 16000, 1);
    add(direction::capture, "mic48", 48000, 1);
    add(direction::playback, "spk", 16000, 1);
    add(direction::playback, "usb", 48000, 2);
    real_system.reset(new brenlo::linux_audio_system(host, system_sink));
    // The system reports its devices on its executor. Without this drain, find() could run before
    // the descriptions have reached system_sink.
    EXPECT_TRUE(drain(real_system->executor()));
    system.reset(new recording_system(real_system));
    mixer = brenlo::create_system_mixer(system, brenlo::audio_frame_format(), mixer_sink);
  }
  // Members go in reverse order of declaration, which would destroy journal_of_users before the
  // mixer. Letting go of the captures and the mixer here drops both handles while the journal that
  // the users write to still exists.
  ~system_mixer() override {
    captures.clear();
    mixer.reset();
  }

  void add(direction dir, const std::string& id, double rate, uint32_t channels) {
    virtual_device device;
    device.dir = dir;
    device.id = id;
    device.name = id;
    device.rate = rate;
    device.channels = channels;
    device.tone_hz = 440;
    host->add_device(device);
  }
  vexa::refc_obj<brenlo::i_audio_device_info> find(direction dir, const std::string& id) {
    for (const auto& added : system_sink->added) {
      // The direction must match as well as the id, since a capture and a playback device are told
      // apart by both.
      if (added->id() == id && added->type() == uint32_t(dir)) return added;
    }
    // This records the failure but does not stop the test, which goes on with an empty
    // description.
    ADD_FAILURE() << "no description " << id;
    return {};
  }
  // Work on the executor posts further work (an open posts the device's
  // opened report): drain a few rounds.
  void settle() {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(drain(mixer->executor()));
  }
  // Runs f on the mixer's executor and waits for it.
  void on_mixer(std::function<void()> f) {
    // The promise is shared with the task because the wait below can time out and return while the
    // task is still queued; the task would then set a promise that no longer exists.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    mixer->executor().execute(vexa::runnable_of([f, done] {
      // An exception from f becomes a test failure here, and set_value is still reached. Otherwise
      // the waiting thread would sit out its full 60 seconds.
      try {
        f();
      } catch (const vexa::exception& e) {
        ADD_FAILURE() << "on the mixer's executor: " << e.description();
      }
      done->set_value();
    }));
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  brenlo::brenlo_mixer_capture_sink& capture_sink(size_t index) {
    // An unchecked cast: it relies on the mixer opening captures with its own sink type. Use the
    // result inside on_mixer, and only after the open has settled, since at() throws for an index
    // not yet there.
    return static_cast<brenlo::brenlo_mixer_capture_sink&>(*system->capture_sinks.at(index));
  }
  // Puts a counting graph in front of a capture sink's graph.
  counting_graph& count_graph(size_t index) {
    counting_graph* counted = nullptr;
    on_mixer([&] {
      auto& sink = capture_sink(index);
      // The counting graph takes its own reference to the real graph before the sink's is replaced
      // on the next line, so the real one survives. The sink then owns the counter, and the
      // returned reference is good as long as the sink keeps it.
      counted = new counting_graph(sink.graph);
      sink.graph.reset(counted);
    });
    return *counted;
  }
  brenlo::audio_dsp_options options_of(size_t index) {
    brenlo::audio_dsp_options options;
    on_mixer([&] { options = capture_sink(index).graph->get_options(); });
    return options;
  }
  vexa::refc_obj<user_recorder> user(const std::string& name) {
    return vexa::refc_obj<user_recorder>(new user_recorder(name, journal_of_users));
  }
  vexa::refc_obj<brenlo::i_audio_capture> capture(const std::string& id, const vexa::refc_obj<user_recorder>& u) {
    // The fixture holds a handle of its own, so a capture stays open when a test ignores the
    // returned one. To end it by dropping handles, a test must clear this list as well.
    captures.push_back(mixer->create_capture(find(direction::capture, id), u));
    return captures.back();
  }

  std::shared_ptr<audio_host::virtual_host> host;
  vexa::refc_obj<system_recorder> system_sink;
  vexa::refc_obj<brenlo::linux_audio_system> real_system;
  vexa::refc_obj<recording_system> system;
  vexa::refc_obj<mixer_sink_recorder> mixer_sink{new mixer_sink_recorder};
  vexa::refc_obj<brenlo::i_audio_system_mixer> mixer;
  journal journal_of_users;
  std::vector<vexa::refc_obj<brenlo::i_audio_capture>> captures;
};

TEST_F(system_mixer, HoldsThePlaybackDeviceItIsGiven) {
  mixer->set_playback_device(find(direction::playback, "spk"));
  settle();
  EXPECT_EQ(mixer_sink->events.lines(), std::vector<std::string>{"playback opened spk 16000/16/1"});
  EXPECT_EQ(host->running_units("spk"), 1);

  // The same device again: nothing.
  mixer->set_playback_device(find(direction::playback, "spk"));
  settle();
  EXPECT_EQ(system->events.count("open playback spk"), 1u);
  EXPECT_EQ(mixer_sink->events.lines().size(), 1u);

  // Another one: the first closes (its closed reports handled) before the
  // second opens.
  mixer_sink->events.clear();
  mixer->set_playback_device(find(direction::playback, "usb"));
  settle();
  const auto lines = mixer_sink->events.lines();
  // Only the first and last lines are fixed, because one change of device can bring more than one
  // closed report.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "playback closed");
  // The usb device was added with 48000 Hz and two channels; the sink is told the mixer's format
  // instead.
  EXPECT_EQ(lines.back(), "playback opened usb 16000/16/1");
  EXPECT_EQ(host->running_units("spk"), 0);
  EXPECT_EQ(host->running_units("usb"), 1);

  // An empty description only closes.
  mixer_sink->events.clear();
  mixer->set_playback_device({});
  settle();
  // Every line is a closed report, however many there are.
  EXPECT_EQ(mixer_sink->events.count("playback closed"), mixer_sink->events.lines().size());
  EXPECT_GE(mixer_sink->events.lines().size(), 1u);
  EXPECT_EQ(host->live_units(), 0);
}

TEST_F(system_mixer, AFailedPlaybackOpenHoldsNothing) {
  host->fail_at(audio_host::unit_step::initialize);
  mixer->set_playback_device(find(direction::playback, "spk"));
  settle();
  EXPECT_EQ(host->live_units(), 0);
  EXPECT_TRUE(mixer_sink->events.lines().empty());
  host->fail_at(std::nullopt);
  // The same device is asked for again. Setting a held device again does nothing, so an open here
  // shows that the failed one was not remembered as held.
  mixer->set_playback_device(find(direction::playback, "spk"));
  settle();
  EXPECT_EQ(mixer_sink->events.lines(), std::vector<std::string>{"playback opened spk 16000/16/1"});
}

// A thread makes and stops channels, as the ring tone and the calls do,
// while the mixer drops its device for one that refuses to open: nothing
// made meanwhile may reach the dropped device, and nothing stays open.
TEST_F(system_mixer, ChannelsMadeWhileTheDeviceIsDroppedNeverReachIt) {
  const auto stream = brenlo::create_audio_buffer(brenlo::audio_format());
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    // Opens anew in each round, as the round before ended with no device held.
    mixer->set_playback_device(find(direction::playback, "spk"));
    settle();
    // Set only after spk has settled, so that it hits the open of usb and not this one.
    host->fail_at(audio_host::unit_step::start);
    std::atomic<bool> done{false};
    std::thread maker([&] {
      while (!done) mixer->create_playback_channel(stream, {})->stop();
    });
    mixer->set_playback_device(find(direction::playback, "usb"));
    // The maker is still running here, so channels are being made during the close of spk and the
    // failing open of usb.
    settle();
    done = true;
    maker.join();
    host->fail_at(std::nullopt);
    // Checked after the join, when no thread can make another channel. A unit still alive would be
    // spk kept by a late channel, or usb left half open.
    ASSERT_EQ(host->live_units(), 0);
  }
}

TEST_F(system_mixer, FlagsFollowTheOptionsRule) {
  struct Step {
    const char* name;
    std::function<void()> act;
    bool auto_gain, echo;
    // Counts the graph's resets during this step alone: 1 for a switch that takes effect, 0 for a
    // repeated value.
    int resets;  // of the graph since the step before
  };
  auto cap = capture("mic", user("u"));
  // The capture sink must have been recorded before count_graph can reach it at index 0.
  settle();
  counting_graph& graph = count_graph(0);
  const Step steps[] = {
      {"echo asked without a playback device", [&] { mixer->set_echo_cancelation(true); }, false, false, 1},
      {"the same value again touches no graph", [&] { mixer->set_echo_cancelation(true); }, false, false, 0},
      {"automatic gain", [&] { mixer->set_auto_gain(true); }, true, false, 1},
      {"a playback device opens", [&] { mixer->set_playback_device(find(direction::playback, "spk")); }, true, true,
       1},
      {"echo off while playing", [&] { mixer->set_echo_cancelation(false); }, true, false, 1},
      {"echo on while playing", [&] { mixer->set_echo_cancelation(true); }, true, true, 1},
      // A closed report per close: the explicit close and the device's end.
      {"the playback device closes", [&] { mixer->set_playback_device({}); }, true, false, 2},
  };
  // The steps share one mixer and build on each other, so their order matters. Echo cancellation
  // is on only while it is asked for and a playback device is open; automatic gain does not depend
  // on the device.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    int before = 0;
    on_mixer([&] { before = graph.resets; });
    step.act();
    settle();
    const auto options = options_of(0);
    EXPECT_EQ(options.auto_gain, step.auto_gain);
    EXPECT_EQ(options.echo_cancelation, step.echo);
    EXPECT_EQ(options.echo_ducking, step.echo);
    int after = 0;
    on_mixer([&] { after = graph.resets; });
    EXPECT_EQ(after - before, step.resets);
  }
}

TEST_F(system_mixer, TheVoiceDeviceNeverGetsTheMixersEchoCanceller) {
  mixer->set_echo_cancelation(true);
  mixer->set_auto_gain(true);
  mixer->set_playback_device(find(direction::playback, "spk"));
  auto cap = capture("mic", user("u"));
  settle();
  // The id is changed in place after the open. Setting a flag to its present value touches no
  // graph, so echo is switched off and on again to have the options worked out under the new id.
  on_mixer([&] { capture_sink(0).device_id = "system"; });
  mixer->set_echo_cancelation(false);
  mixer->set_echo_cancelation(true);
  settle();
  const auto options = options_of(0);
  EXPECT_TRUE(options.auto_gain);
  EXPECT_FALSE(options.echo_cancelation);
  EXPECT_FALSE(options.echo_ducking);
}

TEST_F(system_mixer, PlayedBlocksReachTheGraphsInTheMixerFormat) {
  struct Case {
    const char* device;
    uint32_t frames;
    size_t expected_bytes;
  };
  // The usb device takes 48 kHz stereo from the host's point of view; the
  // host reports its unit in that format.
  const Case cases[] = {{"spk", 320, 640}, {"usb", 960, 640}};
  auto cap = capture("mic", user("u"));
  settle();
  // Put in once for both cases: the capture stays open while the playback device changes, so its
  // graph stays too.
  counting_graph& graph = count_graph(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    if (std::string(c.device) == "usb") {
      audio_host::stream_format stereo;
      stereo.rate = 48000;
      stereo.channels = 2;
      host->report_client_format(stereo);
    }
    mixer->set_playback_device(find(direction::playback, c.device));
    settle();
    on_mixer([&] { graph.played.clear(); });
    size_t total = 0;
    for (int i = 0; i < 10; ++i) host->run_playback(c.device, c.frames);
    settle();
    on_mixer([&] {
      // One block reaches the graph per render; none are merged or left out.
      EXPECT_EQ(graph.played.size(), 10u);
      for (const auto& block : graph.played) total += block.size();
    });
    // The resampler holds a few samples back at the start.
    EXPECT_LE(total, 10 * c.expected_bytes);
    // Of the 6400 bytes expected, 64 may be missing, which is 32 samples.
    EXPECT_GE(total, 10 * c.expected_bytes - 64);
  }
}

TEST_F(system_mixer, WithoutACaptureTheRenderThreadCopiesNothing) {
  mixer->set_playback_device(find(direction::playback, "spk"));
  settle();
  // The counter is global and other tests add to it, so only the difference counts.
  const uint64_t before = brenlo::g_playback_block_copies.load();
  for (int i = 0; i < 5; ++i) host->run_playback("spk", 320);
  settle();
  EXPECT_EQ(brenlo::g_playback_block_copies.load(), before);
  auto cap = capture("mic", user("u"));
  settle();
  host->run_playback("spk", 320);
  EXPECT_EQ(brenlo::g_playback_block_copies.load(), before + 1);
}

TEST_F(system_mixer, AnErrorReportedByTheDeviceReachesTheSinkAsNone) {
  auto cap = capture("mic", user("u"));
  mixer->set_auto_gain(true);
  mixer->set_echo_cancelation(true);
  mixer->set_playback_device(find(direction::playback, "spk"));
  settle();
  mixer_sink->events.clear();
  const vexa::exception error("gone");
  // The error lives on this test's stack. That is enough, because on_mixer waits until the call
  // has returned.
  on_mixer([&] { capture_sink(0).mixer->playback_sink->device_closed(&error); });
  settle();
  // Once for the report, once more for the device's end.
  EXPECT_EQ(mixer_sink->events.count("playback closed"), mixer_sink->events.lines().size());
  EXPECT_GE(mixer_sink->events.lines().size(), 1u);
  const auto options = options_of(0);
  EXPECT_TRUE(options.auto_gain);
  EXPECT_FALSE(options.echo_cancelation);
  // The mixer's own state must agree with the report: not open, and no device kept by the playback
  // sink.
  on_mixer([&] {
    EXPECT_FALSE(capture_sink(0).mixer->playback_open);
    EXPECT_FALSE(capture_sink(0).mixer->playback_sink->playback_device);
  });
}

TEST_F(system_mixer, APlayedBlockCompletingSeveralFramesGivesEachUserEachInOrder) {
  mixer->set_echo_cancelation(true);
  mixer->set_playback_device(find(direction::playback, "spk"));
  auto first = user("a");
  auto second = user("b");
  capture("mic", first);
  capture("mic", second);
  settle();
  // With echo cancellation the graph pairs each captured frame with a
  // played one: two captured frames wait for one long played block, whose
  // first frame the graph drops after its reset.
  for (int i = 0; i < 2; ++i) host->run_capture("mic");
  settle();
  journal_of_users.clear();
  const int before = first->frames;
  // 960 frames are three played frames of 320. The first is dropped, and the other two pair with
  // the two captured ones, so each user gets 2.
  host->run_playback("spk", 960);
  settle();
  EXPECT_EQ(first->frames - before, 2);
  EXPECT_EQ(first->frames, second->frames);
  const auto lines = journal_of_users.lines();
  // The lines must alternate: both users get the first frame before either gets the second.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "a frame");
    EXPECT_EQ(lines[i + 1], "b frame");
  }
}

TEST_F(system_mixer, CapturesShareOneDevicePerId) {
  auto a = user("a");
  auto b = user("b");
  auto first = capture("mic", a);
  settle();
  EXPECT_EQ(journal_of_users.lines(), std::vector<std::string>{"a opened mic 16000/16/1"});
  auto second = capture("mic", b);
  // The same user joins a second time and takes a place of its own, so it will hear each frame
  // twice.
  auto third = capture("mic", a);
  settle();
  EXPECT_EQ(system->events.count("open capture mic"), 1u);
  EXPECT_EQ(journal_of_users.count("b opened mic 16000/16/1"), 0u) << "joined an open device";

  journal_of_users.clear();
  host->run_capture("mic");
  settle();
  // Frames are handed out in the order in which the captures were made.
  EXPECT_EQ(journal_of_users.lines(), (std::vector<std::string>{"a frame", "b frame", "a frame"}));
  EXPECT_EQ(a->last_size, 640);

  // Closing the first capture of a removes only its first place.
  first->close();
  // Closing twice must count once. If the second close removed another place of a, only b would be
  // left in the next round.
  first->close();
  settle();
  journal_of_users.clear();
  host->run_capture("mic");
  settle();
  EXPECT_EQ(journal_of_users.lines(), (std::vector<std::string>{"b frame", "a frame"}));
  EXPECT_EQ(host->running_units("mic"), 1);
  second->close();
  third->close();
  settle();
  // The device stops with the third close and not before; one line earlier in the test it was
  // still running for two captures.
  EXPECT_EQ(host->running_units("mic"), 0);
  // The entry went with the device: the next capture opens it anew.
  auto again = capture("mic", b);
  settle();
  EXPECT_EQ(system->events.count("open capture mic"), 2u);
}

TEST_F(system_mixer, CapturesOfTwoDevicesAndAConvertedOne) {
  auto a = user("a");
  auto b = user("b");
  capture("mic", a);
  capture("mic48", b);
  settle();
  on_mixer([&] {
    auto& mixer_state = *capture_sink(0).mixer;
    // Each device id has a sink of its own in the mixer, while both are counted in the one
    // playback sink.
    EXPECT_EQ(mixer_state.capture_sinks.size(), 2u);
    EXPECT_EQ(mixer_state.playback_sink->capture_count.load(), 2);
  });
  // 48 kHz blocks of one frame's duration become 16 kHz frames.
  for (int i = 0; i < 20; ++i) host->run_capture("mic48");
  settle();
  EXPECT_GE(b->frames, 5);
  EXPECT_EQ(b->last_size, 640);
  // Only mic48 delivered blocks, so a frame here would mean that the two devices' users were mixed
  // up.
  EXPECT_EQ(a->frames, 0);
}

TEST_F(system_mixer, ADeviceThatClosesTellsItsUsersAndIsClosedAgainByTheLastCapture) {
  auto a = user("a");
  auto cap = capture("mic", a);
  settle();
  // Closes the device beneath the mixer, as if it had ended by itself; the capture handle is still
  // open and its user registered.
  on_mixer([&] { capture_sink(0).capture_device->close(); });
  settle();
  EXPECT_EQ(journal_of_users.count("a closed"), 1u);
  const int frames = a->frames;
  host->run_capture("mic");
  settle();
  // The user is still registered but gets nothing more from a closed device.
  EXPECT_EQ(a->frames, frames);
  cap->close();
  settle();
  // Closing the last capture lets go of the device, even though it had already closed.
  on_mixer([&] { EXPECT_FALSE(capture_sink(0).capture_device); });
  EXPECT_EQ(host->live_units(), 0);
  EXPECT_EQ(journal_of_users.count("a closed"), 1u) << "the user had left when the device closed again";
}

TEST_F(system_mixer, EmptyDescriptionsAndSinksRegisterNothing) {
  EXPECT_FALSE(mixer->create_capture({}, user("a")));
  // With a device but no sink a handle is returned, and closing it must do no harm; without a
  // device there is no handle at all.
  auto nobody = mixer->create_capture(find(direction::capture, "mic"), {});
  ASSERT_TRUE(nobody);
  settle();
  EXPECT_TRUE(system->events.lines().empty());
  nobody->close();
  settle();
}

TEST_F(system_mixer, EndsAfterItsLastHandleAndADrain) {
  mixer->set_playback_device(find(direction::playback, "spk"));
  auto cap = capture("mic", user("a"));
  settle();
  // One unit for playback and one for the capture.
  EXPECT_EQ(host->live_units(), 2);
  const int32_t held = system->refc_count();
  // The list and cap hold the same capture, so both have to go before the mixer's handle.
  captures.clear();
  cap.reset();
  mixer.reset();
  // The mixer's work ends on its executor some time after the last handle is dropped, so this
  // polls. The count falls by the one reference the mixer held.
  EXPECT_TRUE(vexa_testing::eventually([&] { return system->refc_count() == held - 1 && host->live_units() == 0; }));
  // What remains is the fixture's own reference.
  EXPECT_EQ(system->refc_count(), 1);
}

}  // namespace
