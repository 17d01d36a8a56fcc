#include "desktop/view_runner.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_counter.h"
#include "common/plugin-host/plugin_translator.h"
#include "flags/item.h"
#include "vskr/protocol/vocabulary.h"
#include "vskr/viewer/decoder.h"

namespace desktop {
namespace {

const vexa::errlog g_log("view_runner");
const vexa::errlog g_view_log("vskr_view");

const flag::item g_clipboard_follows_setting("2018-03-21 QUORLUMVAR-3908 default viewer clipboard enable", false);
const flag::item g_keyboard_mode_names("2018-09-27 QUORLUMVAR-5153 use automatic keyboard input mode", false);
const flag::item g_monitor_state("2019-09-23 LIB-1043 decoder state monitor streams", false);
const flag::item g_no_old_state("2019-09-23 LIB-1043 deprecated old state", false);
const flag::item g_stream_all("2022-07-20 QUORLUMVAR-6058 always show available monitors in topbar", false);

// The performance records of every view live under this global node.
const char k_performance[] = "debug.performance.vskr";
constexpr int64_t k_statistics_period_ms = 100;

std::atomic<uint32_t> g_view_numbers{0};

quorjson::element number(long long value) {
  quorjson::element e;
  e.make_number() = value;
  return e;
}

quorjson::element rect_json(const vexa_abi::Rect& r) {
  quorjson::element e;
  e["x"] = number(r.x);
  e["y"] = number(r.y);
  e["w"] = number(r.width);
  e["h"] = number(r.height);
  return e;
}

// A member's text as a decimal number; 0 when it is missing, not text or
// has no leading digits.
int32_t decimal_member(const quorjson::element& object, const char* name) {
  const quorjson::element* member = object.c_get(name);
  const std::string* text = member ? member->c_string() : nullptr;
  int32_t value = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

std::string text_member(const quorjson::element& object, const char* name) {
  const quorjson::element* member = object.c_get(name);
  const std::string* text = member ? member->c_string() : nullptr;
  return text ? *text : std::string();
}

int32_t packet_int(const std::string& value) {
  std::string buffer = value;
  int result = 0;
  vexa_packet<int>::pop(buffer, result);
  return result;
}

plugin_abi::state_ref global_root() {
  return plugin_abi::state_ref(plugin_abi::g_init_ifc ? plugin_abi::g_init_ifc->root_state() : nullptr);
}

class view_runner;

// The view node's commands, run on the decoder's executor; it keeps the
// decoder, whose executor it runs on, as long as it lives.
class view_options final : public plugin::state_callback_proxy {
public:
  view_options(const vexa::refc_obj<vskr::decoder>& decoder, const plugin_abi::state_ref& node,
               const vexa::refc_obj<view_runner>& runner)
      : state_callback_proxy(decoder->executor()), decoder_(decoder), runner_(runner) {
    m_node = node;
  }
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;

private:
  ~view_options() override = default;

  const vexa::refc_obj<vskr::decoder> decoder_;
  const vexa::refc_obj<view_runner> runner_;
};

// Follows the global debug options for one view: the decoder's debug
// drawing and the periodic statistics record.
class debug_options final : public vexa::refc_obj_class, public plugin_abi::state_notify_ifc {
public:
  debug_options(const vexa::refc_obj<vskr::decoder>& decoder, std::string performance_name)
      : debug_node_(global_root() ? global_root().child("debug") : nullptr),
        decoder_(decoder),
        performance_name_(std::move(performance_name)) {}

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  // Publishes the statistics' descriptions and starts watching.
  void start();
  // Stops watching and the statistics, and takes the record away.
  void stop();
  void changed(const xapi_in<std::string>* path_table, const void* path,
               const xapi_in<quorjson::element>* value_table, const void* value) override;

private:
  ~debug_options() override = default;
  void publish_statistics();

  const plugin_abi::state_ref debug_node_;
  const vexa::refc_obj<vskr::decoder> decoder_;
  const std::string performance_name_;
  std::mutex mutex_;
  bool stopped_ = false;          // mutex_
  bool statistics_ = false;       // mutex_
  int64_t statistics_task_ = -1;  // mutex_
};

class view_runner final : public vskr::decoder::transport, public sink {
public:
  view_runner(const vexa::refc_obj<socket_session>& session, const vexa::refc_obj<vskr::transport_rec_i>& transport)
      : active_view_(&session->viewing_streams),
        number_(g_view_numbers.fetch_add(1) + 1),
        name_("view.id_" + std::to_string(number_)),
        transport_(transport),
        session_(session) {
    node_.reset(session->desktop_node().child(name_));
    node_.set_string("state", "created");
    node_.set_string("type", "view");
  }

  // The steps that hand the runner's own reference out: decoder, commands,
  // debug options, control and clipboard.
  void init() {
    const vexa::refc_obj<vskr::decoder> decoder(new vskr::decoder(vexa::refc_obj<vskr::decoder::transport>(this)));
    const vexa::refc_obj<view_options> options(new view_options(decoder, node_, vexa::refc_obj<view_runner>(this)));
    std::string performance = name_;
    for (char& c : performance)
      if (c == '.') c = '_';
    const vexa::refc_obj<debug_options> debug(new debug_options(decoder, performance));
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      decoder_ = decoder;
      options_ = options;
      debug_ = debug;
    }
    for (const char* command : {"stop", "quality", "request_control", "refresh", "monitor", "desktop_driver", "focus",
                                "unicode", "clipboard", "type_clipboard"}) {
      options->state_callback_add(command);
    }
    debug->start();
    if (!control_allowed()) decoder->set_control_allowed(false);
    const bool clipboard =
        !g_clipboard_follows_setting.enabled() || setting("desktop.clipboard_view") == "true";
    set_clipboard(clipboard, false);
  }

  // --- The decoder's transport -------------------------------------------
  void send(const netbuf& data) override {
    const vexa::refc_obj<vskr::transport_rec_i> t = engine_transport();
    if (t) t->send(data);
  }
  void disconnect() override;
  void message(const std::string& text) override {
    if (!session_->program()) return;
    vexa::tr_callback* translator = plugin::get_translator();
    quorjson::element box;
    box["title"].make_string() = translator->translate("desktop", "[]Remote desktop");
    box["text"].make_string() = translator->translate("desktop", ("[]" + text).c_str());
    session_->call_handler(session_->program_root(), "message.async", box, true);
  }
  void record(const netbuf& data) override {
    const vexa::refc_obj<vskr::transport_rec_i> t = engine_transport();
    if (t) t->record(data);
  }
  vexa_abi::refc_obj<vexa_abi::image_frame_ifc> create_frame(int32_t width, int32_t height,
                                                             vexa_abi::input_event_ifc* input) override;
  // The decoder's protocol steps mean nothing to the page.
  void state_changed(uint32_t state) override { (void)state; }
  void update_area(const vexa_abi::Rect& area) override {
    quorjson::element focus = rect_json(area);
    const bool whole = area.x == last_desktop_.x && area.y == last_desktop_.y &&
                       area.width == last_desktop_.width && area.height == last_desktop_.height;
    focus["whole"] = number(whole ? 1 : 0);
    plugin::state_set(node_, "focus", focus);
  }
  void monitor_streams_seen() override { multi_monitor_ = true; }
  void monitors(int32_t width, int32_t height, const vskr::desktop_regions& regions) override;
  void black_screen(bool on) override { node_.set_int("black", on ? 1 : 0); }
  void desktop_driver(uint32_t kind) override {
    node_.set_string("desktop_driver", vskr::desktop_driver_kind_to_string(kind).c_str());
  }
  void server_name(const std::string& name) override { node_.set_string("server_name", name.c_str()); }
  void input_state(bool unicode_keys, bool unicode_clipboard, vskr::decoder::decoder_keyboard_mode mode,
                   bool enabled) override {
    quorjson::element unicode;
    unicode["keyboard"] = number(unicode_keys ? 1 : 0);
    unicode["clipboard"] = number(unicode_clipboard ? 1 : 0);
    unicode["enabled"] = number(enabled ? 1 : 0);
    if (g_keyboard_mode_names.enabled())
      unicode["mode"].make_string() = vskr::decoder::keyboard_mode_to_string(mode);
    plugin::state_set(node_, "unicode", unicode);
  }
  void clipboard_enabled(bool on) override { node_.set_int("clipboard", on ? 1 : 0); }
  void control_view(bool on) override { node_.set_int("control_view", on ? 1 : 0); }
  void view_event(int32_t kind) override {
    const char* handler = nullptr;
    if (kind == 0) {
      g_log.log("invoking fullscreen event handler");
      handler = "fullscreen_event";
    } else if (kind == 1) {
      g_log.log("invoking force host focus event handler");
      handler = "force_host_focus_event";
    }
    if (handler) session_->call_handler(session_->desktop_node(), handler, quorjson::element(), true);
  }

  // --- The stream, as the desktop socket sees it ------------------------
  void stop() override {
    const vexa::refc_obj<vskr::decoder> d = decoder();
    if (d) d->stop();
  }
  void received(const netbuf& data) override {
    const vexa::refc_obj<vskr::decoder> d = decoder();
    if (d) d->received(data);
  }
  std::string ioctl(const std::string& name, const std::string& value) override;
  void start() override {
    g_log.log("alive");
    session_->desktop_node().set_string("last", name_.c_str());
    active_view_.start(session_->desktop_node(), "active_view");
    session_->set_control(false);
  }

  // The view node's commands, on the decoder's executor.
  void command(const std::string& name, const quorjson::element& argument);

protected:
  ~view_runner() override {
    try {
      node_.set_string("state", "deleted");
    } catch (...) {
      // The node may be gone with the session; the counter still stops.
    }
    active_view_.stop();
    session_->set_control(false);
  }

private:
  vexa::refc_obj<vskr::decoder> decoder() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return decoder_;
  }
  vexa::refc_obj<vskr::transport_rec_i> engine_transport() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return transport_;
  }
  std::string setting(const std::string& name) const {
    return session_->program_root().settings_get_string(name);
  }
  bool control_allowed() const { return setting("desktop.view_control") == "true"; }

