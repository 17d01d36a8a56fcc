#include "talk/video_settings.h"

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "flags/item.h"
#include "talk/settings_nodes.h"

namespace talk {

namespace {

flag::item g_retain_fix("2020-08-05 LIB-1125 fix memory retain counts on active and preferred devices", false);

constexpr char k_captures[] = "talk.video_captures";
constexpr char k_codecs[] = "talk.video_codecs";
constexpr char k_schema_prefix[] = "settings.schema.";
constexpr char k_defaults_prefix[] = "settings.defaults.";

// A user's choice is written with the store's own pick of origin; the
// defaults set here are the program's.
constexpr plugin_abi::settings_origin k_user_choice = plugin_abi::settings_origin::DefaultValue;
constexpr plugin_abi::settings_origin k_program_default = plugin_abi::settings_origin::Binary;

quorjson::element text_value(const std::string& text) {
  quorjson::element value;
  value.make_string() = text;
  return value;
}

quorjson::element choice(const std::string& id, const std::string& text) {
  quorjson::element entry;
  entry["id"].make_string() = id;
  entry["text"].make_string() = text;
  return entry;
}

void write_default(const plugin_abi::state_ref& root, const std::string& key, const std::string& first) {
  plugin::state_set(root, k_defaults_prefix + key, text_value(first));
  plugin::state_set(root, k_schema_prefix + key + ".default", text_value(first));
}

}  // namespace

vexa::refc_obj<video_settings> video_settings::instance() {
  // Never destroyed: camera notices may still come while static objects go
  // at exit.
  static const auto* one = new vexa::refc_obj<video_settings>(new video_settings);
  return *one;
}

video_settings::camera video_settings::get_preferred_video_capture_device(plugin_abi::session_program_ifc* session) {
  static const vexa::errlog log("get_preferred_video_capture_device");
  const std::string cur = settings_node(session).settings_get_string(k_captures);
  const vexa::rec_lock hold(lock_);
  if (video_devices_.empty()) {
    log.log("there are no video capture devices present");
    return {};
  }
  const auto stored = video_devices_.find(cur);
  if (!preferred_video_) {
    if (stored != video_devices_.end()) {
      preferred_video_ = stored->second;
    } else {
      log.log("failed to retrieve video capture device stored in settings");
      preferred_video_ = video_devices_.begin()->second;
      log.log(vexa::fmt("returning first video capture device from device list - %1%")
                  .add(preferred_video_->name)
                  .str());
    }
  } else if (preferred_video_->id != cur && stored != video_devices_.end()) {
    preferred_video_ = stored->second;
  }
  return preferred_video_;
}

void video_settings::manage_video_devices(const camera& device, bool added) {
  static const vexa::errlog log("manage_video_devices");
  if (!device) {
    log.log("video device is not valid");
    return;
  }
  size_t count = 0;
  {
    const vexa::rec_lock hold(lock_);
    const bool fix = g_retain_fix.enabled();
    if (added) {
      if (fix) log.log("add new capture device to settings");
      video_devices_[device->id] = device;
    } else {
      const auto listed = video_devices_.find(device->id);
      if (listed != video_devices_.end()) {
        if (fix) {
          log.log("remove capture device from settings");
          if (preferred_video_.raw() == device.raw()) {
            log.log("device was previously set as preferred device");
            preferred_video_ = {};
          }
        }
        video_devices_.erase(listed);
      }
    }
    count = video_devices_.size();
  }
  root_node().set_int("talk.settings.devices.video", static_cast<int32_t>(count));
  update_video_settings();
}

void video_settings::update_video_settings() {
  static const vexa::errlog log("update_video_settings");
  quorjson::element values;
  values.make_array();
  std::string first;
  {
    const vexa::rec_lock hold(lock_);
    for (const auto& [id, known] : video_devices_) {
      values.make_array().push_back(choice(id, known->name));
      if (first.empty()) first = id;
    }
  }
  const bool set_default = publish_device_choices(k_captures, values, first);
  if (first.empty()) {
    log.log("no video capture device present");
  } else if (set_default) {
    log.log(vexa::fmt("setup default video capture device: %1%").add(first).str());
  }
}

void video_settings::set_video_stream_formats(const video_format_list& formats) {
  static const vexa::errlog log("set_video_stream_formats");
  quorjson::element values;
  values.make_array();
  std::string first;
  {
    const vexa::rec_lock hold(lock_);
    video_formats_ = formats;
    for (const video_codec_row& entry : formats) {
      const auto id = entry.find("id");
      const auto description = entry.find("Description");
      if (id == entry.end() || description == entry.end()) {
        throw vexa::exception("video format entry without id or Description");
      }
      values.make_array().push_back(choice(id->second, description->second));
    }
    if (!formats.empty()) first = formats.front().at("id");
  }
  const plugin_abi::state_ref root = root_node();
  const std::string key = k_codecs;
  plugin::state_set(root, k_schema_prefix + key + ".values", values);
  write_default(root, key, first);
  if (first.empty()) {
    log.log("no video capture formats available");
    return;
  }
  log.log(vexa::fmt("setup default video capture format: %1%").add(first).str());
  const plugin_abi::state_ref node = settings_node(nullptr);
  if (node.settings_get_string(key).empty()) node.settings_set(key, text_value(first), k_program_default);
}

void video_settings::set_preferred_video_capture_device(const std::string& id,
                                                        plugin_abi::session_program_ifc* session) {
  static const vexa::errlog log("set_preferred_video_capture_device");
  const vexa::rec_lock hold(lock_);
  const auto listed = video_devices_.find(id);
  if (listed == video_devices_.end()) {
    log.log(vexa::fmt("there is on device attached with id %1%").add(id).str());
    return;
  }
  settings_node(session).settings_set(k_captures, text_value(listed->second->id), k_user_choice);
}

void video_settings::set_preferred_video_codec(const std::string& id, plugin_abi::session_program_ifc* session) {
  static const vexa::errlog log("set_preferred_video_codec");
  {
    const vexa::rec_lock hold(lock_);
    if (video_formats_.empty()) {
      log.log("codecs struct is empty");
      return;
    }
  }
  settings_node(session).settings_set(k_codecs, text_value(id), k_user_choice);
}

std::string video_settings::video_codecs(plugin_abi::session_program_ifc* session) {
  return settings_node(session).settings_get_string(k_codecs);
}

}  // namespace talk
