#include <stdexcept>

#include "audio_host/virtual_host.h"
#include "base/core/exception.h"
#include "base/json/json.h"

namespace audio_host {
namespace {

std::string text_of(const quorjson::element& device, const char* key, bool required) {
  const quorjson::element* value = device.c_get(key);
  const std::string* text = value ? value->c_string() : nullptr;
  if (!text) {
    if (required) throw std::invalid_argument(std::string("a device without a text \"") + key + "\"");
    return {};
  }
  return *text;
}

long long number_of(const quorjson::element& device, const char* key, long long fallback, long long low,
                    long long high) {
  const quorjson::element* value = device.c_get(key);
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
    if (number_of(entry, "default", 0, 0, 1) == 1) {
      (device.dir == direction::capture ? config.default_capture : config.default_playback) = device.id;
    }
    const std::string output = text_of(entry, "output", false);
    if (!output.empty()) {
      if (device.dir != direction::playback) throw std::invalid_argument("an output for a capture device");
      config.outputs[device.id] = output;
    }
    config.devices.push_back(device);
  }
  return config;
}

}  // namespace audio_host
