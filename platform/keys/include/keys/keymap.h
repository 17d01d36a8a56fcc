#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Keyboard layouts and compose tables as X11 describes them, compiled by
// xkbcommon from the system's layout data and compose files. Key codes are
// X key codes and modifier states X core states (Shift 0x1, Lock 0x2,
// Control 0x4, Mod1 to Mod5 0x8 to 0x80, the group in bits 13 and 14), as
// an X key event carries them.

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct xkb_compose_table;

namespace keys {

// The rule names of a layout; empty names take xkbcommon's defaults (the
// XKB_DEFAULT_* environment, else "evdev", "pc105", "us").
struct layout_names {
  std::string rules;
  std::string model;
  std::string layout;
  std::string variant;
  std::string options;

  bool operator==(const layout_names&) const = default;
};

// One compiled layout. Lookups may come from several threads.
class keymap {
public:
  // Throws vexa::exception ("keyboard layout not found: <layout>") when the
  // layout data has no such layout.
  explicit keymap(const layout_names& names);
  // Takes over a keymap compiled elsewhere, such as the one an X server
  // runs (xkbcommon-x11), with the one reference the caller holds.
  explicit keymap(xkb_keymap* adopted);
  ~keymap();
  keymap(const keymap&) = delete;
  keymap& operator=(const keymap&) = delete;

  uint32_t min_key_code() const;
  uint32_t max_key_code() const;
  // The keysym that key code gives under the modifier state; 0 for a code
  // without a key.
  uint32_t keysym(uint32_t key_code, uint32_t state) const;

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// What one key does to a compose sequence.
enum class compose_step {
  none,       // no sequence runs and the key starts none: it types its own character
  composing,  // the key starts or continues a sequence
  composed,   // the key completes a sequence; its result is ready
  cancelled,  // the key fits no sequence; the sequence is dropped
  ignored,    // a modifier: the sequence stays as it was
};

// The compose sequences of one locale, from /usr/share/X11/locale.
class compose_table {
public:
  // Throws vexa::exception ("no compose table for locale: <locale>") when
  // the locale has none.
  explicit compose_table(const std::string& locale);
  ~compose_table();
  compose_table(const compose_table&) = delete;
  compose_table& operator=(const compose_table&) = delete;

  // Feeds the keysyms of a running sequence (0 entries end it early) and
  // then keysym; on composed, result is the sequence's character (0 when
  // it gives a keysym without one).
  compose_step feed(const uint32_t* pending, size_t count, uint32_t keysym, uint32_t& result) const;

private:
  xkb_compose_table* table_ = nullptr;
};

// The viewer's layout: the one selected, else the X server's own (the rule
// names its root window carries, followed when the user switches layouts)
// when a display can be opened, else xkbcommon's defaults. Compiled on
// first use and at each switch; null when the layout data has neither.
std::shared_ptr<const keymap> current_keymap();
// Replaces the viewer's layout from the next lookup on; throws as keymap
// does and then keeps the one in use.
void select_layout(const layout_names& names);

// The compose table of the viewer's locale (LC_ALL, LC_CTYPE or LANG),
// falling back to "en_US.UTF-8" when that locale has none; null when
// neither has one.
std::shared_ptr<const compose_table> current_compose_table();
// Replaces it; throws as compose_table does and then keeps the one in use.
void select_compose_locale(const std::string& locale);

// The Unicode character of a keysym, 0 when it has none.
uint32_t keysym_to_char(uint32_t keysym);

}  // namespace keys
