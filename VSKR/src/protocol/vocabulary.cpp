#include "vskr/protocol/vocabulary.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/net-buffers/packet.h"
#include "flags/item.h"
#include "vskr/frames/region.h"

namespace vskr {

namespace {

flag::item flag_2019_01_21_LIB_980_disable_local_input_when_black_screen_is_enabled(
    "2019-01-21 LIB-980 disable local input when black screen is enabled", false);
flag::item flag_2021_11_08_LIB_1215_fix_strip_non_latin1_depr("2021-11-08 LIB-1215 fix strip non latin1 depr", false);

const std::array<const char*, 9> k_driver_names = {"auto",        "poll",   "hook",     "driver",       "injection",
                                                   "duplication", "stream", "snapshot", "magnification"};
const std::array<const char*, 7> k_field_names = {"invalid", "desktop", "path",    "class",
                                                  "title",   "style",   "ex_style"};

// The settings' bools under their keys in the packet's flag map, in
// ascending key order.
struct flag_key {
  int64_t key;
  bool encoder_settings::*field;
  bool negated;
};
const std::array<flag_key, 18> k_flag_keys = {{
    {0, &encoder_settings::control_keyboard, false},
    {1, &encoder_settings::control_mouse, false},
    {2, &encoder_settings::control_clipboard, false},
    {3, &encoder_settings::accept_whiteboard, false},
    {5, &encoder_settings::clipboard_notify, false},
    {6, &encoder_settings::clipboard_accept, false},
    {10, &encoder_settings::disable_background, false},
    {11, &encoder_settings::disable_effects, false},
    {12, &encoder_settings::disable_aero, false},
    {13, &encoder_settings::disable_font_smoothing, false},
    {20, &encoder_settings::disable_win8, false},
    {21, &encoder_settings::disable_hwacc, false},
    {22, &encoder_settings::disable_alpha, false},
    {23, &encoder_settings::disable_mag, false},
    {24, &encoder_settings::use_win95power, true},
    {30, &encoder_settings::disable_local, false},
    {31, &encoder_settings::local_block_allowed, false},
    {40, &encoder_settings::swap_mouse23_buttons, false},
}};

template <class T>
T pop_value(netbuf& packet) {
  T value{};
  vexa_packet<T>::pop(packet, value);
  return value;
}

void push_rule(netbuf& packet, const app_filter_rule& rule) {
  for (auto child = rule.children.rbegin(); child != rule.children.rend(); ++child) push_rule(packet, *child);
  vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(rule.children.size()));
  vexa_packet<std::string>::push(packet, rule.value);
  vexa_packet<int>::push(packet, static_cast<int>(rule.field));
  vexa_packet<int>::push(packet, static_cast<int>(rule.kind));
}

void pop_rule(netbuf& packet, app_filter_rule& rule) {
  rule.kind = static_cast<uint32_t>(pop_value<int>(packet));
  rule.field = static_cast<uint32_t>(pop_value<int>(packet));
  rule.value = pop_value<std::string>(packet);
  const unsigned int count = pop_value<unsigned int>(packet);
  rule.children.clear();
  // No reservation by the count: each child must be there to be added.
  for (unsigned int i = 0; i < count; ++i) pop_rule(packet, rule.children.emplace_back());
}

vexa_abi::Rect bounds_of(const std::vector<monitor_entry>& monitors, bool selected_only) {
  Region region;
  for (const monitor_entry& monitor : monitors)
    if (!selected_only || monitor.selected) region.add_rect(monitor.rect);
  return region.extents();
}

hook_function g_hook = nullptr;

}  // namespace

std::string encoding_to_string(int32_t number) {
  switch (number) {
    case encoding::raw: return "Raw";
    case encoding::copy_rect: return "CopyRect";
    case encoding::hextile: return "Hextile";
    case encoding::zrle: return "ZRLE";
    case encoding::jpg: return "JPG";
    case encoding::back_buffer: return "BackBuffer";
    case encoding::x_cursor: return "XCursor";
    case encoding::cursor: return "Cursor";
    case encoding::cursor_pos: return "CursorPos";
    case encoding::desktop_size: return "DesktopSize";
    case encoding::focus_rect: return "FocusRect";
    case encoding::pixel_format: return "PixelFormat";
    case encoding::unicode_keys: return "UnicodeKeys";
    case encoding::update_options: return "UpdateOptions";
    case encoding::unicode_clipboard: return "UnicodeClipboard";
    case encoding::accept_encodings: return "AcceptEncodings";
    case encoding::zip_clipboard: return "ZipClipboard";
    default: break;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(number));
  return text;
}

std::string desktop_driver_kind_to_string(uint32_t kind) {
  return kind < k_driver_names.size() ? k_driver_names[kind] : "";
}

