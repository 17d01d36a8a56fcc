// An audio call between two session demo programs that meet over a local
// grid whose server lists the talk and audio plug-ins. Each program loads
// the talk bundle and runs on a virtual sound device of its own, whose
// microphone hears a tone of its side (desk 1500 Hz, client 2500 Hz) and
// whose speaker's output the test reads. The desk calls on connect: while
// it rings the client's speaker plays the ring tone and the desk's the call
// tone. The client accepts, mutes its microphone and hangs up. The grid
// asks the desk for its recording data, as a recording server does, so the
// desk's recording forwarder sends the grid every frame of the call, its
// own and the client's, as records of two streams; the client has no
// forwarder (a session records on the desk's side), and both programs
// count the recording copies their plug-ins hand them.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/speex_codec.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "demo_call_sides.h"
#include "demo_process.h"
#include "grid_process.h"
#include "signals.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using demo_program::demo_process;

using demo_call_sides::eventually;
using demo_call_sides::k_client_hz;
using demo_call_sides::k_desk_hz;
using demo_call_sides::k_rate;
// One second of the speaker's output, 16-bit mono at 16 kHz.
constexpr size_t k_second_bytes = 32000;
// The tones the program plays while a call is set up, made at half scale.
const std::vector<double> k_ring_tone{650, 850};
const std::vector<double> k_call_tone{425};
// A tone played whole fills most of its second; one cut into fragments of
// a write, or clipped, does not.
constexpr size_t k_block = 320;
constexpr size_t k_whole_ms = 800;
constexpr int k_unclipped = 24000;

// The talk scenario whose server also asks the desk for its recording data
// once it has handed out the code (request_code), before any client joins.
std::string recording_scenario() {
  std::string scenario = demo_program::grid_scenario("talk_session.json");
  const std::string commands = "\"commands\": [";
  const size_t at = scenario.find(commands);
  if (at != std::string::npos) {
    scenario.insert(at + commands.size(), R"({"text": "send_rec_data", "after_function": 56, "to": "self"}, )");
  }
  return scenario;
}

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
  return value;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) bytes.push_back(char(std::stoi(hex.substr(at, 2), nullptr, 16)));
  return bytes;
}

// The recording records the grid took, by the name of their stream (the
// last of the three texts a stream's "C" record carries): each stream's
// "D" records' bodies, oldest first. A record is its kind, number, time,
// stream, a reserved word and its body's length, four bytes each but the
// kind, then the body. Streams named other than "_", "speex", NAME are
// listed under "unexpected".
std::map<std::string, std::vector<std::string>> recorded_streams(const net_test::grid_process& grid) {
  std::map<uint32_t, std::string> names;
  std::map<std::string, std::vector<std::string>> streams;
  for (const std::string& hex : net_test::grid_events(
           grid, "e['event'] == 'msg_acknowledged' and e.get('name') == 'rec' and e.get('record')", "e['record']")) {
    const std::string record = from_hex(hex);
    if (record.size() < 21 || (record[0] != 'C' && record[0] != 'D')) continue;
    const uint32_t stream = u32_at(record, 9);
    const std::string body = record.substr(21, u32_at(record, 17));
    if (record[0] == 'C') {
      netbuf texts = netbuf::from_string(body);
      std::string name, codec, marker;
      vexa_packet<std::string>::pop(texts, name);
      vexa_packet<std::string>::pop(texts, codec);
      vexa_packet<std::string>::pop(texts, marker);
      names[stream] = marker == "_" && codec == "speex" && texts.empty() ? name : "unexpected";
    } else {
      const auto named = names.find(stream);
      streams[named == names.end() ? "unexpected" : named->second].push_back(body);
    }
  }
  return streams;
}

// The samples of a stream's last frames, as a player decodes them.
std::vector<int16_t> decoded(const std::vector<std::string>& frames, size_t last) {
  const vexa::refc_obj<brenlo::i_audio_codec> decoder = brenlo::create_speex_decoder();
  netbuf samples;
  for (size_t at = frames.size() > last ? frames.size() - last : 0; at < frames.size(); ++at) {
    decoder->process(netbuf::from_string(frames[at]), samples);
  }
  return signals::samples_of(samples);
}

