/*
 * Turns the JSON text of a virtual host's setup into a checked config, and the bytes of a 16-bit
 * PCM WAV file into mono float samples. Both report bad input as std::invalid_argument, so the
 * caller needs one handler, and a config is returned only once every device in it has passed.
 * Files named in the setup are not opened here; their paths are kept by device id.
 */
#include <algorithm>
#include <stdexcept>

#include "audio_host/virtual_host.h"
#include "base/core/exception.h"
#include "base/json/json.h"

namespace audio_host {
namespace {

std::string text_of(const quorjson::element& device, const char* key, bool required) {
  const quorjson::element* value = device.c_get(key);
  const std::string* text = value ? value->c_string() : nullptr;
  // A value that is not text counts as missing. That throws for a required key and gives an empty
  // string for an optional one, so a "name" of 5 ends with the device named after its id.
  if (!text) {
    if (required) throw std::invalid_argument(std::string("a device without a text \"") + key + "\"");
    return {};
  }
  return *text;
}

long long number_of(const quorjson::element& device, const char* key, long long fallback, long long low,
                    long long high) {
  const quorjson::element* value = device.c_get(key);
  // Only an absent key gets the fallback, which is not checked against the range. A value that is
  // present but no number throws, unlike optional text.
  if (!value) return fallback;
  const long long* number = value->c_number();
  if (!number || *number < low || *number > high) {
    throw std::invalid_argument(std::string("\"") + key + "\" is not a number from " + std::to_string(low) + " to " +
                                std::to_string(high));
  }
  return *number;
}

}  // namespace

virtual_config parse_virtual_config(const std::string& text) {
  quorjson::element root;
  try {
    quorjson::element::parse_json(root, text.data(), int32_t(text.size()));
  } catch (const vexa::exception& e) {
    throw std::invalid_argument("not JSON: " + e.description());
  }
  const quorjson::element* list = root.c_object() ? root.c_get("devices") : nullptr;
  if (!list || !list->c_array()) throw std::invalid_argument("no \"devices\" list");
  virtual_config config;
  config.voice = number_of(root, "voice", 1, 0, 1) == 1;
  for (const quorjson::element& entry : *list->c_array()) {
    if (!entry.c_object()) throw std::invalid_argument("a device that is not an object");
    virtual_device device;
    device.id = text_of(entry, "id", true);
    if (device.id.empty()) throw std::invalid_argument("a device with an empty id");
    device.name = text_of(entry, "name", false);
    if (device.name.empty()) device.name = device.id;
    const std::string dir = text_of(entry, "direction", true);
    if (dir != "capture" && dir != "playback") throw std::invalid_argument("direction \"" + dir + "\"");
    device.dir = dir == "capture" ? direction::capture : direction::playback;
    device.rate = double(number_of(entry, "rate", 16000, 1000, 384000));
    device.channels = uint32_t(number_of(entry, "channels", 1, 1, 2));
    device.tone_hz = double(number_of(entry, "tone_hz", 0, 0, 20000));
    device.every_ms = double(number_of(entry, "every_ms", 0, 0, 600000));
    device.burst_ms = double(number_of(entry, "burst_ms", 0, 0, 600000));
    if ((device.every_ms > 0 || device.burst_ms > 0) && device.dir != direction::capture) {
      throw std::invalid_argument("bursts for a playback device");
    }
    // A burst needs a period: "burst_ms" 200 without "every_ms" compares 200 > 0 and throws, while
    // 200 within 1000 passes, as do both left out.
    if (device.burst_ms > device.every_ms) throw std::invalid_argument("a burst longer than its period");
    // When several devices of one direction are marked, the last in the list becomes the default.
    if (number_of(entry, "default", 0, 0, 1) == 1) {
      (device.dir == direction::capture ? config.default_capture : config.default_playback) = device.id;
    }
    const std::string wav = text_of(entry, "wav", false);
    if (!wav.empty()) {
      if (device.dir != direction::capture) throw std::invalid_argument("a WAV file for a playback device");
      config.recordings[device.id] = wav;
    }
    const std::string output = text_of(entry, "output", false);
    if (!output.empty()) {
      if (device.dir != direction::playback) throw std::invalid_argument("an output for a capture device");
      config.files.outputs[device.id] = output;
    }
    const std::string times = text_of(entry, "times", false);
    if (!times.empty()) {
      (device.dir == direction::capture ? config.files.capture_times : config.files.playback_times)[device.id] = times;
    }
    config.devices.push_back(device);
  }
  return config;
}

std::vector<float> read_wav_pcm16(const std::string& bytes, uint32_t& rate) {
  // Joins four bytes, lowest first. Going through uint8_t keeps a negative char from spreading its
  // sign into the higher bytes. Neither reader checks bounds, so the code around them has to.
  const auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16 |
           uint32_t(uint8_t(bytes[at + 3])) << 24;
  };
  const auto u16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::invalid_argument("not a WAV file");
  }
  uint32_t channels = 0;
  rate = 0;
  size_t at = 12;
  // Each chunk is four bytes of id, four of size and then its body; the condition keeps both
  // header fields within the bytes.
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const uint64_t size = u32(at + 4);
    const size_t body = at + 8;
    const uint64_t available = bytes.size() - body;
    if (id == "fmt ") {
      // The fields read below reach up to body + 15, so 16 bytes must really be there.
      if (size < 16 || size > available) throw std::invalid_argument("a short fmt chunk");
      if (u16(body) != 1 || u16(body + 14) != 16) throw std::invalid_argument("not 16-bit PCM");
      channels = u16(body + 2);
      rate = u32(body + 4);
      if (channels < 1 || channels > 2 || rate < 1000 || rate > 384000) {
        throw std::invalid_argument("a channel count or rate out of range");
      }
    } else if (id == "data") {
      // The size of a frame depends on the channel count, so the format has to come first.
      if (!channels) throw std::invalid_argument("data before fmt");
      // A data size past the end (as streaming writers leave it) reads
      // what is there.
      const size_t frames = size_t(std::min(size, available) / (2 * channels));
      // Only whole frames are counted: 10 bytes of stereo make 10 / 4 = 2 frames, and the last 2
      // bytes are left out.
      std::vector<float> out(frames);
      for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        // The channels are averaged into one: stereo samples 16384 and 0 sum to 16384, halve to
        // 8192 and give 0.25. The int16_t cast brings back the sign, so -32768 becomes -1.
        for (uint32_t c = 0; c < channels; ++c) sum += float(int16_t(u16(body + (i * channels + c) * 2)));
        out[i] = sum / float(channels) / 32768.0f;
      }
      if (out.empty()) throw std::invalid_argument("no samples");
      return out;
    }
    // Chunks are padded to an even length, so a size of 5 moves on by 6. The cap stops a size past
    // the end from carrying the position beyond the bytes, and the loop then ends.
    at = body + size_t(std::min<uint64_t>(size + (size & 1), available));
  }
  throw std::invalid_argument("no data chunk");
}

}  // namespace audio_host