  void set_clipboard(bool wanted, bool notify) {
    const bool on = wanted && setting("desktop.clipboard") == "true";
    const vexa::refc_obj<vskr::decoder> d = decoder();
    if (d) d->set_clipboard_enabled(on);
    session_->clipboard_changed(true, on, notify);
  }

  void set_quality(std::string name) {
    if (name == "64k" || name.empty()) name = "best_quality";
    if (name == "best_quality" && !session_->caps().can_req_show_hi_color) name = "best_quality_ZRLE";
    const vexa::refc_obj<vskr::decoder> d = decoder();
    if (d) d->set_pixel_format(name);
    node_.set_string("quality", name.c_str());
  }

  void send_peer_command(netbuf packet, const char* command) {
    vexa_packet<std::string>::push(packet, std::string(command));
    session_->send_packet(packet);
  }

  plugin::state_counter active_view_;
  plugin_abi::state_ref node_;
  const uint32_t number_;
  const std::string name_;
  uint32_t frames_ = 0;  // the decoder's executor
  std::mutex mutex_;
  vexa::refc_obj<vskr::transport_rec_i> transport_;  // mutex_
  const vexa::refc_obj<socket_session> session_;
  vexa::refc_obj<vskr::decoder> decoder_;  // mutex_
  vexa::refc_obj<view_options> options_;   // mutex_
  vexa::refc_obj<debug_options> debug_;    // mutex_
  // Both on the decoder's executor.
  vexa_abi::Rect last_desktop_{0, 0, -1, -1};
  bool multi_monitor_ = false;
};

