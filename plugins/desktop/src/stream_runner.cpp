#include "desktop/stream_runner.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "desktop/filter_rules.h"
#include "desktop/stream_runner_commands.h"
#include "flags/item.h"
#include "vskr/sharing/encoder.h"
#include "vskr_x11/resolution_manager.h"

#include "desktop/proxy/stream_proxy.h"

namespace desktop {
namespace {

const vexa::errlog g_log("stream_runner");
const vexa::errlog g_resolution_log("optimize_resolution");

const flag::item g_read_filters("2019-06-29 QUORLUMVAR-5342 read application control settings", false);
const flag::item g_query_xdg_session("2020-10-28 LIB-1142 query xdg session", false);
const flag::item g_clear_clipboard_at_end("2020-11-10 QUORLUMVAR-5584 clear remote clipboard when session ends", true);
const flag::item g_ios_default_runner("2021-02-25 QUORLUMVAR-5642 ios use default stream_runner", false);
const flag::item g_resolution_v4("2022-10-24 QUORLUMVAR-6145 change remote resolution v4", false);

// Numbers name the streams' nodes, so none is given twice in a process.
std::atomic<int32_t> g_last_stream_number{0};

quorjson::element flag_value(bool on) {
  quorjson::element e;
  e.make_number() = on ? 1 : 0;
  return e;
}

quorjson::element number_value(long long value) {
  quorjson::element e;
  e.make_number() = value;
  return e;
}

quorjson::element text_value(const std::string& text) {
  quorjson::element e;
  e.make_string() = text;
  return e;
}

// The settings as the stream node's "options" shows them.
quorjson::element published(const vskr::encoder_settings& s) {
  quorjson::element options;
  quorjson::element::object_type& o = options.make_object();
  o["control_keyboard"] = flag_value(s.control_keyboard);
  o["control_mouse"] = flag_value(s.control_mouse);
  o["control_clipboard"] = flag_value(s.control_clipboard);
  o["accept_whiteboard"] = flag_value(s.accept_whiteboard);
  o["clipboard_notify"] = flag_value(s.clipboard_notify);
  o["clipboard_accept"] = flag_value(s.clipboard_accept);
  o["disable_background"] = flag_value(s.disable_background);
  o["disable_effects"] = flag_value(s.disable_effects);
  o["disable_font_smoothing"] = flag_value(s.disable_font_smoothing);
  o["disable_aero"] = flag_value(s.disable_aero);
  o["disable_hwacc"] = flag_value(s.disable_hwacc);
  o["disable_win8"] = flag_value(s.disable_win8);
  o["disable_alpha"] = flag_value(s.disable_alpha);
  o["disable_mag"] = flag_value(s.disable_mag);
  o["disable_local"] = flag_value(s.disable_local);
  o["use_win95power"] = flag_value(s.use_win95power);
  o["swap_mouse23_buttons"] = flag_value(s.swap_mouse23_buttons);
  o["desktop_driver"] = text_value(vskr::desktop_driver_kind_to_string(s.desktop_driver));
  o["black_screen"] = flag_value(!s.black_screen_text.empty());
  o["black_timeout"] = number_value(s.black_timeout);
  o["select_monitor"] = number_value(s.select_monitor);
  o["select_window"] = number_value(static_cast<int64_t>(s.select_window));
  const vskr::select_region_t& r = s.select_region;
  o["select_region"] = text_value("x=" + std::to_string(r.x) + "&y=" + std::to_string(r.y) +
                                  "&w=" + std::to_string(r.w) + "&h=" + std::to_string(r.h));
  o["whiteboard_timeout"] = number_value(s.whiteboard_timeout);
  o["whiteboard_file"] = text_value(s.whiteboard_file);
  return options;
}

bool selects_part(const vskr::encoder_settings& s) {
  const vskr::select_region_t& r = s.select_region;
  return s.select_monitor != 0 || s.select_window != 0 || r.x != 0 || r.y != 0 || r.w != 0 || r.h != 0;
}

// Asks the screens back to the sizes they had before the peer changed
// them; this platform's manager refuses every change.
void restore_local_resolutions(const plugin_abi::state_ref& session_node) {
  const quorjson::element resolutions = session_node.get("local.resolutions");
  const quorjson::element::array_type* items = resolutions.c_array();
  if (!items) return;
  vskr::resolution::i_resolution_manager& manager = vskr::resolution::manager();
  try {
    for (const quorjson::element& item : *items) manager.change(item);
    manager.finish();
  } catch (const vexa::exception& e) {
    g_resolution_log.log_fmt_s("change_resolution failed: %1%", e.description());
  }
}

// The link watcher's hold on the runner; the runner's disconnect ends the
// watch, and with it this hold.
class follows_link final : public link_follower {
public:
  explicit follows_link(const vexa::refc_obj<stream_runner>& runner) : runner_(runner) {}
  void have_connection(bool up) override { runner_->have_connection(up); }

private:
  const vexa::refc_obj<stream_runner> runner_;
};

}  // namespace

std::string stream_id_text(int32_t number) { return "stream.id_" + std::to_string(number); }

std::string desktop_driver_display_name(uint32_t kind) {
  static const char* const names[] = {"Automatic",      "Polling",          "Hooks",
                                      "Mirror Driver",  "Code Injection",   "Desktop Duplication",
                                      "Desktop Stream", "Snapshot",         "Magnification"};
  return kind < std::size(names) ? names[kind] : std::string();
}

stream_runner::stream_runner(const vexa::refc_obj<socket_session>& session,
                             const vexa::refc_obj<vskr::transport_i>& peer)
    : stream_counter_(&session.get()->sharing_streams),
      number_(++g_last_stream_number),
      peer_(peer),
      session_(session) {
  node_.reset(session_->desktop_node().child(stream_id_text(number_)));
  node_.set_string("state", "created");
  node_.set_string("type", "stream");
  if (g_read_filters.enabled()) load_filter_settings(settings_);
}

void stream_runner::start_encoder(const encoder_factory& make_encoder) {
  const vexa::refc_obj<vskr::encoder_ifc::transport> self(this);
  encoder_ = make_encoder(self);
  if (!encoder_) {
    g_log.log("creating in process encoder");
    encoder_ = vexa::refc_obj<vskr::encoder_ifc>(new vskr::encoder(self));
  }
  register_options_callback();
  g_log.log("alive");
  const plugin_abi::state_ref& session_node = session_->desktop_node();
  session_node.set_string("last", "alive");
  stream_counter_.start(session_node, "active_stream");
  session_->set_control(false);
  session_->notice("started desktop showing.");
  announced_ = true;
  const vexa::refc_obj<have_connection_callback> watch = have_connection_callback::watch(
      session_->program_root(), vexa::refc_obj<link_follower>(new follows_link(vexa::refc_obj<stream_runner>(this))));
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  connection_callback_ = watch;
}

void stream_runner::have_connection(bool up) {
  std::unique_lock<std::recursive_mutex> hold(lock_);
  if (settings_.have_connection != up) settings_dirty_ = true;
  settings_.have_connection = up;
  apply_settings(hold);
}

stream_runner::~stream_runner() {
  try {
    node_.set_string("state", "deleted");
    stream_counter_.stop();
    if (announced_) {
      session_->set_control(false);
      session_->notice("stopped desktop showing.");
    }
  } catch (const vexa::exception& e) {
    g_log.log_fmt_s("end: %1%", e.description());
  }
}

void stream_runner::send(const netbuf& data) {
  vexa::refc_obj<vskr::transport_i> peer;
  {
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    peer = peer_;
  }
  peer->send(data);
}

void stream_runner::disconnect() {
  if (g_resolution_v4.enabled()) restore_local_resolutions(session_->desktop_node());
  vexa::refc_obj<vskr::transport_i> peer;
  vexa::refc_obj<options_state_callback> callback;
  vexa::refc_obj<have_connection_callback> watch;
  {
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    peer = std::move(peer_);
    callback = std::move(options_callback_);
    watch = std::move(connection_callback_);
  }
  // The stream ends either way: nothing here may keep it from closing.
  if (watch) {
    try {
      watch->stop();
    } catch (...) {
    }
  }
  if (callback) {
    try {
      callback->state_callback_clear();
    } catch (...) {
    }
  }
  if (peer) {
    try {
      peer->disconnect();
    } catch (...) {
    }
  }
  plugin::state_set(node_, "pause", quorjson::element());
}

void stream_runner::message(const std::string& text) { session_->show_remote_message("[]" + text); }

void stream_runner::user_active(bool active) {
  vexa::fmt line("user active: %1%");
  g_log.log(vexa::fmt_add_bool(line, active).str());
  node_.set_int("user_active", active ? 1 : 0);
  session_->send_command(active ? "local_user_active" : "local_user_pasive");
}

void stream_runner::black_screen_end(int64_t& code) {
  g_log.log_fmt_s("black screen end:%1%", std::to_string(code));
  netbuf packet;
  vexa_packet<int64_t>::push(packet, code);
  vexa_packet<std::string>::push(packet, "res_black_screen");
  session_->send_packet(packet);
  if (code != 0) return;
  std::unique_lock<std::recursive_mutex> hold(lock_);
  if (!settings_.black_screen_text.empty()) {
    settings_.black_screen_text.clear();
    settings_dirty_ = true;
  }
  apply_settings(hold);
}

void stream_runner::desktop_driver_up(uint32_t kind) {
  const std::string name = desktop_driver_display_name(kind);
  g_log.log(vexa::fmt("sending desktop_driver:%1%(%2%)").add(std::to_string(kind)).add(name).str());
  netbuf packet;
  vexa_packet<int64_t>::push(packet, kind);
  vexa_packet<std::string>::push(packet, name);
  vexa_packet<std::string>::push(packet, "desktop_driver_up");
  session_->send_packet(packet);
}

void stream_runner::elevated() {
  if (elevated_.exchange(true)) return;
  session_->send_status("handles", "elevated", true);
  session_->notice("desktop streaming switched to administrative mode.");
}

void stream_runner::region(vexa_abi::Rect& rect) {
  quorjson::element value;
  value["x"] = number_value(rect.x);
  value["y"] = number_value(rect.y);
  value["w"] = number_value(rect.width);
  value["h"] = number_value(rect.height);
  plugin::state_set(node_, "region", value);
}

void stream_runner::pause(int32_t& type) {
  if (type == -1) {
    plugin::state_set(node_, "pause", quorjson::element());
  } else {
    node_.set_int("pause", type);
  }
  session_->remote_stream_pause(type);
}

void stream_runner::stop() { encoder_->stop(); }

void stream_runner::received(const netbuf& data) { encoder_->received(data); }

void stream_runner::options(std::map<std::string, std::string>& out) {
  if (&out != &m_options) out = m_options;
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  if (settings_.control_keyboard && settings_.control_mouse) {
    out["control"] = "true";
  } else {
    out.erase("control");
  }
}

void stream_runner::start() {
  std::unique_lock<std::recursive_mutex> hold(lock_);
  apply_settings(hold);
  started_ = true;
  encoder_->start();
}

void stream_runner::apply_settings(std::unique_lock<std::recursive_mutex>& hold) {
  if (!settings_dirty_) return;
  settings_dirty_ = false;
  encoder_->set_settings(settings_);
  const quorjson::element options = published(settings_);
  const bool clipboard = settings_.control_clipboard || settings_.clipboard_accept;
  const bool part = selects_part(settings_);
  hold.unlock();
  plugin::state_set(node_, "options", options);
  if (g_clear_clipboard_at_end.enabled() && clipboard) session_->clipboard_changed(false, true, false);
  if (part) node_.set_int("region_", 1);
  hold.lock();
}

vexa::refc_obj<sink> create_stream_runner(const vexa::refc_obj<socket_session>& session,
                                          const vexa::refc_obj<vskr::transport_i>& peer,
                                          const stream_runner::encoder_factory& make_encoder) {
  const vexa::refc_obj<stream_runner> runner(new stream_runner(session, peer));
  runner->start_encoder(make_encoder);
  return runner;
}

vexa::refc_obj<sink> create_stream_runner(const vexa::refc_obj<socket_session>& session,
                                          const vexa::refc_obj<vskr::transport_i>& peer) {
  return create_stream_runner(session, peer, [](const vexa::refc_obj<vskr::encoder_ifc::transport>& runner) {
    return vexa::refc_obj<vskr::encoder_ifc>(vskr::proxy::start_proxy_streamer(runner));
  });
}

}  // namespace desktop
