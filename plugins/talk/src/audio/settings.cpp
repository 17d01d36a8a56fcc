/*
 * Keeps the known audio devices in a map by kind (0 capture, 1 playback) and then by id, and picks
 * the one a session should use from its stored choice. Device arrivals and removals enter through
 * manage_audio_devices, which changes the map and then publishes the new count and choice list.
 * The getters go through preferred, which reads the session's settings, consults the map and
 * remembers its pick per kind. The lock covers the map and both remembered picks, and it has to be
 * recursive because preferred calls system_device_supported while holding it.
 */
#include "talk/settings.h"

#include <mutex>

#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "talk/settings_nodes.h"

namespace talk {

namespace {

constexpr char k_captures[] = "talk.audio_captures";
constexpr char k_playbacks[] = "talk.audio_playbacks";
// Device id that stands for system audio; it is looked up under both kinds.
constexpr char k_system_id[] = "system";

std::string setting_text(plugin_abi::session_program_ifc* session, const std::string& key) {
  return settings_node(session).settings_get_string(key);
}

const char* key_of(int32_t kind) { return kind == 0 ? k_captures : k_playbacks; }
const char* kind_name(int32_t kind) { return kind == 1 ? "playback" : "capture"; }

}  // namespace

vexa::refc_obj<settings> settings::instance() {
  // Never destroyed: the audio threads still ask for it while static
  // objects go at exit.
  static const auto* one = new vexa::refc_obj<settings>(new settings);
  return *one;
}

// Only the exact text "true" switches this on, so "1", "True" or an empty setting all count as
// off. The two getters below follow the same rule.
bool settings::echo_cancelation(plugin_abi::session_program_ifc* session) {
  return setting_text(session, "talk.echo_cancelation") == "true";
}

bool settings::auto_gain(plugin_abi::session_program_ifc* session) {
  return setting_text(session, "talk.auto_gain") == "true";
}

bool settings::system_audio_mode(plugin_abi::session_program_ifc* session) {
  return setting_text(session, "talk.system_audio_mode") == "true";
}

// System audio needs an entry with the system id under capture and under playback; one of the two
// is not enough.
bool settings::system_device_supported() {
  const vexa::rec_lock hold(lock_);
  for (const int32_t kind : {0, 1}) {
    const auto found = audio_devices_.find(kind);
    if (found == audio_devices_.end() || !found->second.count(k_system_id)) return false;
  }
  return true;
}

// A kind that never had a device gives 0. Using find rather than the index operator keeps the
// query from adding an empty entry.
size_t settings::audio_device_count(int32_t kind) {
  const vexa::rec_lock hold(lock_);
  const auto found = audio_devices_.find(kind);
  return found == audio_devices_.end() ? 0 : found->second.size();
}

vexa::refc_obj<brenlo::i_audio_device_info> settings::get_preferred_audio_capture_device(
    plugin_abi::session_program_ifc* session, bool* system) {
  return preferred(session, 0, system);
}

vexa::refc_obj<brenlo::i_audio_device_info> settings::get_preferred_audio_playback_device(
    plugin_abi::session_program_ifc* session) {
  return preferred(session, 1, nullptr);
}

// Tries system audio first, then the remembered pick, then the stored choice, then the first
// listed device. An empty handle comes back only when nothing is remembered and the kind lists no
// device, or when the kind has no entry at all.
settings::device settings::preferred(plugin_abi::session_program_ifc* session, int32_t kind, bool* system) {
  const vexa::errlog log(kind == 0 ? "audio_settings" : "get_preferred_audio_playback_device");
  const char* const direction = kind == 0 ? "capture" : "playback";
  const std::string cur = setting_text(session, key_of(kind));
  const bool sys = system_audio_mode(session);
  // Cleared up front so that every return below leaves the caller's flag defined.
  if (system) *system = false;
  if (kind == 0) log.log(vexa::fmt("cur device %1% sys_audio:%2%").add(cur).add(sys ? "1" : "0").str());
  const vexa::rec_lock hold(lock_);
  if (sys && system_device_supported()) {
    if (system) *system = true;
    // The check just made under the same lock found this entry for both kinds, so the index
    // operator adds nothing. The remembered pick stays untouched and applies again once system
    // mode is off.
    return audio_devices_[kind][k_system_id];
  }
  const auto listed = audio_devices_.find(kind);
  const std::string none = vexa::fmt("there are no audio %1% devices present").add(direction).str();
  if (listed == audio_devices_.end()) {
    log.log(none);
    return {};
  }
  // A reference, so the assignments below change the member itself and last until the next call.
  device& cached = kind == 0 ? preferred_capture_ : preferred_playback_;
  const auto stored = listed->second.find(cur);
  if (!cached) {
    if (stored != listed->second.end()) {
      cached = stored->second;
    } else if (listed->second.empty()) {
      log.log(none);
      return {};
    } else {
      log.log(vexa::fmt("failed to retrieve audio %1% device stored in settings").add(direction).str());
      // The map is ordered by id, so this is the lowest one: with "a1" and "b2" listed and "zz"
      // stored, "a1" is picked.
      cached = listed->second.begin()->second;
      log.log(vexa::fmt("returning first audio %1% device from device list - %2%")
                  .add(direction)
                  .add(cached->name())
                  .str());
    }
  } else if (cached->id() != cur && stored != listed->second.end()) {
    // The pick moves only when the setting names another device that is listed. With "a1"
    // remembered, a setting of "b2" switches if "b2" is listed, while an unlisted "zz" leaves "a1"
    // in use.
    cached = stored->second;
  }
  return cached;
}

void settings::manage_audio_devices(const vexa::refc_obj<brenlo::i_audio_device_info>& device_info, bool added) {
  static const vexa::errlog log("manage_audio_devices");
  if (!device_info) {
    log.log("audio device is not valid");
    return;
  }
  const int32_t kind = static_cast<int32_t>(device_info->type());
  const std::string id = device_info->id();
  size_t count = 0;
  {
    const vexa::rec_lock hold(lock_);
    std::map<std::string, device>& of_kind = audio_devices_[kind];
    if (added) {
      // A second arrival with the same id replaces the earlier entry, so the count does not grow.
      of_kind[id] = device_info;
    } else {
      of_kind.erase(id);
      // A device that went is no answer any more, even while its id stays
      // the stored choice.
      for (device* cached : {&preferred_capture_, &preferred_playback_}) {
        // The type is compared along with the id because one id, such as the system one, can be
        // listed under both kinds.
        if (*cached && (*cached)->type() == device_info->type() && (*cached)->id() == id) *cached = {};
      }
    }
    count = of_kind.size();
  }
  // Runs after the lock is released, with the count taken inside it, so no settings call is made
  // while the device map is held.
  root_node().set_int(std::string("talk.settings.devices.audio.") + kind_name(kind), static_cast<int32_t>(count));
  update_audio_settings(kind);
}

// Rebuilds the whole choice list of one kind from the map and hands it on with the lowest id as
// candidate default. With no device, the list and the candidate are both empty.
void settings::update_audio_settings(int32_t kind) {
  static const vexa::errlog log("update_audio_settings");
  quorjson::element values;
  values.make_array();
  std::string first;
  {
    const vexa::rec_lock hold(lock_);
    for (const auto& [id, known] : audio_devices_[kind]) {
      quorjson::element entry;
      entry["id"].make_string() = id;
      entry["text"].make_string() = known->name();
      values.make_array().push_back(entry);
      if (first.empty()) first = id;
    }
  }
  // The list was copied under the lock and is published outside it, so a device change in between
  // is covered by the update that follows that change.
  const bool set_default = publish_device_choices(key_of(kind), values, first);
  if (first.empty()) {
    log.log(vexa::fmt("no audio %1% device present").add(kind_name(kind)).str());
  } else if (set_default) {
    log.log(vexa::fmt("setup default audio %1% device: %2%").add(kind_name(kind)).add(first).str());
  }
}

}  // namespace talk