quorjson::element view_options::handle_callback(const std::string& name, const quorjson::element& argument) {
  runner_->command(name, argument);
  return quorjson::element();
}

void debug_options::start() {
  std::map<std::string, std::string> descriptions;
  vskr::decoder::stats_descriptions(descriptions);
  quorjson::element record;
  for (const auto& [name, text] : descriptions) record[name].make_string() = text;
  const plugin_abi::state_ref root = global_root();
  if (!root) return;
  plugin::state_set(root, std::string(k_performance) + "." + performance_name_, record);
  debug_node_.notify_add("options", this, false);
}

void debug_options::stop() {
  int64_t task = -1;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopped_ = true;
    task = std::exchange(statistics_task_, -1);
  }
  try {
    if (debug_node_) debug_node_.notify_remove("options", this);
  } catch (...) {
  }
  vexa::cancel_task(task);
  try {
    const plugin_abi::state_ref root = global_root();
    const std::string path = std::string(k_performance) + "." + performance_name_;
    if (root) root.ifc()->clear(xapi_in<std::string>::local(), &path);
  } catch (...) {
  }
}

void debug_options::changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*,
                            const void*) {
  long long draw = 0;
  const quorjson::element draw_value = debug_node_.get("options.draw");
  quorjson::simplify(&draw_value, draw);
  decoder_->set_debug_flags(static_cast<vskr::decoder::debug_changes>((draw < 0 ? -draw : draw) & 3));

  bool on = false;
  const quorjson::element statistics_value = debug_node_.get("options.statistics");
  quorjson::simplify(&statistics_value, on);
  int64_t old_task = -1;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_ || on == statistics_) return;
    statistics_ = on;
    old_task = std::exchange(statistics_task_, -1);
  }
  vexa::cancel_task(old_task);
  if (!on) return;
  const vexa::refc_obj<debug_options> self(this);
  int64_t task = -1;
  vexa::schedule_task_executor(&task, k_statistics_period_ms, vexa::stt_every, decoder_->executor(),
                               vexa::runnable_of([self] { self->publish_statistics(); }));
  const std::lock_guard<std::mutex> hold(mutex_);
  if (stopped_ || !statistics_) {
    vexa::cancel_task(task);
  } else {
    statistics_task_ = task;
  }
}

