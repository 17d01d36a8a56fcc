#include "keys/translate.h"

#include <atomic>

#include "keys/keymap.h"

namespace keys {
namespace {

// The group (bits 13 and 14) and all eight core modifiers.
constexpr uint32_t k_all_modifiers = 0x60FF;
// Shift, Lock, Mod2 (NumLock), Mod3 and Mod5 (the level-three key) and the
// group: what picks a character on the layouts, without the command keys.
constexpr uint32_t k_typing_modifiers = 0x60B3;

std::atomic<uint32_t> g_dead_state{0};

bool translate_with(uint32_t& dead_state, bool down, uint32_t state, uint32_t key_code, uint32_t& character) {
  if (!down) return dead_state != 0;
  const std::shared_ptr<const keymap> map = current_keymap();
  const std::shared_ptr<const compose_table> table = current_compose_table();
  // Without layout data nothing is typed and no dead key waits.
  if (!map || !table) return false;
  character = 0;
  const uint32_t keysym = map->keysym(key_code, state);
  if (keysym == 0) return dead_state != 0;
  uint32_t pending[2] = {dead_state & 0xFFFF, dead_state >> 16};
  uint32_t composed = 0;
  switch (table->feed(pending, 2, keysym, composed)) {
    case compose_step::none:
      character = keysym_to_char(keysym);
      break;
    case compose_step::composing:
      // The state holds two keysyms of 16 bits: every dead key and the
      // compose key fit, and no sequence of the compose files needs more
      // keys before its last. A sequence that does not fit is dropped.
      if (keysym > 0xFFFF || pending[1] != 0) {
        dead_state = 0;
      } else {
        dead_state = pending[0] == 0 ? keysym : pending[0] | keysym << 16;
      }
      break;
    case compose_step::composed:
      character = composed;
      dead_state = 0;
      break;
    case compose_step::cancelled:
      dead_state = 0;
      break;
    case compose_step::ignored:
      break;
  }
  return dead_state != 0;
}

}  // namespace

bool translate(bool down, uint32_t state, uint32_t key_code, uint32_t& character) {
  uint32_t dead_state = g_dead_state.load(std::memory_order_relaxed);
  uint32_t typed = 0;
  translate_with(dead_state, down, state & k_all_modifiers, key_code, typed);
  g_dead_state.store(dead_state, std::memory_order_relaxed);
  if (typed != 0) character = typed;
  return typed != 0;
}

bool translate_key(uint32_t& dead_state, bool down, uint32_t state, uint32_t key_code, uint32_t& character) {
  return translate_with(dead_state, down, state & k_typing_modifiers, key_code, character);
}

bool translate_dead_key(uint32_t& dead_state, bool down, uint32_t state, uint32_t key_code, uint32_t& character) {
  return translate_with(dead_state, down, state & k_all_modifiers, key_code, character);
}

}  // namespace keys
