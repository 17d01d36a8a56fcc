#pragma once

#include <cstdint>

// The viewer's dead-key service: turns a local key press, given by its X
// key code and X modifier state, into the character it types on the
// viewer's layout (keys/keymap.h), letting dead keys compose with the next
// key through the locale's compose table.
//
// A dead-key state of 0 means no sequence is pending; otherwise it holds
// the pending keysyms (two of 16 bits at most) and belongs to the caller.

namespace keys {

// Translates with all modifiers of state and one process-wide dead-key
// state. Answers whether the key typed a character (stored in character);
// a key that only starts a sequence types none.
bool translate(bool down, uint32_t state, uint32_t key_code, uint32_t& character);

// Answers true while a dead key waits for its base key (the character is
// then 0). A release does not translate and only reports whether a key is
// pending. A press that completes a sequence stores the composed character
// and returns false; one that fits no sequence drops it, leaves the
// character 0 and returns false; any other key stores its own character
// (0 when it has none). Control, Mod1 and Mod4 take no part, as the
// composing layouts use Shift, Lock, the group and the level-three key.
bool translate_key(uint32_t& dead_state, bool down, uint32_t state, uint32_t key_code, uint32_t& character);

// As translate_key, with every modifier of state.
bool translate_dead_key(uint32_t& dead_state, bool down, uint32_t state, uint32_t key_code, uint32_t& character);

}  // namespace keys
