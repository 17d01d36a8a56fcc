#include "vskr_x11/keyboard_layout.h"

#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "keys/keymap.h"
#include "platform_x11/keyboard_server.h"
#include "platform_x11/main_loop.h"
#include "vskr/engine/debug_log.h"
#include "keyboard_text.h"

namespace vskr::x11 {
namespace {

const vexa::errlog g_log("key_map");

bool detail() { return debug_on(debug::encoder_out_kbd); }

// X key codes run from 8 to 255.
constexpr uint32_t k_first_key = 8;
constexpr uint32_t k_key_count = 256;
constexpr uint32_t k_scanned_rows = 5;
constexpr uint32_t k_combinations = 1u << k_scanned_rows;

uint64_t combination_flags(uint32_t c) {
  uint64_t flags = 0;
  for (uint32_t row = 0; row < k_scanned_rows; ++row) {
    if (c & (1u << row)) flags |= modifier_keys[row].flag;
  }
  return flags;
}

bool typeable(uint32_t character) { return character >= 0x20 && character != 0x7F; }

// The key symbols of every key under every combination, read once, since
// both phases and both scans walk them again and again.
struct layout_view {
  std::array<std::array<uint32_t, k_key_count>, k_combinations> keysyms{};
  // The space bar; 0 when the layout has none.
  uint16_t space_key = 0;
};

// The lowest key code that gives keysym without modifiers; 0 for none.
uint16_t plain_key_of(const keys::keymap& map, uint32_t group_state, uint32_t keysym) {
  const uint32_t last = std::min(map.max_key_code(), k_key_count - 1);
  for (uint32_t k = std::max(map.min_key_code(), k_first_key); k <= last; ++k) {
    if (map.keysym(k, group_state) == keysym) return static_cast<uint16_t>(k);
  }
  return 0;
}

std::unique_ptr<layout_view> view_of(const platform_x11::server_keyboard& keyboard) {
  const keys::keymap& map = *keyboard.keymap;
  const uint32_t group_state = (keyboard.group & 3) << 13;
  // A combination's X state holds the core modifiers that the server's
  // modifier map gives the keys of its rows, so the third-level shift is
  // whatever modifier the layout bound it to.
  std::array<uint32_t, k_scanned_rows> masks{};
  for (uint32_t row = 0; row < k_scanned_rows; ++row) {
    const uint16_t key = plain_key_of(map, group_state, modifier_keys[row].keysym);
    if (key != 0) masks[row] = keyboard.modifiers[key];
  }
  auto view = std::make_unique<layout_view>();
  const uint32_t last = std::min(map.max_key_code(), k_key_count - 1);
  for (uint32_t c = 0; c < k_combinations; ++c) {
    uint32_t state = group_state;
    for (uint32_t row = 0; row < k_scanned_rows; ++row) {
      if (c & (1u << row)) state |= masks[row];
    }
    for (uint32_t k = std::max(map.min_key_code(), k_first_key); k <= last; ++k) {
      view->keysyms[c][k] = map.keysym(k, state);
    }
  }
  for (uint32_t k = 0; k < k_key_count && view->space_key == 0; ++k) {
    if (view->keysyms[0][k] == XK_space) view->space_key = static_cast<uint16_t>(k);
  }
  return view;
}

// Whether keysym opens a compose sequence: a dead key (or the compose key).
bool starts_sequence(const keys::compose_table* compose, uint32_t keysym) {
  uint32_t unused = 0;
  return compose && compose->feed(nullptr, 0, keysym, unused) == keys::compose_step::composing;
}

// The character a dead key and the next key compose to, 0 for none.
uint32_t composed(const keys::compose_table& compose, uint32_t dead_keysym, uint32_t keysym) {
  uint32_t character = 0;
  return compose.feed(&dead_keysym, 1, keysym, character) == keys::compose_step::composed ? character : 0;
}

// The five lookup steps over the entries of one character; null when it
// has none.
template <class Value>
const std::pair<const uint64_t, Value>* pick(const std::map<uint64_t, Value>& by, uint64_t modifiers,
                                              bool combinations) {
  const auto at = [&](uint64_t wanted) -> const std::pair<const uint64_t, Value>* {
    const auto found = by.find(wanted);
    return found == by.end() ? nullptr : &*found;
  };
  if (const auto* hit = at(modifiers)) return hit;
  if (modifiers & modifier::caps_lock) {
    if (const auto* hit = at(modifiers | modifier::shift)) return hit;
  }
  if (modifiers & modifier::shift) {
    if (const auto* hit = at(modifiers & ~modifier::shift)) return hit;
  }
  if (combinations) {
    for (uint32_t c = 0; c < k_combinations; ++c) {
      if (const auto* hit = at(combination_flags(c))) return hit;
    }
  }
  return by.empty() ? nullptr : &*by.begin();
}

Display* loop_display() { return platform_x11::main_loop::get().display(); }

// Reads the server's keyboard for a scan; the keymap is null when it
// cannot be read, and the scan is then tried again on the next lookup.
platform_x11::server_keyboard keyboard_to_scan(Display* display, const std::string& identifier) {
  platform_x11::server_keyboard keyboard = platform_x11::read_server_keyboard(display);
  if (keyboard.keymap && detail()) g_log.log_fmt_s("scanning keyboard %1%", identifier);
  return keyboard;
}

using key_code_map = std::map<uint16_t, std::map<uint64_t, uint16_t>>;

void scan_key_codes(const platform_x11::server_keyboard& keyboard, const keys::compose_table* compose,
                    key_code_map& codes) {
  const std::unique_ptr<layout_view> view = view_of(keyboard);
  for (uint32_t c = 0; c < k_combinations; ++c) {
    const uint64_t flags = combination_flags(c);
    size_t stored = 0;
    for (uint32_t k = k_first_key; k < k_key_count; ++k) {
      const uint32_t keysym = view->keysyms[c][k];
      if (keysym == 0) continue;
      uint32_t character = 0;
      if (starts_sequence(compose, keysym)) {
        // Without dead-key handling a dead key stands for its own accent.
        if (detail()) g_log.log("dead key");
        if (view->space_key != 0) character = composed(*compose, keysym, view->keysyms[c][view->space_key]);
      } else {
        character = keys::keysym_to_char(keysym);
      }
      const std::u16string units = utf16_of(character);
      if (units.empty() || !typeable(units[0])) continue;
      if (detail()) {
        vexa::fmt line("key:%3% mod:%1% wchar:%2%");
        line.add(hex(flags)).add(hex(units[0])).add(hex(k));
        g_log.log(line.str());
      }
      const auto [slot, added] = codes[units[0]].emplace(flags, static_cast<uint16_t>(k));
      if (added) {
        ++stored;
      } else if (detail()) {
        g_log.log_fmt_s("already inside: %1%", hex(slot->second));
      }
    }
    if (stored != 0 && detail()) {
      vexa::fmt line("found %1% in modifiers %2%");
      line.add(std::to_string(stored)).add(hex(flags));
      g_log.log(line.str());
    }
  }
}

// Without a compose table no key counts as dead.
void scan_layout(const platform_x11::server_keyboard& keyboard, const keys::compose_table* compose,
                 layout_key_map& map) {
  const std::unique_ptr<layout_view> view = view_of(keyboard);
  struct dead_key {
    uint16_t key_code;
    uint64_t modifiers;
    uint32_t keysym;
  };
  std::vector<dead_key> dead_keys;
  for (uint32_t c = 0; c < k_combinations; ++c) {
    const uint64_t flags = combination_flags(c);
    for (uint32_t k = k_first_key; k < k_key_count; ++k) {
      const uint32_t keysym = view->keysyms[c][k];
      if (keysym == 0) continue;
      const auto key = static_cast<uint16_t>(k);
      map.keysym_keys.emplace(keysym, key);
      if (starts_sequence(compose, keysym)) {
        if (detail()) {
          vexa::fmt line("dead key: 0x%1% mod:0x%3% ds:0x%2%");
          line.add(hex(k)).add(hex(keysym)).add(hex(flags));
          g_log.log(line.str());
        }
        dead_keys.push_back({key, flags, keysym});
        if (view->space_key == 0) continue;
        const uint32_t accent = composed(*compose, keysym, view->keysyms[c][view->space_key]);
        if (typeable(accent)) map.dead[accent].emplace(flags, key_sequence{{flags, key}, {flags, view->space_key}});
        continue;
      }
      const uint32_t character = keys::keysym_to_char(keysym);
      if (typeable(character)) map.plain[character].emplace(flags, key_sequence{{flags, key}});
    }
  }
  // A dead key and its base key often give what some key types directly;
  // only what no key types is recorded.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> compositions;
  for (const dead_key& d : dead_keys) {
    for (uint32_t c = 0; c < k_combinations; ++c) {
      const uint64_t flags = combination_flags(c);
      for (uint32_t k = k_first_key; k < k_key_count; ++k) {
        const uint32_t keysym = view->keysyms[c][k];
        if (keysym == 0) continue;
        const auto pair = std::make_pair(d.keysym, keysym);
        auto known = compositions.find(pair);
        if (known == compositions.end()) known = compositions.emplace(pair, composed(*compose, d.keysym, keysym)).first;
        const uint32_t character = known->second;
        if (!typeable(character) || map.plain.count(character) != 0) continue;
        const auto key = static_cast<uint16_t>(k);
        const bool added =
            map.dead[character].emplace(d.modifiers, key_sequence{{d.modifiers, d.key_code}, {flags, key}}).second;
        if (added && detail()) {
          vexa::fmt line("dead key:0x%3% mod:0x%1% wchar:0x%2%");
          line.add(hex(flags)).add(hex(character)).add(hex(k));
          g_log.log(line.str());
        }
      }
    }
  }
}

}  // namespace

key_sequence find_sequence(const layout_key_map& map, uint32_t character, uint64_t modifiers) {
  if (const auto found = map.plain.find(character); found != map.plain.end()) {
    const auto* hit = pick(found->second, modifiers, true);
    return hit ? hit->second : key_sequence{};
  }
  if (const auto found = map.dead.find(character); found != map.dead.end()) {
    const auto* hit = pick(found->second, modifiers, false);
    return hit ? hit->second : key_sequence{};
  }
  return {};
}

const layout_key_map* current_layout_map() {
  // One entry per layout seen, never removed: switching back to a layout
  // finds it scanned.
  static std::map<std::string, layout_key_map> cache;
  Display* display = loop_display();
  if (!display) return nullptr;
  const std::string identifier = platform_x11::keyboard_identifier(display);
  layout_key_map& entry = cache[identifier];
  if (entry.needs_scan) {
    const platform_x11::server_keyboard keyboard = keyboard_to_scan(display, identifier);
    if (!keyboard.keymap) return nullptr;
    entry.needs_scan = false;
    scan_layout(keyboard, keys::current_compose_table().get(), entry);
  }
  return &entry;
}

key_sequence key_sequence_for(uint32_t character, uint64_t modifiers) {
  const layout_key_map* map = current_layout_map();
  return map ? find_sequence(*map, character, modifiers) : key_sequence{};
}

uint16_t key_code_for(uint16_t code_unit, uint64_t& modifiers) {
  // An empty map is a layout not scanned yet.
  static std::map<std::string, key_code_map> cache;
  Display* display = loop_display();
  if (!display) return 0xFFFF;
  const std::string identifier = platform_x11::keyboard_identifier(display);
  key_code_map& codes = cache[identifier];
  if (codes.empty()) {
    const platform_x11::server_keyboard keyboard = keyboard_to_scan(display, identifier);
    if (!keyboard.keymap) return 0xFFFF;
    scan_key_codes(keyboard, keys::current_compose_table().get(), codes);
  }
  if (detail()) g_log.log_fmt_s("search mods:%1%", hex(modifiers));
  const auto found = codes.find(code_unit);
  if (found == codes.end()) return 0xFFFF;
  const auto* hit = pick(found->second, modifiers, true);
  if (!hit) return 0xFFFF;
  if (detail()) g_log.log_fmt_s("found key mods:%1%", hex(hit->first));
  modifiers = hit->first;
  if (detail()) g_log.log_fmt_s("key mods:%1%", hex(modifiers));
  return hit->second;
}

}  // namespace vskr::x11