void debug_options::publish_statistics() {
  std::map<std::string, int32_t> values;
  decoder_->stats(values);
  netbuf packet;
  for (const auto& [name, value] : values) {
    vexa_packet<std::string>::push(packet, name);
    vexa_packet<int>::push(packet, value);
  }
  vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(values.size()));
  if (plugin_abi::g_init_ifc)
    plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::local(), &performance_name_, packet.get_ptr());
}

void view_runner::disconnect() {
  vexa::refc_obj<vskr::transport_rec_i> transport;
  vexa::refc_obj<vskr::decoder> d;
  vexa::refc_obj<view_options> options;
  vexa::refc_obj<debug_options> debug;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    transport = std::move(transport_);
    d = std::move(decoder_);
    options = std::move(options_);
    debug = std::move(debug_);
  }
  // Each step runs whatever the earlier ones did.
  try {
    if (d) d->stop();
  } catch (...) {
  }
  try {
    if (transport) transport->disconnect();
  } catch (...) {
  }
  try {
    if (options) options->state_callback_clear();
  } catch (...) {
  }
  try {
    if (debug) debug->stop();
  } catch (...) {
  }
  try {
    const std::string pause = "pause";
    node_.ifc()->clear(xapi_in<std::string>::local(), &pause);
  } catch (...) {
  }
}

vexa_abi::refc_obj<vexa_abi::image_frame_ifc> view_runner::create_frame(int32_t width, int32_t height,
                                                                        vexa_abi::input_event_ifc* input) {
  const std::string name = std::to_string(number_) + "_" + std::to_string(++frames_);
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> program = session_->program();
  if (!program) throw vexa::exception::function("create_frame");
  const int32_t size[2] = {width, height};
  // The host keeps its own reference; the pointer carries none for us.
  vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(
      program->frame_alloc(xapi_in<std::string>::local(), &name, size, input));
  if (input) {
    quorjson::element image;
    image["path"].make_string() = name;
    if (g_monitor_state.enabled()) {
      image["w"] = number(width);
      image["h"] = number(height);
    }
    if (!g_no_old_state.enabled()) {
      image["width"] = number(width);
      image["height"] = number(height);
    }
    plugin::state_set(node_, "image", image);
  }
  return frame;
}

void view_runner::monitors(int32_t width, int32_t height, const vskr::desktop_regions& regions) {
  if (!g_no_old_state.enabled()) {
    node_.set_int("width", width);
    node_.set_int("height", height);
  }
  last_desktop_.width = width;
  last_desktop_.height = height;
  if (g_monitor_state.enabled()) {
    quorjson::element size;
    size["w"] = number(width);
    size["h"] = number(height);
    plugin::state_set(node_, "size", size);

    const vexa_abi::Rect selected_bounds = vskr::selected_monitors_bounds(regions.monitors);
    quorjson::element monitors;
    monitors.make_object();
    quorjson::element regions_json;
    regions_json.make_object();
    bool all_selected = true;
    int selected = 0;
    for (size_t i = 0; i < regions.monitors.size(); ++i) {
      const vskr::monitor_entry& m = regions.monitors[i];
      const std::string key = "m_" + std::to_string(i);
      const std::string name = i < regions.names.size() ? regions.names[i] : key;
      quorjson::element entry = rect_json(m.rect);
      entry["s"] = number(m.selected ? 1 : 0);
      entry["name"].make_string() = name;
      entry["id"] = number(static_cast<long long>(i));
      all_selected = all_selected && m.selected;
      if (m.selected) {
        const std::string region_key = "r_" + std::to_string(selected++);
        entry["r"].make_string() = region_key;
        quorjson::element region =
            rect_json({m.rect.x - selected_bounds.x, m.rect.y - selected_bounds.y, m.rect.width, m.rect.height});
        region["m"].make_string() = key;
        region["name"].make_string() = name;
        region["id"] = number(static_cast<long long>(i));
        regions_json.make_object()[region_key] = std::move(region);
      }
      monitors.make_object()[key] = std::move(entry);
    }
    plugin::state_set(node_, "monitors", monitors);
    plugin::state_set(node_, "regions", regions_json);
    quorjson::element bounds;
    bounds["monitors"] = rect_json(vskr::monitors_bounds(regions.monitors));
    bounds["regions"] = rect_json(selected_bounds);
    plugin::state_set(node_, "bounds", bounds);
    if (g_stream_all.enabled()) node_.set_int("stream_all", all_selected ? 1 : 0);
    node_.set_int("multimon", multi_monitor_ || regions.monitors.size() > 1 ? 1 : 0);
  }
  node_.set_string("state", "running");
}

