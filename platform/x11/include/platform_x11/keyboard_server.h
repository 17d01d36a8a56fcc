#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "keys/keymap.h"
#include "platform_x11/x_types.h"

// The shared display's keyboard as the sharing side types on it: the
// keymap the X server runs now (read through XKB, so a layout switched with
// setxkbmap or by the desktop is the one used), the server's modifier map
// and state, and synthetic key events (XTest). All calls take a connection
// that the calling thread owns.

namespace platform_x11 {

struct server_keyboard {
  // Null when the server has no XKB or its keymap could not be read.
  std::shared_ptr<const keys::keymap> keymap;
  // The active group, as keys::keymap takes it in bits 13 and 14.
  uint32_t group = 0;
  // The core modifiers (Shift 0x1 ... Mod5 0x80) each key code sets.
  std::array<uint8_t, 256> modifiers{};
};

// Names what the server types with now: the rule names on its root window
// (which setxkbmap and the session's start write) and the active group,
// e.g. "evdev,pc105,de,,|0". Cheap (two round trips), so a layout switch
// is noticed at every key event.
std::string keyboard_identifier(Display* display);

// Reads the server's current keymap, group and modifier map.
server_keyboard read_server_keyboard(Display* display);

// The server's effective core modifier state now, locks included.
uint32_t keyboard_modifier_state(Display* display);

// Whether the server takes synthetic key events.
bool can_fake_keys(Display* display);
// Sends one key event of key_code (8 to 255) at once.
void fake_key(Display* display, uint32_t key_code, bool down);

}  // namespace platform_x11
