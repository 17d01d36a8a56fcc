#include "desktop/stream_runner_commands.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_translator.h"

namespace desktop {
namespace {

const vexa::errlog g_log("stream_runner");

using bool_field = bool vskr::encoder_settings::*;
const std::map<std::string, bool_field>& bool_fields() {
  static const std::map<std::string, bool_field> fields{
      {"control_keyboard", &vskr::encoder_settings::control_keyboard},
      {"control_mouse", &vskr::encoder_settings::control_mouse},
      {"control_clipboard", &vskr::encoder_settings::control_clipboard},
      {"accept_whiteboard", &vskr::encoder_settings::accept_whiteboard},
      {"clipboard_notify", &vskr::encoder_settings::clipboard_notify},
      {"clipboard_accept", &vskr::encoder_settings::clipboard_accept},
      {"disable_background", &vskr::encoder_settings::disable_background},
      {"disable_effects", &vskr::encoder_settings::disable_effects},
      {"disable_font_smoothing", &vskr::encoder_settings::disable_font_smoothing},
      {"disable_aero", &vskr::encoder_settings::disable_aero},
      {"disable_hwacc", &vskr::encoder_settings::disable_hwacc},
      {"disable_win8", &vskr::encoder_settings::disable_win8},
      {"disable_mag", &vskr::encoder_settings::disable_mag},
      {"disable_alpha", &vskr::encoder_settings::disable_alpha},
      {"disable_local", &vskr::encoder_settings::disable_local},
      {"use_win95power", &vskr::encoder_settings::use_win95power},
      {"swap_mouse23_buttons", &vskr::encoder_settings::swap_mouse23_buttons},
  };
  return fields;
}

using int_field = int32_t vskr::encoder_settings::*;
const std::map<std::string, int_field>& int_fields() {
  static const std::map<std::string, int_field> fields{
      {"whiteboard_timeout", &vskr::encoder_settings::whiteboard_timeout},
      {"select_monitor", &vskr::encoder_settings::select_monitor},
      {"black_timeout", &vskr::encoder_settings::black_timeout},
  };
  return fields;
}

using text_field = std::string vskr::encoder_settings::*;
const std::map<std::string, text_field>& text_fields() {
  static const std::map<std::string, text_field> fields{
      {"whiteboard_file", &vskr::encoder_settings::whiteboard_file},
      {"black_screen", &vskr::encoder_settings::black_screen_text},
  };
  return fields;
}

// Leading digits (after blanks and a sign) as a number, 0 without any.
long long leading_number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Whether the local user allows it: the desktop setting is exactly "true".
bool setting_allows(const socket_session& session, const char* path) {
  const plugin_abi::state_ref& root = session.program_root();
  root.settings_init();
  return root.settings_get_string(path) == "true";
}

const char* const k_control_text = "Operator would like to remotely control your keyboard and mouse.";
const char* const k_control_f12_text =
    "Operator would like to remotely control your keyboard and mouse. Compatibility keys (F12) will be enabled to "
    "grant/revoke control.";

}  // namespace

template <class T>
void stream_runner::set_field(const std::string& name, const std::string& value, T vskr::encoder_settings::*field,
                              const T& parsed) {
  g_log.log(vexa::fmt("setting %1%:%2%").add(name).add(value).str());
  std::unique_lock<std::recursive_mutex> hold(lock_);
  if (settings_.*field != parsed) {
    settings_.*field = parsed;
    settings_dirty_ = true;
  }
  if (started_) apply_settings(hold);
}

void stream_runner::set_select_region(const std::string& value) {
  g_log.log(vexa::fmt("setting %1%:%2%").add("select_region").add(value).str());
  int x = 0;
  int y = 0;
  unsigned w = 0;
  unsigned h = 0;
  if (std::sscanf(value.c_str(), "x=%d&y=%d&w=%u&h=%u", &x, &y, &w, &h) != 4) {
    g_log.log_fmt_s("invalid format %1%", value);
    return;
  }
  if (x < -32767 || x > 32767 || y < -32767 || y > 32767) {
    g_log.log_fmt_s("invalid format %1% - pos", value);
    return;
  }
  if (w > 32767 || h > 32767) {
    g_log.log_fmt_s("invalid format %1% - size", value);
    return;
  }
  const vskr::select_region_t region{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                                     static_cast<uint16_t>(h)};
  std::unique_lock<std::recursive_mutex> hold(lock_);
  if (!(settings_.select_region == region)) {
    settings_.select_region = region;
    settings_dirty_ = true;
  }
  if (started_) apply_settings(hold);
}

void stream_runner::enable_control(bool on) {
  vexa::fmt line("enable control: %1%");
  g_log.log(vexa::fmt_add_bool(line, on).str());
  const bool allowed = on && setting_allows(*session_, "desktop.stream_control");
  {
    std::unique_lock<std::recursive_mutex> hold(lock_);
    settings_dirty_ = true;
    settings_.control_keyboard = allowed;
    settings_.control_mouse = allowed;
    settings_.control_clipboard = allowed;
    settings_.accept_whiteboard = !allowed;
    apply_settings(hold);
  }
  session_->send_command(allowed ? "remote_control_enable" : "remote_control_disable");
  session_->set_control(allowed);
}

void stream_runner::enable_clipboard(bool on, bool notice) {
  const bool allowed = on && setting_allows(*session_, "desktop.clipboard");
  bool was_notify = false;
  {
    std::unique_lock<std::recursive_mutex> hold(lock_);
    settings_dirty_ = true;
    was_notify = settings_.clipboard_notify;
    settings_.clipboard_notify = allowed;
    settings_.clipboard_accept = allowed;
    apply_settings(hold);
  }
  session_->clipboard_changed(false, allowed, notice && was_notify != allowed);
}

void stream_runner::request_control(const std::string& name) {
  quorjson::element request;
  request["title"].make_string() = "Request for control";
  request["text"].make_string() = name == "req_control_f12" ? k_control_f12_text : k_control_text;
  request["expecting"].make_string() = "ok";
  // The local user may take as long as they like to answer.
  const quorjson::element answer = session_->call_handler(session_->desktop_node(), name, request, true).get();
  std::map<std::string, std::string> members;
  quorjson::element_to_string_map(&answer, members);
  if (members["action"] == "ok") enable_control(true);
}

void stream_runner::call_proxy(const netbuf& packet) {
  if (!elevated_) throw vexa::exception("not admin");
  encoder_->call_proxy_function(packet);
}

std::string stream_runner::ioctl(const std::string& name, const std::string& value) {
  const bool on = value == "true";
  if (name == "clipboard") {
    enable_clipboard(on, false);
  } else if (name == "req_control" || name == "req_control_f12") {
    request_control(name);
  } else if (name == "stop") {
    stop();
  } else if (name == "control") {
    enable_control(on);
  } else if (name == "freeze") {
    g_log.log_fmt_s("initiating %1%", name);
    encoder_->freeze();
  } else if (const auto b = bool_fields().find(name); b != bool_fields().end()) {
    set_field(name, value, b->second, on);
  } else if (name == "desktop_driver") {
    set_field(name, value, &vskr::encoder_settings::desktop_driver, vskr::desktop_driver_kind_from_string(value));
  } else if (const auto i = int_fields().find(name); i != int_fields().end()) {
    set_field(name, value, i->second, static_cast<int32_t>(leading_number(value)));
  } else if (name == "select_window") {
    set_field(name, value, &vskr::encoder_settings::select_window, static_cast<uint64_t>(leading_number(value)));
  } else if (const auto t = text_fields().find(name); t != text_fields().end()) {
    set_field(name, value, t->second, value);
  } else if (name == "select_region") {
    set_select_region(value);
  } else if (name == "update_settings") {
    std::unique_lock<std::recursive_mutex> hold(lock_);
    if (started_) apply_settings(hold);
  } else if (name == "proxy_reboot_init") {
    netbuf packet;
    vexa_packet<std::string>::push(packet, name);
    call_proxy(packet);
    return "ok";
  } else if (name == "req_reboot") {
    netbuf packet;
    vexa_packet<std::string>::push(
        packet, plugin::get_translator()->translate("desktop", "[]Quor Lumvar issued reboot ..."));
    packet.append(value.data(), static_cast<int>(value.size()));
    vexa_packet<std::string>::push(packet, name);
    call_proxy(packet);
    return "ok";
  } else {
    g_log.log_fmt_s("unknown ioctl %1%", name);
  }
  return {};
}

void stream_runner::register_options_callback() {
  const vexa::refc_obj<options_state_callback> callback(new options_state_callback(vexa::refc_obj<stream_runner>(this)));
  callback->m_node = node_;
  callback->state_callback_add("stop");
  callback->state_callback_add("control");
  const std::string& broadcast = session_->broadcast_group();
  if (!broadcast.empty()) {
    callback->state_callback_broadcast("stop", broadcast + ".desktop");
    callback->state_callback_broadcast("control", broadcast + ".desktop");
  }
  callback->state_callback_add("select_monitor");
  callback->state_callback_add("local_whiteboard");
  callback->state_callback_add("clipboard");
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  options_callback_ = callback;
}

stream_runner::options_state_callback::options_state_callback(const vexa::refc_obj<stream_runner>& runner)
    : runner_(runner) {}

quorjson::element stream_runner::options_state_callback::handle_callback(const std::string& name,
                                                                          const quorjson::element& argument) {
  stream_runner& runner = *runner_;
  const std::string* text = argument.c_string();
  const long long* number = argument.c_number();
  if (name == "stop") {
    runner.stop();
  } else if (name == "control") {
    if (text) runner.enable_control(*text == "true");
  } else if (name == "clipboard") {
    if (text) runner.enable_clipboard(*text == "true", true);
  } else if (name == "select_monitor") {
    if (number) {
      std::unique_lock<std::recursive_mutex> hold(runner.lock_);
      const auto monitor = static_cast<int32_t>(*number);
      if (runner.settings_.select_monitor != monitor) {
        runner.settings_.select_monitor = monitor;
        runner.settings_dirty_ = true;
      }
      runner.apply_settings(hold);
    }
  } else if (name == "local_whiteboard") {
    if (number && (*number & 0xff) != 0) runner.encoder_->set_local_whiteboard(1);
  }
  return {};
}

}  // namespace desktop
