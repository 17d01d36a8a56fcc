/*
 * Runs the audio engine between fakes that note what it sends to its transport and what it hands
 * to the recording. Captured frames are given to it directly on the test thread; received packets
 * and samples are fed on the audio system's worker, and results are read after the task has
 * finished. A playback object's sequence number shows what it took: it starts at 1 and rises by
 * one for each frame, lost ones included. Cases that start a playback stop it and then drain the
 * worker.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/speex_codec.h"
#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "talk/audio_engine.h"
#include "talk/media_packet.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "log_lines.h"
#include "packet_log.h"
#include "two_sides.h"
#include "virtual_audio.h"

// The audio engine: what it sends and records of captured frames, how a
// received media packet reaches its playback object and the recording,
// and how a playback object cuts decoded samples into frames.

namespace {

// The text "audio" in packet form: its five bytes, the length 5, and the count of bytes that
// length takes, 1.
const std::string k_tag("audio\x05\x01", 7);

// A session with a "rec.data" callback that notes the copies.
struct recorded_session {
  // The last argument of callback_manage adds the callback when true and removes it when false;
  // the destructor passes the same name and pointer to undo exactly this registration.
  recorded_session() : side(false), callback(new talk_fakes::noting_callback(copies)) {
    side.program().callback_manage(xapi_in<std::string>::local(), &name, callback.raw(), true);
  }
  ~recorded_session() { side.program().callback_manage(xapi_in<std::string>::local(), &name, callback.raw(), false); }

  const std::string name = "rec.data";
  // Declared before the callback that writes to it, so it is built earlier and destroyed later.
  talk_fakes::packet_log copies;
  two_sides::side side;
  vexa_abi::refc_obj<talk_fakes::noting_callback> callback;
};

std::string packet_string(const std::string& text) {
  netbuf b;
  vexa_packet<std::string>::push(b, text);
  return b.to_string();
}

// The three texts that follow a frame in its recording copy. For "local" they are "_" 01 01,
// "speex" 05 01 and "local" 05 01, 17 bytes in all.
std::string recording_suffix(const std::string& source) {
  return packet_string("_") + packet_string("speex") + packet_string(source);
}

// Waits for a playback start to finish and gives its result, so a case can assert that the start
// succeeded before feeding anything.
bool settled(const vexa::fut<bool>& started) {
  started.sync();
  return started.get();
}

// Runs what was posted to the worker before.
void drain_worker() { vexa::start_call(talk_fakes::audio().system->worker(), [] { return 0; }).sync(); }

TEST(talk_audio_engine, a_captured_frame_goes_to_the_peer_and_the_recording_as_its_kind_allows) {
  talk_fakes::audio();
  struct Case {
    const char* name;
    size_t length;
    bool voip;
    bool desktop_streaming;
    std::string framing;  // after the frame: its length and the tag
    const char* source;   // empty: neither sent nor recorded
  };
  // The length is written low byte first, then the number of bytes it took: 38 is 26 01, 300 is 2c
  // 01 02, and 0 is the single count byte 00. Voice goes out whatever desktop_streaming says;
  // computer sound needs it set.
  const Case cases[] = {
      {"empty voice frame", 0, true, false, std::string("\x00", 1) + k_tag, "local"},
      {"voice of 38 bytes", 38, true, false, std::string("\x26\x01", 2) + k_tag, "local"},
      {"voice of 300 bytes", 300, true, true, std::string("\x2c\x01\x02", 3) + k_tag, "local"},
      {"computer sound while the desktop streams", 38, false, true, std::string("\x26\x01", 2) + k_tag, "local_comp"},
      {"computer sound while it does not", 38, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorded_session session;
    talk_fakes::packet_log sent;
    const vexa_abi::refc_obj<talk_fakes::noting_transport> transport(new talk_fakes::noting_transport(sent));
    const vexa::refc_obj<talk::audio_engine> engine(new talk::audio_engine(transport.raw(), &session.side.program()));
    engine->desktop_streaming = c.desktop_streaming;
    const std::string frame(c.length, 'f');
    // Both logs are read straight after this call without any wait, so the engine must have sent
    // and recorded the frame by the time it returns.
    engine->on_captured_frame(netbuf::from_string(frame), c.voip);
    if (std::string(c.source).empty()) {
      EXPECT_TRUE(sent.snapshot().empty());
      EXPECT_TRUE(session.copies.snapshot().empty());
      continue;
    }
    ASSERT_EQ(sent.snapshot().size(), 1u);
    EXPECT_EQ(sent.snapshot()[0], std::string(c.voip ? "T" : "F") + frame + c.framing);
    ASSERT_EQ(session.copies.snapshot().size(), 1u);
    // The recording copy carries the bare frame: neither the T or F flag nor the media tag of the
    // sent packet is in it.
    EXPECT_EQ(session.copies.snapshot()[0], frame + recording_suffix(c.source));
  }
}

TEST(talk_audio_engine, without_a_session_frames_still_go_but_are_not_recorded) {
  talk_fakes::audio();
  talk_fakes::packet_log sent;
  const vexa_abi::refc_obj<talk_fakes::noting_transport> transport(new talk_fakes::noting_transport(sent));
  // The program pointer may be null; the engine then has nowhere to record but must still send.
  const vexa::refc_obj<talk::audio_engine> engine(new talk::audio_engine(transport.raw(), nullptr));
  engine->on_captured_frame(netbuf::from_string("abc"), true);
  EXPECT_EQ(sent.snapshot().size(), 1u);
}

// One speex frame of a 1 kHz tone, as a capture encodes it.
netbuf speex_frame() {
  const vexa::refc_obj<brenlo::i_audio_codec> encoder = brenlo::create_speex_encoder();
  std::string samples;
  // A square wave of eight samples up and eight down: a period of 16 samples is 1 ms at 16 kHz,
  // and 320 samples make the 20 ms of one frame.
  for (int i = 0; i < 320; ++i) {
    const int16_t s = static_cast<int16_t>((i % 16 < 8) ? 8000 : -8000);
    samples.append(reinterpret_cast<const char*>(&s), 2);
  }
  netbuf coded;
  encoder->process(netbuf::from_string(samples), coded);
  return coded;
}

TEST(talk_audio_engine, a_received_packet_plays_on_the_object_of_its_kind_and_is_recorded_as_remote) {
  talk_fakes::audio();
  const netbuf frame = speex_frame();
  struct Case {
    const char* name;
    std::string packet;  // tag already taken off
    bool plays_voice;    // else computer sound; ignored when refused
    const char* source;  // empty: refused
  };
  const std::string bytes = frame.to_string();
  // Pushing the frame writes its bytes followed by its length, so cutting off the frame's own size
  // leaves just the encoded length for building packets by hand.
  const std::string length = [&] {
    netbuf b;
    vexa_packet<netbuf>::push(b, frame);
    return b.to_string().substr(bytes.size());
  }();
  // The last case drops two bytes, not one. With one gone, the T would make up the stated length
  // and the packet would pass as a frame without a flag; with two gone, even counting the T, it is
  // one byte short.
  const Case cases[] = {
      {"voice", "T" + bytes + length, true, "remote"},
      {"computer sound", "F" + bytes + length, false, "remote_comp"},
      {"no flag: an older peer's voice", bytes + length, true, "remote"},
      {"a flag of neither kind", "X" + bytes + length, true, ""},
      {"a frame longer than the packet", "T" + bytes.substr(2) + length, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorded_session session;
    const vexa::refc_obj<talk::audio_engine> engine(new talk::audio_engine(nullptr, &session.side.program()));
    // Both playbacks run in each case, so a frame sent to the wrong one would raise the wrong
    // sequence number.
    engine->start_playback(true).sync();
    engine->start_playback(false).sync();
    auto received = vexa::start_call(talk_fakes::audio().system->worker(), [engine, packet = c.packet] {
      engine->received(netbuf::from_string(packet));
      return 0;
    });
    received.sync();
    // Read in a task of its own, since a refused packet ends the previous task with an exception
    // and it would never get to return the numbers.
    const auto sequence = vexa::start_call(talk_fakes::audio().system->worker(), [engine] {
      return std::make_pair(engine->voip_playback->sequence(), engine->computer_playback->sequence());
    });
    sequence.sync();
    if (std::string(c.source).empty()) {
      // An exception thrown inside the task is kept in its future; sync() above only waits, and
      // the error is looked up here.
      ASSERT_NE(received.exception(), nullptr);
      EXPECT_EQ(received.exception()->description(), "error parsing packet");
      EXPECT_EQ(sequence.get(), std::make_pair(uint16_t{1}, uint16_t{1})) << "nothing played";
      EXPECT_TRUE(session.copies.snapshot().empty());
    } else {
      EXPECT_EQ(received.exception(), nullptr);
      // A decoded frame is one whole 20 ms frame: it goes on at once.
      EXPECT_EQ(sequence.get(), c.plays_voice ? std::make_pair(uint16_t{2}, uint16_t{1})
                                              : std::make_pair(uint16_t{1}, uint16_t{2}));
      ASSERT_EQ(session.copies.snapshot().size(), 1u);
      // What is recorded is the coded frame as it arrived, with flag and length taken off, not the
      // decoded samples.
      EXPECT_EQ(session.copies.snapshot()[0], bytes + recording_suffix(c.source));
    }
    engine->stop_playback(true);
    engine->stop_playback(false);
    // Lets the worker finish with this engine before the session and the engine of this pass are
    // released.
    drain_worker();
  }
}

TEST(talk_audio_engine, a_packet_that_decodes_to_more_than_two_seconds_is_dropped) {
  talk_fakes::audio();
  const vexa::refc_obj<talk::audio_engine> engine(new talk::audio_engine(nullptr, nullptr));
  ASSERT_TRUE(settled(engine->start_playback(true)));
  // Both cases feed the same engine, so the numbers build up: 100 frames take the sequence from 1
  // to 101, and the packet of 101 frames is dropped whole, leaving it at 101 rather than playing
  // the part that fits.
  struct Case {
    int frames;
    uint16_t sequence;
  };
  // 100 frames of 20 ms are two seconds; one more is too many.
  const Case cases[] = {{100, 101}, {101, 101}};
  const std::string one = speex_frame().to_string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    std::string frames;
    // Coded frames are simply joined end to end; the playback decodes them all from one feed.
    for (int i = 0; i < c.frames; ++i) frames += one;
    vexa_testing::log_catcher logs;
    const auto sequence = vexa::start_call(talk_fakes::audio().system->worker(), [engine, frames] {
      engine->voip_playback->feed(netbuf::from_string(frames));
      return engine->voip_playback->sequence();
    });
    sequence.sync();
    EXPECT_EQ(sequence.get(), c.sequence);
    EXPECT_EQ(talk_fakes::logged(logs, "dropped a packet of"), c.frames > 100);
  }
  engine->stop_playback(true);
  drain_worker();
}

TEST(talk_audio_engine, an_idle_playback_takes_no_frames_but_the_copy_is_still_recorded) {
  talk_fakes::audio();
  recorded_session session;
  const vexa::refc_obj<talk::audio_engine> engine(new talk::audio_engine(nullptr, &session.side.program()));
  const std::string packet = "T" + talk::media_packet(speex_frame(), true).to_string().substr(1);
  netbuf body = netbuf::from_string(packet);
  // received() expects a body without the tag, which is taken off in place here.
  ASSERT_TRUE(talk::take_media_tag(body));
  vexa::start_call(talk_fakes::audio().system->worker(), [engine, body] {
    engine->received(body);
    return 0;
  }).sync();
  EXPECT_FALSE(engine->voip_playback->started());
  // The playback object exists before it is started, but the frame did not advance it from its
  // initial 1. Recording does not depend on playback, so the copy is there all the same.
  EXPECT_EQ(engine->voip_playback->sequence(), 1);
  EXPECT_EQ(session.copies.snapshot().size(), 1u);
}

TEST(talk_audio_engine, decoded_samples_are_cut_into_whole_frames_and_a_gap_keeps_the_numbering) {
  talk_fakes::audio();
  // Sequence and pending are the state after the step, and each step builds on the one before. A
  // whole frame is 640 bytes, 320 samples of 16 bits.
  struct Step {
    size_t bytes;  // 0: a lost frame
    uint16_t sequence;
    size_t pending;
  };
  // 1000 bytes are one frame and 360 pending; 280 more make a frame at
  // once, so no frame is held back and a stream's last one plays.
  const Step steps[] = {{1000, 2, 360}, {280, 3, 0}, {640, 4, 0}, {0, 5, 0}, {100, 5, 100}, {0, 6, 100}};
  const vexa::refc_obj<talk::audio_engine> engine(new talk::audio_engine(nullptr, nullptr));
  ASSERT_TRUE(settled(engine->start_playback(true)));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bytes);
    const auto done = vexa::start_call(talk_fakes::audio().system->worker(), [engine, bytes = step.bytes] {
      // With zero bytes this queues an empty buffer, which takes a number but leaves the pending
      // bytes alone: the last step goes from 5 to 6 with the 100 bytes still waiting.
      engine->voip_playback->queue(netbuf::from_string(std::string(bytes, 'x')));
      return std::make_pair(engine->voip_playback->sequence(), engine->voip_playback->pending_bytes());
    });
    done.sync();
    EXPECT_EQ(done.get(), std::make_pair(step.sequence, step.pending));
  }
  engine->stop_playback(true);
  drain_worker();
  EXPECT_FALSE(engine->voip_playback->started());
}

TEST(talk_audio_engine, a_started_playback_logs_every_jitter_option_and_selects_its_device_once) {
  talk_fakes::audio();
  // Must exist before the first start, because the jitter options and the device selection are
  // logged during the starts.
  vexa_testing::log_catcher logs;
  const vexa::refc_obj<talk::audio_engine> engine(new talk::audio_engine(nullptr, nullptr));
  ASSERT_TRUE(settled(engine->start_playback(true)));
  ASSERT_TRUE(settled(engine->start_playback(false)));
  std::vector<std::string> jitter_lines;
  size_t selections = 0;
  for (const std::string& line : logs.snapshot()) {
    if (line.find("jitter: ") != std::string::npos) jitter_lines.push_back(line.substr(line.find("jitter: ") + 8));
    if (line.find("playback device is set to") != std::string::npos) ++selections;
  }
  // One line for each of the two playbacks started; the checks below read the first.
  ASSERT_EQ(jitter_lines.size(), 2u);
  const std::string& options = jitter_lines[0];
  for (const char* set : {"delay_size=80", "concealment_size=80", "margin=120"}) {
    EXPECT_NE(options.find(set), std::string::npos) << options;
  }
  std::vector<std::string> names;
  // The names are asked of the live jitter buffer, on the worker. Filling a local by reference is
  // fine because sync() holds this thread until the task is done.
  vexa::start_call(talk_fakes::audio().system->worker(), [&] {
    engine->voip_playback->jitter_buffer()->jitter_buffer()->option_names(names, false);
    return 0;
  }).sync();
  // Makes sure the loop below has more to check than the three options already looked for; an
  // empty list would let it pass without testing anything.
  EXPECT_GT(names.size(), 3u);
  for (const std::string& name : names) EXPECT_NE(options.find(name + "="), std::string::npos) << name;
  // At most one rather than exactly one: the audio system is shared, so an earlier case may
  // already have selected the device.
  EXPECT_LE(selections, 1u) << "the second start finds its device selected";
  engine->stop_playback(true);
  engine->stop_playback(false);
  drain_worker();
}

}  // namespace
