#include "vskr_x11/keyboard_input.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <set>
#include <string>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "flags/item.h"
#include "keyboard_text.h"
#include "platform_x11/keyboard_server.h"
#include "platform_x11/main_loop.h"
#include "vskr/engine/debug_log.h"
#include "vskr_x11/keyboard_layout.h"

namespace vskr::x11 {
namespace {

const flag::item g_dead_keys("2020-03-28 LIB-1101 implement dead keys handling on macos", true);

const vexa::errlog g_log("mac_input");
const vexa::errlog g_log_modifiers("send_key_modifiers");
const vexa::errlog g_log_inject("inject");

bool detail() { return debug_on(debug::encoder_out_kbd); }

template <size_t N>
std::string names_of(uint64_t value, const std::pair<uint64_t, const char*> (&names)[N], uint64_t& rest) {
  std::string text;
  rest = value;
  for (const auto& [bit, name] : names) {
    if (!(value & bit)) continue;
    text += ' ';
    text += name;
    rest &= ~bit;
  }
  return text;
}

// The server's core modifier state, as "flags: <names> rest: <other bits>".
std::string describe_server_state(uint32_t state) {
  static const std::pair<uint64_t, const char*> names[] = {
      {ShiftMask, "ShiftMask"}, {LockMask, "LockMask"}, {ControlMask, "ControlMask"}, {Mod1Mask, "Mod1Mask"},
      {Mod2Mask, "Mod2Mask"},   {Mod3Mask, "Mod3Mask"}, {Mod4Mask, "Mod4Mask"},       {Mod5Mask, "Mod5Mask"},
  };
  uint64_t rest = 0;
  const std::string set = names_of(state, names, rest);
  vexa::fmt line("flags: %2% rest: %1%");
  line.add(hex(rest)).add(set);
  return line.str();
}

std::string modifier_names(uint64_t modifiers) {
  static const std::pair<uint64_t, const char*> names[] = {
      {modifier::caps_lock, "caps_lock"}, {modifier::shift, "shift"}, {modifier::control, "control"},
      {modifier::option, "option"},       {modifier::command, "command"}, {modifier::fn, "fn"},
      {modifier::alt, "alt"},
  };
  uint64_t rest = 0;
  return names_of(modifiers, names, rest);
}

// The flag a modifier key symbol stands for; 0 for Caps_Lock and
// Shift_Lock, which follow the server's lock instead.
uint64_t modifier_of(uint32_t keysym) {
  switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
      return modifier::shift;
    case XK_Control_L:
    case XK_Control_R:
      return modifier::control;
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Super_L:
    case XK_Super_R:
      return modifier::command;
    case XK_Alt_L:
    case XK_Alt_R:
      return modifier::alt;
    case XK_Hyper_L:
    case XK_Hyper_R:
      return modifier::fn;
    default:
      return 0;
  }
}

}  // namespace

class x11_input::state {
public:
  void handle(bool pressed, uint32_t type, uint32_t key);
  void release_all();

private:
  // Whether keys can be posted now; finds the current layout.
  bool ready();
  void type_character(uint32_t character);
  void type_character_without_dead_keys(uint32_t character);
  void send_key_modifiers(uint64_t target);
  void inject(uint16_t key_code, bool down, uint64_t flags);

  Display* display_ = nullptr;
  const layout_key_map* layout_ = nullptr;
  bool can_post_ = false;
  // What this object believes is held down on the server: the modifier
  // flags, and the keys the viewer's key symbols pressed.
  uint64_t modifiers_ = 0;
  std::set<uint16_t> held_keys_;
};

bool x11_input::state::ready() {
  Display* display = platform_x11::main_loop::get().display();
  if (!display) return false;
  if (display != display_) {
    display_ = display;
    can_post_ = platform_x11::can_fake_keys(display_);
    if (!can_post_) g_log.log("the display takes no synthetic key events (XTest)");
  }
  if (!can_post_) return false;
  layout_ = current_layout_map();
  return layout_ != nullptr;
}

void x11_input::state::handle(bool pressed, uint32_t type, uint32_t key) {
  if (detail()) {
    vexa::fmt line("received keyboard event key:%3% type:%1% pressed:%2%");
    line.add(std::to_string(type)).add(pressed ? "down" : "up").add(std::to_string(key));
    g_log.log(line.str());
  }
  if (type > 1 || !ready()) return;
  const uint32_t server_state = platform_x11::keyboard_modifier_state(display_);
  g_log.log(describe_server_state(server_state));
  modifiers_ = (modifiers_ & ~modifier::caps_lock) | ((server_state & LockMask) ? modifier::caps_lock : 0);
  if (type == 1) {
    if (g_dead_keys.enabled()) {
      type_character(key);
    } else {
      type_character_without_dead_keys(key);
    }
    return;
  }
  if (key >= XK_Shift_L && key <= XK_Hyper_R) {
    if (key == XK_Caps_Lock || key == XK_Shift_Lock) {
      g_log.log("skipping caps lock");
      return;
    }
    const uint64_t flag = modifier_of(key);
    send_key_modifiers(pressed ? modifiers_ | flag : modifiers_ & ~flag);
    return;
  }
  // The old control code for Tab stands for Tab.
  const uint32_t keysym = (key & 0xFFFF) == 0x19 ? XK_Tab : key & 0xFFFF;
  const auto found = layout_->keysym_keys.find(keysym);
  if (found == layout_->keysym_keys.end()) {
    g_log.log_fmt_i("no mapping for key: %1%", static_cast<int>(key));
    return;
  }
  inject(found->second, pressed, modifiers_);
  if (pressed) {
    held_keys_.insert(found->second);
  } else {
    held_keys_.erase(found->second);
  }
}

