#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"

// What the encoder, the decoder, the stream proxy and the desktop plug-in
// all speak of: encoding numbers, the encoder's settings record and its
// packet form, monitors, and a few pure rules over them.

namespace vskr {

// Rectangle encodings and pseudo-encodings, as sent.
namespace encoding {
inline constexpr int32_t raw = 0;
inline constexpr int32_t copy_rect = 1;
inline constexpr int32_t hextile = 5;
inline constexpr int32_t zrle = 16;
inline constexpr int32_t jpg = 19;
inline constexpr int32_t back_buffer = 123;
inline constexpr int32_t x_cursor = -240;
inline constexpr int32_t cursor = -239;
inline constexpr int32_t cursor_pos = -238;
inline constexpr int32_t desktop_size = -223;
inline constexpr int32_t focus_rect = -207;
inline constexpr int32_t pixel_format = -175;
inline constexpr int32_t unicode_keys = -159;
inline constexpr int32_t update_options = -143;
inline constexpr int32_t unicode_clipboard = -142;
inline constexpr int32_t accept_encodings = -140;
inline constexpr int32_t zip_clipboard = -139;
inline constexpr int32_t monitor_streams = -138;
}  // namespace encoding

// The encoding's name; any other number as its 32-bit two's complement in
// lower-case hex ("ffffff76" for -138).
std::string encoding_to_string(int32_t number);

enum class desktop_driver_kind : uint32_t {
  auto_ = 0,
  poll = 1,
  hook = 2,
  driver = 3,
  injection = 4,
  duplication = 5,
  stream = 6,
  snapshot = 7,
  magnification = 8
};
// The name for 0-8, else empty.
std::string desktop_driver_kind_to_string(uint32_t kind);
// A decimal number (0-8, else 0) or one of the names exactly; else 0.
uint32_t desktop_driver_kind_from_string(const std::string& text);

enum class filter_field : uint32_t { invalid = 0, desktop, path, class_, title, style, ex_style };
// One of the seven names, else invalid.
uint32_t filter_field_from_string(const std::string& text);

struct app_filter_rule {
  enum kind_t : uint32_t { allow = 0, deny = 1, and_ = 2, or_ = 3, check = 4 };
  uint32_t kind = allow;
  uint32_t field = 0;
  std::string value;
  std::vector<app_filter_rule> children;

  friend bool operator==(const app_filter_rule&, const app_filter_rule&) = default;
};

struct key_filter {
  uint32_t key = 0;
  std::set<uint32_t> down;
  bool switch_ = false;

  friend bool operator==(const key_filter&, const key_filter&) = default;
};

struct select_region_t {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t w = 0;
  uint16_t h = 0;

  // x in the low 16 bits, then y, w and h.
  uint64_t packed() const;
  static select_region_t unpack(uint64_t value);
  friend bool operator==(const select_region_t&, const select_region_t&) = default;
};

struct encoder_settings {
  bool control_keyboard = false;
  bool control_mouse = false;
  bool control_clipboard = false;
  bool accept_whiteboard = false;
  bool clipboard_notify = false;
  bool clipboard_accept = false;
  bool disable_background = true;
  bool disable_effects = true;
  bool disable_font_smoothing = false;
  bool disable_aero = true;
  bool disable_hwacc = false;
  bool disable_win8 = false;
  bool disable_alpha = false;
  bool disable_mag = false;
  bool use_win95power = true;
  bool disable_local = false;
  // Whether the session's link is up; the record's own, not in its packet
  // form.
  bool have_connection = true;
  bool local_block_allowed = true;
  bool swap_mouse23_buttons = false;
  int32_t select_monitor = -1;
  uint64_t select_window = 0;
  select_region_t select_region;
  // Carried and passed on; nothing in the engine reads it.
  int32_t aux_value = 2;
  int32_t whiteboard_timeout = 10;
  std::string whiteboard_file;
  // Copied with the record, never sent.
  uint64_t reserved = 0;
  std::string black_screen_text;
  int32_t black_timeout = 10;
  uint32_t desktop_driver = 0;
  app_filter_rule app_filter;
  std::vector<key_filter> key_filters;

  // Makes this copy differ from any real settings in nearly every compared
  // field, so that the next update counts as a change of everything.
  void mark_obsolete();

  friend bool operator==(const encoder_settings&, const encoder_settings&) = default;
};

// The settings' packet form (fields taken off the end in the reverse order
// of writing). The reader keeps the fields it finds no data for.
void encoder_settings_push(netbuf& packet, const encoder_settings& settings);
void encoder_settings_pop(netbuf& packet, encoder_settings& settings);

struct monitor_entry {
  vexa_abi::Rect rect;
  bool selected = false;

  friend bool operator==(const monitor_entry&, const monitor_entry&) = default;
};
void monitor_entry_push(netbuf& packet, const monitor_entry& entry);
void monitor_entry_pop(netbuf& packet, monitor_entry& entry);

// The bounding box of all monitors, or of the selected ones; (0, 0, 0, 0)
// for none. Rectangles with a negative size do not count.
vexa_abi::Rect monitors_bounds(const std::vector<monitor_entry>& monitors);
vexa_abi::Rect selected_monitors_bounds(const std::vector<monitor_entry>& monitors);

// Whether the sharing side blocks local keyboard and mouse input.
bool local_input_blocked(const encoder_settings& settings);

// Narrow clipboard text: each kept code point as its low byte.
std::string strip_non_latin1(const std::u32string& text);

namespace resolution {
// Picks the remote resolution for the wanted local size (see the
// algorithm in vocabulary.cpp); false when nothing could be chosen.
bool calculate_optimal(const quorjson::element& local, const quorjson::element& remote, bool scale_aware,
                       quorjson::element& out);
}  // namespace resolution

// A module-wide slot for one function, set by the desktop plug-in.
using hook_function = void (*)();
void set_hook(hook_function function);
hook_function get_hook();

}  // namespace vskr
