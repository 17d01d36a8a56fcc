#include <unordered_map>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/text.h"
#include "flags/item.h"
#include "keys/translate.h"
#include "vskr/engine/debug_log.h"
#include "vskr/viewer/input_proxy_impl.h"
#include "vskr/viewer/input_proxy_qt_keys.h"

namespace vskr {
namespace {

// Declared for the product flag table; the viewer's input has no branch on
// them.
const flag::item g_korean_ime("2020-03-01 LIB-1084 disable ime for korean language", false);
const flag::item g_space_untranslated("2020-05-01 LIB-1102 win send space key without translate", false);
const flag::item g_decimal_direct("2020-05-28 LIB-1108 numeric separator decimal is direct key", false);
const flag::item g_host_key("2021-01-12 QUORLUMVAR-5663 viewer host key", false);

const flag::item g_dead_keys("2020-03-28 LIB-1099 reimplement dead keys handling on macos", false);
const flag::item g_current_keys("2020-05-27 LIB-1107 reimplement keys handling on macos", false);
const flag::item g_prefer_qt_key("2020-06-23 LIB-1117 prefer rfb_key to rfb_key_w", false);

const vexa::errlog g_log_qt("input_proxy_qt");
const vexa::errlog g_log_mouse("mouse_qt");
const vexa::errlog g_log_map("map");

std::string hex(uint32_t value) { return vexa::itoa(static_cast<int>(value), 16); }

bool trace_keys() { return debug_on(debug::decoder_in_kbd); }

bool is_control(uint32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }
bool is_printable_latin1(uint32_t c) { return (c >= 0x20 && c <= 0x7E) || c == 0x80 || (c >= 0xA0 && c <= 0xFF); }

// Qt's native values of an event that QML made: there is no native key to
// translate.
bool has_native(int32_t native_key, int32_t native_modifiers) { return native_key > 0 || native_modifiers > 0; }

uint32_t lower_unless_shift(uint32_t key, int32_t qt_modifiers) {
  if (key >= 0x41 && key <= 0x5A && (qt_modifiers & qt::ShiftModifier) == 0) key += 0x20;
  return key;
}

}  // namespace

uint32_t qt_key_to_keysym(int32_t qt_key) {
  static const std::unordered_map<int32_t, uint32_t> table = [] {
    // Qt on X11 names the Ctrl key Control and the Super key Meta (Qt on
    // the Mac swaps them), so Control is the remote Control_L and Meta the
    // remote Meta_L, the key of the Mac's Command.
    std::unordered_map<int32_t, uint32_t> t = {
        {qt::Key_Escape, 0xFF1B},   {qt::Key_Tab, 0xFF09},        {qt::Key_Backtab, 0xFE20},
        {qt::Key_Backspace, 0xFF08}, {qt::Key_Return, 0xFF0D},    {qt::Key_Enter, 0xFF8D},
        {qt::Key_Insert, 0xFF63},   {qt::Key_Delete, 0xFFFF},     {qt::Key_Pause, 0xFF13},
        {qt::Key_Print, 0xFF61},    {qt::Key_SysReq, 0x1007FF00}, {qt::Key_Clear, 0xFF9D},
        {qt::Key_Home, 0xFF50},     {qt::Key_End, 0xFF57},        {qt::Key_Left, 0xFF51},
        {qt::Key_Up, 0xFF52},       {qt::Key_Right, 0xFF53},      {qt::Key_Down, 0xFF54},
        {qt::Key_PageUp, 0xFF55},   {qt::Key_PageDown, 0xFF56},   {qt::Key_Shift, 0xFFE1},
        {qt::Key_Control, 0xFFE3},  {qt::Key_Meta, 0xFFE7},       {qt::Key_Alt, 0xFFE9},
        {qt::Key_CapsLock, 0xFFE5}, {qt::Key_NumLock, 0xFF7F},    {qt::Key_ScrollLock, 0xFF14},
        {qt::Key_Super_L, 0xFFEB},  {qt::Key_Super_R, 0xFFEC},    {qt::Key_Menu, 0xFF67},
        {qt::Key_Hyper_L, 0xFFED},  {qt::Key_Hyper_R, 0xFFEE},    {qt::Key_Help, 0xFF6A},
        {qt::Key_AltGr, 0xFFEA},    {qt::Key_Space, 0x20},        {qt::Key_Comma, 0x2C},
        {qt::Key_Period, 0x2E},     {qt::Key_Asterisk, 0xFFAA},   {qt::Key_Plus, 0xFFAB},
        {qt::Key_Minus, 0xFFAD},    {qt::Key_Slash, 0xFFAF},      {qt::Key_Equal, 0xFFBD},
    };
    for (int32_t f = 0; f < 12; ++f) t[qt::Key_F1 + f] = 0xFFBE + static_cast<uint32_t>(f);
    return t;
  }();
  const auto found = table.find(qt_key);
  return found == table.end() ? static_cast<uint32_t>(qt_key) : found->second;
}

uint32_t char_to_keysym(uint32_t character) {
  switch (character) {
    case 9: return 0xFF09;
    case 13: return 0xFF0D;
    case 32: return 0x20;
    case 8: return 0xFF08;
    case 127: return 0xFFFF;
    default:
      if (trace_keys()) {
        vexa::fmt line("wchar 0x%1% -> rfb 0x%2%");
        line.add(hex(character)).add("0");
        g_log_map.log(line.str());
      }
      return 0;
  }
}

uint32_t qt_modifier_bit(int32_t qt_key) {
  switch (qt_key) {
    case qt::Key_Shift: return qt::ShiftModifier;
    case qt::Key_Control: return qt::ControlModifier;
    case qt::Key_Meta: return qt::MetaModifier;
    case qt::Key_Alt: return qt::AltModifier;
    case qt::Key_AltGr: return qt::AltModifier | qt::ControlModifier;
    default: return 0;
  }
}

std::string qt_modifier_names(uint32_t modifiers) {
  static const std::pair<uint32_t, const char*> names[] = {
      {qt::ShiftModifier, "|Shift"}, {qt::ControlModifier, "|Ctrl"},     {qt::AltModifier, "|Alt"},
      {qt::MetaModifier, "|Meta"},   {qt::KeypadModifier, "|keypad"}, {qt::GroupSwitchModifier, "|X11 Mode_switch"},
  };
  std::string text;
  for (const auto& [bit, name] : names) {
    if (modifiers & bit) text += name;
  }
  return text.empty() ? "No modifier" : text;
}

input_proxy_qt::input_proxy_qt(const vexa::refc_obj<input_proxy>& sink, const std::string& direct_keys,
                               std::function<bool()> right_alt_held)
    : input_proxy_impl(sink, direct_keys), right_alt_held_(std::move(right_alt_held)) {}

void input_proxy_qt::pointer(uint32_t mask) {
  const vexa_abi::Point at = last_;
  pointer_event(&at, static_cast<int32_t>(mask));
}

void input_proxy_qt::qt_mouse_event(int32_t type, const vexa_abi::Point* position, int32_t buttons) {
  const auto qt_buttons = static_cast<uint32_t>(buttons);
  const uint32_t before = buttons_;
  const auto rfb_bits = [qt_buttons] {
    uint32_t bits = 0;
    if (qt_buttons & qt::LeftButton) bits |= 1;
    if (qt_buttons & qt::MiddleButton) bits |= 2;
    if (qt_buttons & qt::RightButton) bits |= 4;
    return bits;
  };
  switch (type) {
    case 1200: held_buttons_mode_ = true; return;
    case 1201: extra_ = 0; return;
    case 1202: extra_ = 0x20; return;
    case 1204: extra_ = 0xA0; return;
    case 1203: pointer(buttons_ | 0x40); return;
    case qt::MouseButtonPress:
    case qt::MouseButtonDblClick:
      buttons_ |= rfb_bits();
      break;
    case qt::MouseButtonRelease:
      if (!held_buttons_mode_) {
        buttons_ &= ~rfb_bits();
      } else if ((qt_buttons & 7) != 7) {
        buttons_ &= rfb_bits();
      }
      break;
    case qt::MouseMove:
      break;
    case qt::Wheel: {
      const int64_t delta = buttons;
      const int64_t magnitude = delta < 0 ? -delta : delta;
      const int64_t notches = ((magnitude + 7) / 8 + 14) / 15;
      const auto mask = static_cast<uint32_t>(buttons_ | extra_);
      for (int64_t i = 0; i < notches; ++i) {
        pointer(mask | (delta > 0 ? 8u : 16u));
        pointer(mask);
      }
      return;
    }
    default:
      g_log_mouse.log_fmt_i("unknown type %1%", type);
      last_ = *position;
      return;
  }
  last_ = *position;
  if (buttons_ != before && debug_on(debug::decoder_in_mouse)) g_log_mouse.log_fmt_i("mask %1%", static_cast<int>(buttons_));
  pointer(static_cast<uint32_t>(buttons_ | extra_));
}

void input_proxy_qt::qt_key_event(int32_t type, int32_t qt_key, int32_t qt_modifiers, uint32_t character,
                                  int32_t native_key, int32_t native_modifiers) {
  if (type >= 1300 && type <= 1302) {
    key_command(type);
    return;
  }
  if (type != qt::KeyPress && type != qt::KeyRelease) {
    g_log_qt.log_fmt_i("unknown type %1%", type);
    return;
  }
  const bool down = type == qt::KeyPress;
  if (g_current_keys.enabled()) {
    key_current(down, qt_key, qt_modifiers, character, native_key, native_modifiers);
  } else {
    key_older(down, qt_key, qt_modifiers, character, native_key, native_modifiers);
  }
}

void input_proxy_qt::key_current(bool down, int32_t qt_key, int32_t qt_modifiers, uint32_t character,
                                 int32_t native_key, int32_t native_modifiers) {
  const uint32_t keysym_q = qt_key_to_keysym(qt_key);
  if (trace_keys()) {
    vexa::fmt line("push down=%1% key=0x%2% modifiers=%3% wchar=0x%4% native=0x%5%(0x%6%) qt_mod=0x%7%");
    vexa::fmt_add_bool(line, down);
    line.add(hex(keysym_q)).add(qt_modifier_names(static_cast<uint32_t>(qt_modifiers))).add(hex(character));
    line.add(hex(static_cast<uint32_t>(native_key))).add(hex(static_cast<uint32_t>(native_modifiers)));
    line.add(hex(static_cast<uint32_t>(qt_modifiers)));
    g_log_qt.log(line.str());
  }
  if (qt_key == qt::Key_CapsLock) {
    g_log_qt.log_fmt("ignore caps");
    return;
  }
  if (qt_modifier_bit(qt_key) != 0) {
    modifier_key(qt_key, down);
    return;
  }
  const bool direct = is_direct(keysym_q);
  if (native_key == 0 && native_modifiers == 0) {
    character = 0;
  } else if (has_native(native_key, native_modifiers)) {
    uint32_t typed = 0;
    const bool consumed = keys::translate_key(dead_state_, down, static_cast<uint32_t>(native_modifiers),
                                              static_cast<uint32_t>(native_key), typed);
    // A release of a key we pressed on the peer always goes out, also
    // while a dead key waits: dropping it would leave the key held there.
    if (consumed && !direct && (down || !pressed_.count(qt_key))) return;
    if (typed != 0) character = typed;
  }
  if (!down) {
    const auto found = pressed_.find(qt_key);
    if (found == pressed_.end()) return;
    const uint32_t keysym = found->second;
    pressed_.erase(found);
    raw_key(0, false, keysym);
    return;
  }
  if (direct) {
    g_log_qt.log_fmt_s("direct key overrides wchar=0x%1%", hex(character));
    character = 0;
  }
  uint32_t keysym_c = char_to_keysym(character);
  if (trace_keys()) {
    vexa::fmt line("rfb_key=0x%1% rfb_key_w=0x%2% wchar=0x%3% is_direct=%4%");
    line.add(hex(keysym_q)).add(hex(keysym_c)).add(hex(character));
    vexa::fmt_add_bool(line, direct);
    g_log_qt.log(line.str());
  }
  if (g_prefer_qt_key.enabled() && keysym_c != 0 && keysym_q != 0 && keysym_c != keysym_q) {
    g_log_qt.log("overriding rfb_key_w 0x" + hex(keysym_c) + " with rfb_key 0x" + hex(keysym_q));
    keysym_c = keysym_q;
  }
  if (keysym_c != 0) {
    raw_key(0, true, keysym_c);
    pressed_[qt_key] = keysym_c;
    return;
  }
  uint32_t kept = 0;
  if (character != 0 && unicode_enabled()) {
    if (is_control(character)) character = 0;
    if ((modifier_held(0xFFE3) || modifier_held(0xFFE4)) && is_printable_latin1(character)) {
      kept = character;
      character = 0;
    } else if (character != 0) {
      raw_key(1, true, character);
      return;
    }
  }
  uint32_t key = 0;
  if (is_printable_latin1(character)) {
    key = character;
  } else {
    key = lower_unless_shift(kept != 0 ? kept : keysym_q, qt_modifiers);
    if (key == 0) return;
  }
  raw_key(0, true, key);
  pressed_[qt_key] = key;
}

void input_proxy_qt::key_older(bool down, int32_t qt_key, int32_t qt_modifiers, uint32_t character,
                               int32_t native_key, int32_t native_modifiers) {
  if (trace_keys()) {
    vexa::fmt line("push down=%1% key=0x%2% modifiers=%3% wchar=0x%4%");
    vexa::fmt_add_bool(line, down);
    line.add(hex(qt_key_to_keysym(qt_key))).add(qt_modifier_names(static_cast<uint32_t>(qt_modifiers)));
    line.add(hex(character));
    g_log_qt.log(line.str());
  }
  const bool unicode = unicode_enabled();
  const bool is_modifier = qt_modifier_bit(qt_key) != 0;
  const bool native = has_native(native_key, native_modifiers);
  const auto code = static_cast<uint32_t>(native_key);
  const auto state = static_cast<uint32_t>(native_modifiers);
  if (!g_dead_keys.enabled()) {
    // The Ctrl key, which Qt calls Meta on the Mac.
    const bool passes_modifier = qt_key == qt::Key_Shift || qt_key == qt::Key_Control || qt_key == qt::Key_Alt;
    if (native && (qt_key == qt::Key_unknown || (dead_pending_ && !passes_modifier))) {
      uint32_t typed = 0;
      const bool produced = keys::translate(down, state, code, typed);
      if (down && !produced) {
        g_log_qt.log_fmt("eated dead key");
        dead_pending_ = true;
        return;
      }
      if (down) {
        dead_pending_ = false;
        character = typed;
      }
    }
  } else if (!is_modifier && unicode && native && !alt_gr_) {
    bool held = false;
    for (const uint32_t keysym : {0xFFE7u, 0xFFE8u, 0xFFE3u, 0xFFE4u, 0xFFE9u, 0xFFEAu, 0xFFEBu, 0xFFECu}) {
      held = held || modifier_held(keysym);
    }
    if (!held) {
      uint32_t typed = 0;
      if (keys::translate_dead_key(dead_state_, down, state, code, typed) && (down || !pressed_.count(qt_key))) return;
      if (typed != 0) character = typed;
    }
  }
  uint32_t keysym_q = qt_key_to_keysym(qt_key);
  uint32_t keysym_c = char_to_keysym(character);
  if (trace_keys()) {
    vexa::fmt line("rfb_key=0x%1% rfb_key_w=0x%2%");
    line.add(hex(keysym_q)).add(hex(keysym_c));
    g_log_qt.log(line.str());
  }
  if (is_modifier) {
    modifier_key(qt_key, down);
    return;
  }
  if (down && keysym_c == 0xFF09 && qt_key == 0) {
    g_log_qt.log_fmt("ignore");
    return;
  }
  if (is_control(character)) {
    if (trace_keys()) g_log_qt.log_fmt("control");
    character = 0;
  } else if (!unicode) {
    if (trace_keys()) g_log_qt.log_fmt("remote key");
    keysym_c = keysym_q;
  }
  if (keysym_c != 0 && qt_key == 0) {
    if (trace_keys()) g_log_qt.log_fmt("injected key");
    keysym_q = keysym_c;
  }
  if (down) sync_all_modifiers(static_cast<uint32_t>(qt_modifiers));
  if (keysym_q != 0) {
    if (!down) {
      if (unicode_sent_.erase(qt_key) != 0) {
        if (trace_keys()) g_log_qt.log_fmt("ignored");
      } else if (const auto found = pressed_.find(qt_key); found != pressed_.end()) {
        const uint32_t keysym = found->second;
        pressed_.erase(found);
        raw_key(0, false, keysym);
      }
    } else {
      if (keysym_c == keysym_q) {
        if (trace_keys()) g_log_qt.log_fmt("not sending unicode");
        character = 0;
      }
      if (character != 0) {
        raw_key(1, true, character);
        unicode_sent_.insert(qt_key);
      } else {
        const uint32_t key = lower_unless_shift(keysym_q, qt_modifiers);
        raw_key(0, true, key);
        pressed_[qt_key] = key;
      }
    }
  }
  if (!down) sync_all_modifiers(static_cast<uint32_t>(qt_modifiers));
}

}  // namespace vskr