class DemoCall : public testing::Test {
protected:
  DemoCall() {
    for (const auto& [side, hz] : demo_call_sides::k_sides) {
      fs::create_directories(home(side));
      vexa_testing::write_file(host_file(side), demo_call_sides::sound_host(hz, speaker(side)));
    }
    vexa_testing::write_file(input(), "");
  }

  std::string home(const std::string& side) const { return folder_.file(side); }
  std::string host_file(const std::string& side) const { return folder_.file(side + ".host.json"); }
  std::string speaker(const std::string& side) const { return folder_.file(side + ".speaker.raw"); }
  std::string input() const { return folder_.file("client.input"); }

  std::unique_ptr<demo_process> start(const std::string& side, std::vector<std::string> args) {
    const demo_program::scoped_environment in(
        {{"HOME", home(side)}, {"QUOR_AUDIO_HOST", "virtual:" + host_file(side)}});
    args.insert(args.begin(), {side, "--plugin", TALK_BUNDLE_PATH, "--print-state", "talk.internal_status",
                               "--print-state", "talk.audio.muted", "--print-recording", "--quiet"});
    return std::make_unique<demo_process>(grid_, args, folder_.file(side + ".out"));
  }

  // Queues a call of the client's talk handler, as its call controls do.
  void client_calls(const std::string& json) {
    vexa_testing::write_file(input(), vexa_testing::read_file(input()) + "call talk talk.handler " + json + "\n");
  }

  // The last second the side's speaker played.
  std::vector<int16_t> last_second(const std::string& side) const {
    const std::string played = vexa_testing::read_file(speaker(side));
    if (played.size() < k_second_bytes) return {};
    return signals::from_bytes(played.substr((played.size() - k_second_bytes) & ~size_t{1}));
  }

  // Whether a second of output holds hz ten times above each other
  // tone of the call (a lost packet's concealment blurs a second a little).
  static bool dominated_by(const std::vector<int16_t>& heard, double hz) {
    if (heard.empty()) return false;
    const double wanted = signals::power_at(heard, hz, k_rate);
    for (const double other : {k_desk_hz, k_client_hz, 425.0, 650.0, 850.0}) {
      if (other != hz && wanted < 10 * signals::power_at(heard, other, k_rate)) return false;
    }
    return wanted > 0;
  }