std::string view_runner::ioctl(const std::string& name, const std::string& value) {
  const vexa::refc_obj<vskr::decoder> d = decoder();
  if (name == "direct_keys") {
    if (d) d->set_direct_keys(value);
  } else if (name == "remote_control_enable" || name == "remote_control_disable") {
    node_.set_int("control", name == "remote_control_enable" ? 1 : 0);
  } else if (name == "remote_stream_pause") {
    node_.set_int("pause", packet_int(value));
  } else if (name == "remote_stream_play") {
    const std::string pause = "pause";
    node_.ifc()->clear(xapi_in<std::string>::local(), &pause);
  } else if (name == "local_user_active" || name == "local_user_pasive") {
    node_.set_int("user_active", name == "local_user_active" ? 1 : 0);
  } else if (name == "desktop_driver_up") {
    node_.set_string("desktop_driver_text", value.c_str());
  } else if (name == "quality") {
    set_quality(value);
  } else if (name == "res_black_screen") {
    const int32_t black = packet_int(value);
    if (black != 0) node_.set_int("res_black_screen", black);
  } else if (name == "clipboard") {
    set_clipboard(value == "true", false);
  } else {
    g_log.log_fmt_s("unknown ioctl %1%", name);
  }
  return std::string();
}

void view_runner::command(const std::string& name, const quorjson::element& argument) {
  const vexa::refc_obj<vskr::decoder> d = decoder();
  if (name == "stop") {
    if (d) d->stop();
  } else if (name == "request_control") {
    if (!control_allowed()) {
      g_view_log.log("control not allowed");
    } else {
      const std::string* kind = argument.c_string();
      send_peer_command(netbuf(), kind && *kind == "compatibility" ? "req_control_f12" : "req_control");
    }
  } else if (name == "quality") {
    set_quality(argument.to_stdstring());
  } else if (name == "refresh") {
    if (d) d->request_update(false);
  } else if (name == "monitor") {
    const long long* index = argument.c_number();
    netbuf packet;
    vexa_packet<int>::push(packet, index ? static_cast<int>(*index) : -1);
    send_peer_command(std::move(packet), "select_monitor");
  } else if (name == "desktop_driver") {
    const long long* kind = argument.c_number();
    if (session_->caps().can_desktop_driver && kind && *kind >= 0 && *kind <= 9) {
      netbuf packet;
      vexa_packet<long>::push(packet, static_cast<long>(*kind));
      send_peer_command(std::move(packet), "desktop_driver");
    }
  } else if (name == "focus") {
    if (argument.c_object() && d) {
      d->set_focus_rect({decimal_member(argument, "x"), decimal_member(argument, "y"), decimal_member(argument, "w"),
                         decimal_member(argument, "h")});
    }
  } else if (name == "unicode") {
    if (!argument.c_object() || !d) return;
    if (g_keyboard_mode_names.enabled()) {
      d->set_keyboard_mode(vskr::decoder::keyboard_mode_from_string(text_member(argument, "mode")));
    } else if (argument.c_get("enabled")) {
      d->set_keyboard_mode(text_member(argument, "enabled") == "true" ? vskr::decoder::keyboard_local
                                                                       : vskr::decoder::keyboard_remote);
    }
  } else if (name == "clipboard") {
    const std::string* wanted = argument.c_string();
    if (wanted) set_clipboard(*wanted == "true", true);
  } else if (name == "type_clipboard") {
    if (d) d->type_clipboard();
  }
}

}  // namespace

vexa::refc_obj<sink> create_view_runner(const vexa::refc_obj<socket_session>& session,
                                        const vexa::refc_obj<vskr::transport_rec_i>& transport) {
  const vexa::refc_obj<view_runner> runner(new view_runner(session, transport));
  runner->init();
  return vexa::refc_obj<sink>(runner.raw());
}

}  // namespace desktop