uint32_t desktop_driver_kind_from_string(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value != 0 || text == "0") return value >= 0 && value <= 8 ? static_cast<uint32_t>(value) : 0;
  for (uint32_t i = 0; i < k_driver_names.size(); ++i)
    if (text == k_driver_names[i]) return i;
  return 0;
}

uint32_t filter_field_from_string(const std::string& text) {
  for (uint32_t i = 0; i < k_field_names.size(); ++i)
    if (text == k_field_names[i]) return i;
  return 0;
}

uint64_t select_region_t::packed() const {
  return uint64_t{static_cast<uint16_t>(x)} | uint64_t{static_cast<uint16_t>(y)} << 16 | uint64_t{w} << 32 |
         uint64_t{h} << 48;
}

select_region_t select_region_t::unpack(uint64_t value) {
  return {static_cast<int16_t>(value & 0xFFFF), static_cast<int16_t>(value >> 16 & 0xFFFF),
          static_cast<uint16_t>(value >> 32), static_cast<uint16_t>(value >> 48)};
}

void encoder_settings::mark_obsolete() {
  for (const flag_key& entry : k_flag_keys)
    if (entry.field != &encoder_settings::local_block_allowed) this->*entry.field = !(this->*entry.field);
  --select_monitor;
  --select_window;
  select_region = select_region_t::unpack(select_region.packed() - 1);
  --aux_value;
  --whiteboard_timeout;
  --black_timeout;
  whiteboard_file += ".obsolete";
}

void encoder_settings_push(netbuf& packet, const encoder_settings& settings) {
  vexa_packet<int>::push(packet, settings.black_timeout);
  for (auto filter = settings.key_filters.rbegin(); filter != settings.key_filters.rend(); ++filter) {
    vexa_packet<bool>::push(packet, filter->switch_);
    for (auto key = filter->down.rbegin(); key != filter->down.rend(); ++key)
      vexa_packet<unsigned int>::push(packet, *key);
    vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(filter->down.size()));
    vexa_packet<unsigned int>::push(packet, filter->key);
  }
  vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(settings.key_filters.size()));
  push_rule(packet, settings.app_filter);
  vexa_packet<long long>::push(packet, static_cast<long long>(settings.desktop_driver));
  vexa_packet<int>::push(packet, settings.whiteboard_timeout);
  vexa_packet<int>::push(packet, settings.aux_value);
  vexa_packet<std::string>::push(packet, settings.whiteboard_file);
  vexa_packet<std::string>::push(packet, settings.black_screen_text);
  vexa_packet<int>::push(packet, settings.select_monitor);
  vexa_packet<unsigned long long>::push(packet, settings.select_window);
  vexa_packet<unsigned long long>::push(packet, settings.select_region.packed());
  for (const flag_key& entry : k_flag_keys) {
    vexa_packet<long long>::push(packet, entry.key);
    vexa_packet<bool>::push(packet, settings.*entry.field != entry.negated);
  }
  vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(k_flag_keys.size()));
}

void encoder_settings_pop(netbuf& packet, encoder_settings& settings) {
  std::map<int64_t, bool> flags;
  const unsigned int count = pop_value<unsigned int>(packet);
  for (unsigned int i = 0; i < count; ++i) {
    const bool value = pop_value<bool>(packet);
    const int64_t key = pop_value<long long>(packet);
    flags.emplace(key, value);  // the first value read stays
  }
  settings.select_region = select_region_t::unpack(pop_value<unsigned long long>(packet));
  settings.select_window = pop_value<unsigned long long>(packet);
  settings.select_monitor = pop_value<int>(packet);
  settings.black_screen_text = pop_value<std::string>(packet);
  settings.whiteboard_file = pop_value<std::string>(packet);
  settings.aux_value = pop_value<int>(packet);
  settings.whiteboard_timeout = pop_value<int>(packet);
  settings.desktop_driver = static_cast<uint32_t>(pop_value<long long>(packet));
  if (!packet.empty()) {
    pop_rule(packet, settings.app_filter);
    const unsigned int filters = pop_value<unsigned int>(packet);
    settings.key_filters.clear();
    for (unsigned int i = 0; i < filters; ++i) {
      key_filter& filter = settings.key_filters.emplace_back();
      filter.key = pop_value<unsigned int>(packet);
      const unsigned int down = pop_value<unsigned int>(packet);
      for (unsigned int k = 0; k < down; ++k) filter.down.insert(pop_value<unsigned int>(packet));
      filter.switch_ = pop_value<bool>(packet);
    }
    if (!packet.empty()) settings.black_timeout = pop_value<int>(packet);
  }
  for (const flag_key& entry : k_flag_keys) {
    const auto found = flags.find(entry.key);
    const bool value = found != flags.end() && found->second;
    settings.*entry.field = value != entry.negated;
  }
}