  // The longest time in ms the side's speaker played the tone: a run of
  // 20 ms blocks, each sounding, dominated by the tone's frequencies and
  // below full scale.
  size_t longest_tone_ms(const std::string& side, const std::vector<double>& tone) const {
    const std::string bytes = vexa_testing::read_file(speaker(side));
    if (bytes.empty()) return 0;
    const std::vector<int16_t> played = signals::from_bytes(bytes);
    size_t run = 0;
    size_t longest = 0;
    for (size_t at = 0; at + k_block <= played.size(); at += k_block) {
      const std::vector<int16_t> block(played.begin() + at, played.begin() + at + k_block);
      run = carries(block, tone) ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest * k_block * 1000 / size_t(k_rate);
  }

  bool played_whole(const std::string& side, const std::vector<double>& tone) const {
    return longest_tone_ms(side, tone) >= k_whole_ms;
  }

  static bool carries(const std::vector<int16_t>& block, const std::vector<double>& tone) {
    double energy = 0;
    for (const int16_t s : block) {
      if (std::abs(int{s}) >= k_unclipped) return false;
      energy += double(s) * s;
    }
    // Sounding: the tones' blocks hold an RMS of about 8000 to 11500.
    if (energy / block.size() < 1000.0 * 1000.0) return false;
    double wanted = 0;
    for (const double hz : tone) wanted += signals::power_at(block, hz, k_rate);
    for (const double other : {k_desk_hz, k_client_hz, 425.0, 650.0, 850.0}) {
      if (std::find(tone.begin(), tone.end(), other) == tone.end() &&
          wanted < 10 * signals::power_at(block, other, k_rate)) {
        return false;
      }
    }
    return true;
  }

  bool silent(const std::string& side) const {
    const std::vector<int16_t> heard = last_second(side);
    return !heard.empty() && std::all_of(heard.begin(), heard.end(), [](int16_t s) { return s == 0; });
  }

  std::string both() const {
    return demo_program::both_sides(desk_, client_);
  }

  const vexa_testing::temp_folder folder_;
  net_test::grid_process grid_{recording_scenario()};
  std::unique_ptr<demo_process> desk_;
  std::unique_ptr<demo_process> client_;
};

TEST_F(DemoCall, TheDeskCallsTheClientAcceptsMutesAndHangsUp) {
  ASSERT_NE(grid_.port(), 0) << grid_.errors();
  desk_ = start("desk", {"--on-connect", "audio?stream=1"});
  const std::string code_line = desk_->wait_for_line("code ");
  ASSERT_FALSE(code_line.empty()) << both();
  client_ = start("client", {"--code", code_line.substr(5), "--input", input()});

  const std::string status = "state talk.internal_status ";
  ASSERT_TRUE(eventually([&] { return desk_->printed(status + "\"requestCall\""); })) << both();
  ASSERT_TRUE(eventually([&] { return client_->printed(status + "\"incomingCall\""); })) << both();
  EXPECT_TRUE(eventually([&] { return played_whole("client", k_ring_tone) && played_whole("desk", k_call_tone); }))
      << "longest ring tone at the client " << longest_tone_ms("client", k_ring_tone)
      << " ms, call tone at the desk " << longest_tone_ms("desk", k_call_tone) << " ms" << both();

  // The call control hands an accept to the audio plug-in only when it
  // names its medium.
  client_calls(R"({"action":"accept_call","type":"audio"})");
  ASSERT_TRUE(eventually([&] {
    return desk_->printed(status + "\"callEstablished\"") && client_->printed(status + "\"callEstablished\"");
  })) << both();
  // The client's voice as the desk heard it, kept when both sides heard each
  // other.
  double voice = 0;
  EXPECT_TRUE(eventually([&] {
    const std::vector<int16_t> desk_heard = last_second("desk");
    voice = signals::power_at(desk_heard, k_client_hz, k_rate);
    return dominated_by(desk_heard, k_client_hz) && dominated_by(last_second("client"), k_desk_hz);
  })) << both();

  // Each side's plug-in hands its session program a recording copy of
  // every frame either way: its own voice as "local", the peer's as
  // "remote".
  for (const auto& [name, side] : {std::pair<const char*, demo_process*>{"desk", desk_.get()}, {"client", client_.get()}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(eventually([&, side = side] {
      return side->printed("recording local 50") && side->printed("recording remote 50");
    })) << both();
  }
  // The desk's recording copies reached its forwarder and the grid: its
  // own voice as "local", the client's as it arrived as "remote", each a
  // second of frames that decodes to that side's tone; nothing else.
  std::map<std::string, std::vector<std::string>> recorded;
  EXPECT_TRUE(eventually([&] {
    recorded = recorded_streams(grid_);
    return recorded["local"].size() >= 50 && recorded["remote"].size() >= 50 &&
           dominated_by(decoded(recorded["local"], 50), k_desk_hz) &&
           dominated_by(decoded(recorded["remote"], 50), k_client_hz);
  })) << "local " << recorded["local"].size() << " frames, remote " << recorded["remote"].size() << both();
  EXPECT_EQ(recorded.count("unexpected"), 0u);

  // Muted, the client sends no voice; it still hears the desk.
  client_calls(R"({"action":"request","sound":"0"})");
  ASSERT_TRUE(eventually([&] { return client_->printed("state talk.audio.muted \"1\""); })) << both();
  EXPECT_TRUE(eventually([&] {
    const std::vector<int16_t> heard = last_second("desk");
    return !heard.empty() && signals::power_at(heard, k_client_hz, k_rate) * 100 < voice;
  })) << "voice " << voice << ", muted " << signals::power_at(last_second("desk"), k_client_hz, k_rate) << both();
  EXPECT_TRUE(eventually([&] { return dominated_by(last_second("client"), k_desk_hz); })) << both();

  client_calls(R"({"action":"end_call"})");
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> ended{status + "\"callEstablished\"", status + "\"\""};
    return demo_program::in_order(desk_->lines(), ended) && demo_program::in_order(client_->lines(), ended);
  })) << both();
  EXPECT_TRUE(eventually([&] { return client_->printed("chat line [output=html]Call ended"); })) << both();
  EXPECT_TRUE(eventually([&] { return silent("desk") && silent("client"); })) << both();

  ::kill(desk_->pid(), SIGTERM);
  EXPECT_EQ(desk_->wait_for_exit(), 0) << both();
  EXPECT_EQ(client_->wait_for_exit(), 0) << both();
}

}  // namespace
