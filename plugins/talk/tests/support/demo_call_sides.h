#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "testing/support.h"

// What the calls between two session demo programs share: each side's
// virtual sound device, whose microphone hears a tone of its own and whose
// speaker writes what it plays to a file, and the generous wait for what
// the programs print.

namespace demo_call_sides {

// The talk plug-in's sample rate and the two sides' tones.
inline constexpr double k_rate = 16000;
inline constexpr double k_desk_hz = 1500;
inline constexpr double k_client_hz = 2500;

inline const std::pair<std::string, double> k_sides[] = {{"desk", k_desk_hz}, {"client", k_client_hz}};

// The virtual sound host of a side: microphone "mic" with the tone, speaker
// "speaker" into speaker_file.
inline std::string sound_host(double tone_hz, const std::string& speaker_file) {
  return R"({"devices": [{"id": "mic", "direction": "capture", "default": 1, "tone_hz": )" +
         std::to_string(static_cast<int>(tone_hz)) +
         R"(}, {"id": "speaker", "direction": "playback", "default": 1, "output": ")" + speaker_file + R"("}]})";
}

template <typename Condition>
bool eventually(Condition condition) {
  return vexa_testing::eventually(condition, std::chrono::minutes(2), std::chrono::milliseconds(100));
}

}  // namespace demo_call_sides