void monitor_entry_push(netbuf& packet, const monitor_entry& entry) {
  vexa_packet<bool>::push(packet, entry.selected);
  vexa_packet<int>::push(packet, entry.rect.height);
  vexa_packet<int>::push(packet, entry.rect.width);
  vexa_packet<int>::push(packet, entry.rect.y);
  vexa_packet<int>::push(packet, entry.rect.x);
}

void monitor_entry_pop(netbuf& packet, monitor_entry& entry) {
  entry.rect.x = pop_value<int>(packet);
  entry.rect.y = pop_value<int>(packet);
  entry.rect.width = pop_value<int>(packet);
  entry.rect.height = pop_value<int>(packet);
  entry.selected = pop_value<bool>(packet);
}

vexa_abi::Rect monitors_bounds(const std::vector<monitor_entry>& monitors) { return bounds_of(monitors, false); }

vexa_abi::Rect selected_monitors_bounds(const std::vector<monitor_entry>& monitors) {
  return bounds_of(monitors, true);
}

bool local_input_blocked(const encoder_settings& settings) {
  if (!settings.local_block_allowed) return false;
  if (settings.disable_local) return true;
  return flag_2019_01_21_LIB_980_disable_local_input_when_black_screen_is_enabled.enabled() &&
         !settings.black_screen_text.empty();
}

std::string strip_non_latin1(const std::u32string& text) {
  const bool strip = flag_2021_11_08_LIB_1215_fix_strip_non_latin1_depr.enabled();
  std::string narrow;
  for (char32_t point : text) {
    const bool kept =
        !strip || (point >= 1 && point <= 127) || (point >= 160 && point <= 255) || point == 133 || point == 154;
    if (kept) narrow.push_back(static_cast<char>(point & 0xFF));
  }
  return narrow;
}

namespace resolution {

namespace {

// An integer member that fits 32 bits.
bool int_member(const quorjson::element& object, const char* name, int64_t& out) {
  const quorjson::element::object_type* members = object.c_object();
  if (!members) return false;
  const auto found = members->find(name);
  if (found == members->end()) return false;
  const long long* number = found->second.c_number();
  if (!number || *number < INT32_MIN || *number > INT32_MAX) return false;
  out = *number;
  return true;
}

int64_t scale_of(const quorjson::element& object) {
  int64_t scale = 100;
  int_member(object, "scale", scale);
  return scale;
}

// The size at 100 %: multiplied by the square root of 100 / scale.
void to_unscaled(int64_t scale, int64_t& w, int64_t& h) {
  if (scale == 100 || scale <= 0) return;
  const double factor = std::sqrt(100.0 / static_cast<double>(scale));
  w = static_cast<int64_t>(static_cast<double>(w) * factor);
  h = static_cast<int64_t>(static_cast<double>(h) * factor);
}

}  // namespace

// The remote's "values" are taken last first; the last one is the first
// choice, and every later-taken entry that fits the wanted size replaces
// it, so the result is the list's first fitting entry, or its last when
// none fits. With scale awareness and different scales both sides are
// compared at 100 %, and the entry's own size is returned.
bool calculate_optimal(const quorjson::element& local, const quorjson::element& remote, bool scale_aware,
                       quorjson::element& out) {
  const quorjson::element::object_type* remote_members = remote.c_object();
  if (!remote_members) return false;
  const auto values_found = remote_members->find("values");
  if (values_found == remote_members->end()) return false;
  const quorjson::element::array_type* values = values_found->second.c_array();
  int64_t want_w = 0;
  int64_t want_h = 0;
  if (!values || !int_member(local, "w", want_w) || !int_member(local, "h", want_h)) return false;
  const int64_t local_scale = scale_of(local);
  const int64_t remote_scale = scale_of(remote);
  const bool convert = scale_aware && local_scale != remote_scale;
  if (convert) to_unscaled(local_scale, want_w, want_h);

  const quorjson::element* chosen = nullptr;
  for (auto entry = values->rbegin(); entry != values->rend(); ++entry) {
    int64_t w = 0;
    int64_t h = 0;
    if (!int_member(*entry, "w", w) || !int_member(*entry, "h", h)) return false;
    if (convert) to_unscaled(remote_scale, w, h);
    if (!chosen || (w <= want_w && h <= want_h)) chosen = &*entry;
  }
  if (!chosen) return false;
  int64_t w = 0;
  int64_t h = 0;
  int_member(*chosen, "w", w);
  int_member(*chosen, "h", h);
  out.make_object();
  out["w"].make_number() = w;
  out["h"].make_number() = h;
  return true;
}

}  // namespace resolution

void set_hook(hook_function function) { g_hook = function; }

hook_function get_hook() { return g_hook; }

}  // namespace vskr
