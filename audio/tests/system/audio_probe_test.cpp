// audio_probe run as another program under the virtual host that a file
// describes: it records the virtual microphone's tone to a WAV file and
// plays a WAV file into the virtual speaker's output file.
#include <gtest/gtest.h>

#include <vector>

#include "../support/signals.h"
#include "testing/support.h"

namespace {

// Each test writes a host.json into its own temporary folder, names it in QUOR_AUDIO_HOST in front
// of the tool's command, and judges the run by the text and sound files left behind. Sound is
// judged by expect_peak, which compares the power at one frequency with the power at four others.
// The host file has to be written before the tool runs, and the tests need sox to make their input
// WAV files.
void expect_peak(const std::vector<int16_t>& samples, double hz) {
  ASSERT_GT(samples.size(), 4000u);
  const double peak = signals::power_at(samples, hz, 16000);
  // For 440 Hz these are 220, 330, 660 and 1320 Hz. A power ratio of 100 is 20 dB.
  for (const double other : {hz / 2, hz * 0.75, hz * 1.5, hz * 3}) {
    EXPECT_GT(peak, 100 * signals::power_at(samples, other, 16000)) << other << " Hz beside " << hz;
  }
}

TEST(AudioProbe, RecordsAndPlaysThroughTheVirtualHostOfAFile) {
  vexa_testing::temp_folder folder;
  const std::string output = folder.file("speaker.raw");
  // Adjacent literals are joined before any + is applied, so the output path lands between the
  // quotes of "output". It goes in unescaped and must hold no quote or backslash.
  vexa_testing::write_file(folder.file("host.json"),
                           R"({"devices": [{"id": "mic", "name": "Virtual mic", "direction": "capture", "default": 1,)"
                           R"( "tone_hz": 440}, {"id": "spk", "direction": "playback", "default": 1, "output": ")" +
                               output + R"("}]})");
  const std::string run = "QUOR_AUDIO_HOST=virtual:" + folder.file("host.json") + " " + AUDIO_PROBE_TOOL;

  const std::string listed = vexa_testing::run_tool(run + " list", "");
  EXPECT_NE(listed.find("system LINUX VIRTUAL"), std::string::npos) << listed;
  EXPECT_NE(listed.find("capture mic (default)\tVirtual mic"), std::string::npos) << listed;
  // The host file gives this device no name, so its id is shown in that place too.
  EXPECT_NE(listed.find("playback spk (default)\tspk"), std::string::npos) << listed;

  vexa_testing::run_tool(run + " record mic 1 " + folder.file("heard.wav"), "");
  const std::string heard = vexa_testing::read_file(folder.file("heard.wav"));
  // A plain PCM WAV header takes 44 bytes, and substr would throw on anything shorter.
  ASSERT_GT(heard.size(), 44u);
  expect_peak(signals::from_bytes(heard.substr(44)), 440);

  vexa_testing::run_tool("sox -n -r 16000 -c 1 -b 16 " + folder.file("tone.wav") + " synth 1 sine 1000 vol 0.5", "");
  vexa_testing::run_tool(run + " play spk " + folder.file("tone.wav"), "");
  // The speaker's file is raw samples without a header, so it is read from its first byte.
  expect_peak(signals::from_bytes(vexa_testing::read_file(output)), 1000);
}

TEST(AudioProbe, RecordsAMicrophoneThatPlaysAWavFile) {
  vexa_testing::temp_folder folder;
  // The file is stereo but the recording is judged as mono. Interleaved stereo taken for mono
  // would give every value twice and move 700 Hz to 350 Hz, which is one of the frequencies the
  // peak is compared with.
  vexa_testing::run_tool("sox -n -r 16000 -c 2 -b 16 " + folder.file("voice.wav") + " synth 0.5 sine 700 vol 0.5", "");
  vexa_testing::write_file(folder.file("host.json"), R"({"devices": [{"id": "mic", "direction": "capture", "wav": ")" +
                                                         folder.file("voice.wav") + R"("}]})");
  vexa_testing::run_tool("QUOR_AUDIO_HOST=virtual:" + folder.file("host.json") + " " + AUDIO_PROBE_TOOL +
                             " record mic 1 " + folder.file("heard.wav"),
                         "");
  const std::string heard = vexa_testing::read_file(folder.file("heard.wav"));
  ASSERT_GT(heard.size(), 44u);
  expect_peak(signals::from_bytes(heard.substr(44)), 700);
}

TEST(AudioProbe, RefusesAHostFileItCannotUse) {
  vexa_testing::temp_folder folder;
  vexa_testing::write_file(folder.file("host.json"), R"({"devices": [{"id": "x", "direction": "sideways"}]})");
  // The exit status and the error text are both needed. A shell that cannot find the tool also
  // gives a nonzero status, so only the text shows that the host file was the reason.
  const int status = std::system(("QUOR_AUDIO_HOST=virtual:" + folder.file("host.json") + " " + AUDIO_PROBE_TOOL +
                                  " list 2>" + folder.file("err"))
                                     .c_str());
  EXPECT_NE(status, 0);
  EXPECT_NE(vexa_testing::read_file(folder.file("err")).find("direction \"sideways\""), std::string::npos);
}

}  // namespace