void x11_input::state::type_character(uint32_t character) {
  const key_sequence strokes = find_sequence(*layout_, character, modifiers_);
  if (strokes.empty()) {
    g_log.log_fmt_i("no mapping for key: %1%", static_cast<int>(character));
    return;
  }
  const uint64_t before = modifiers_;
  for (const key_stroke& stroke : strokes) {
    if (modifiers_ != stroke.modifiers) send_key_modifiers(stroke.modifiers);
    inject(stroke.key_code, true, modifiers_);
    inject(stroke.key_code, false, modifiers_);
  }
  if (modifiers_ != before) send_key_modifiers(before);
}

void x11_input::state::type_character_without_dead_keys(uint32_t character) {
  const std::u16string units = utf16_of(character);
  if (units.empty()) {
    g_log.log("utf16 not found");
    return;
  }
  if (detail()) g_log.log_fmt_s("key => utf16: %1%", hex(units[0]));
  const uint64_t before = modifiers_;
  uint64_t needed = modifiers_;
  const uint16_t key_code = key_code_for(units[0], needed);
  if (detail()) {
    vexa::fmt line("uni kc:%1% mods:%2%");
    line.add(hex(key_code)).add(hex(needed));
    g_log.log(line.str());
  }
  if (key_code == 0xFFFF) {
    g_log.log("unicode not found");
    return;
  }
  const bool change = needed != before;
  if (change) {
    if (detail()) {
      vexa::fmt line("modifiers cur:%1% new %2%");
      line.add(hex(before)).add(hex(needed));
      g_log.log(line.str());
    }
    send_key_modifiers(needed);
  }
  inject(key_code, true, modifiers_);
  inject(key_code, false, modifiers_);
  if (change) {
    if (detail()) g_log.log("releasing modifiers");
    send_key_modifiers(before);
  }
}

void x11_input::state::send_key_modifiers(uint64_t target) {
  g_log_modifiers.log("new modifiers: " + hex(target) + modifier_names(target));
  for (const modifier_key& row : modifier_keys) {
    const bool want = (target & row.flag) != 0;
    if (want == ((modifiers_ & row.flag) != 0)) continue;
    modifiers_ ^= row.flag;
    if (detail()) {
      vexa::fmt line("%2% modifier: %1%");
      line.add(hex(row.flag)).add(want ? "setting" : "removing");
      g_log_modifiers.log(line.str());
    }
    const auto found = layout_->keysym_keys.find(row.keysym);
    if (found == layout_->keysym_keys.end()) {
      g_log_modifiers.log("no key for modifier: " + hex(row.flag));
      continue;
    }
    if (row.flag == modifier::caps_lock) {
      // Caps Lock is a lock on X: each press turns it over, and a release
      // leaves it as it is.
      inject(found->second, true, modifiers_);
      inject(found->second, false, modifiers_);
    } else {
      inject(found->second, want, modifiers_);
    }
  }
  // Flags without a key (Fn) are taken over as they are. The server
  // handles the requests of one connection in order, so the next key sees
  // the new modifiers without a pause.
  modifiers_ = target;
}

void x11_input::state::inject(uint16_t key_code, bool down, uint64_t flags) {
  if (detail()) {
    vexa::fmt line("key:%1% down:%2% flags:%3%");
    line.add(hex(key_code));
    vexa::fmt_add_bool(line, down);
    line.add(hex(flags));
    g_log_inject.log(line.str());
  }
  platform_x11::fake_key(display_, key_code, down);
}

void x11_input::state::release_all() {
  if ((modifiers_ & ~(modifier::caps_lock | modifier::fn)) == 0 && held_keys_.empty()) return;
  if (!ready()) return;
  for (const uint16_t key : held_keys_) inject(key, false, modifiers_);
  held_keys_.clear();
  send_key_modifiers(modifiers_ & (modifier::caps_lock | modifier::fn));
}

x11_input::x11_input() : state_(std::make_unique<state>()) { g_log.log("using session tap"); }

x11_input::~x11_input() {
  try {
    platform_x11::main_loop::get().run_sync([this] { state_->release_all(); });
  } catch (const vexa::exception& e) {
    g_log.log("releasing keys failed: " + e.description());
  }
}

void x11_input::keyboard_event(bool pressed, uint32_t type, uint32_t key) {
  platform_x11::main_loop::get().run_sync([&] { state_->handle(pressed, type, key); });
}

}  // namespace vskr::x11
