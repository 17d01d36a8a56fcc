#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

// Which keys, with which modifiers, type a character on the shared
// display's current layout, dead keys included. A layout is scanned once
// (every key under every combination of the scanned modifiers, then every
// key after each dead key, composed through the locale's compose table)
// and cached under its identifier for the life of the process, so a key
// event costs map lookups. Everything here runs on the main loop.

namespace vskr::x11 {

// The modifier flags of the sharing side's key state (64-bit, as the
// engine's key handling keeps them).
namespace modifier {
inline constexpr uint64_t caps_lock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
// The third-level shift (ISO_Level3_Shift, AltGr).
inline constexpr uint64_t option = 0x80000;
// Super.
inline constexpr uint64_t command = 0x100000;
// Hyper: a flag only, no key is pressed for it.
inline constexpr uint64_t fn = 0x800000;
// Alt, pressed for the viewer's Alt keys; it picks no characters.
inline constexpr uint64_t alt = 0x1000000;
}  // namespace modifier

// One modifier key: its flag and the key symbol of the key pressed for it.
struct modifier_key {
  uint64_t flag;
  uint32_t keysym;
};

// In the order the keys are pressed and released. The first five rows
// make the scan's combinations: combination c (0 to 31) holds row i when
// bit i of c is set.
inline constexpr std::array<modifier_key, 6> modifier_keys{{
    {modifier::command, 0xFFEB},  // Super_L
    {modifier::shift, 0xFFE1},    // Shift_L
    {modifier::option, 0xFE03},   // ISO_Level3_Shift
    {modifier::control, 0xFFE3},  // Control_L
    {modifier::caps_lock, 0xFFE5},  // Caps_Lock
    {modifier::alt, 0xFFE9},        // Alt_L
}};

// One key press to post: the modifiers to hold and the X key code.
struct key_stroke {
  uint64_t modifiers = 0;
  uint16_t key_code = 0;

  bool operator==(const key_stroke&) const = default;
};
using key_sequence = std::vector<key_stroke>;

// What the scan learnt of one layout.
struct layout_key_map {
  // Characters one key types, by character and then by the modifiers held.
  std::map<uint32_t, std::map<uint64_t, key_sequence>> plain;
  // Characters that need a dead key first (a dead key's own accent: the
  // dead key, then the space bar).
  std::map<uint32_t, std::map<uint64_t, key_sequence>> dead;
  // The lowest key code giving each key symbol, lower combinations first,
  // for the viewer's key symbols and the modifier keys.
  std::map<uint32_t, uint16_t> keysym_keys;
  bool needs_scan = true;
};

// The sequence that types character when modifiers are held: exactly
// those modifiers, else (Caps Lock held) with Shift added, else (Shift
// held) without Shift, else the lowest combination that types it, else the
// smallest modifiers stored; a character only a dead key types skips the
// combination step. Empty when the layout cannot type it.
key_sequence find_sequence(const layout_key_map& map, uint32_t character, uint64_t modifiers);

// The cached map of the display's current layout (the main loop's
// connection), scanned on first use; null without a display or when its
// keymap cannot be read (retried on the next call). Valid for the life of
// the process.
const layout_key_map* current_layout_map();

// find_sequence on the current layout; empty without one.
key_sequence key_sequence_for(uint32_t character, uint64_t modifiers);

// The older lookup without dead-key sequences: the key typing the UTF-16
// code unit, 0xFFFF when none; on a hit modifiers becomes what the key
// needs.
uint16_t key_code_for(uint16_t code_unit, uint64_t& modifiers);

}  // namespace vskr::x11
