#pragma once

#include <cstdint>
#include <memory>

// The viewer's keys on the shared X display: key symbols and Unicode
// characters become key events posted through XTest on the server's
// current keymap, with the modifier keys pressed and released as needed.
// Posting runs on the main loop (platform_x11::main_loop), so events go
// out in arrival order on one connection.

namespace vskr::x11 {

class x11_input {
public:
  // Logs under "mac_input"; reaches the X server only when the first key
  // event comes.
  x11_input();
  // Releases, on the main loop, every key and modifier key this object
  // still holds down, so that a viewer who leaves with a key pressed does
  // not leave it stuck on the shared desktop.
  ~x11_input();
  x11_input(const x11_input&) = delete;
  x11_input& operator=(const x11_input&) = delete;

  // One key message of the viewer, called by the capture driver on its own
  // thread for key-down and key-up alike. type 0: key is an X key symbol,
  // posted down or up as pressed says; type 1: key is a Unicode code point,
  // typed once whatever pressed says; other types are ignored. Runs on the
  // main loop and returns when the events are posted. Keys that the
  // display's layout cannot type are logged and dropped; without a display
  // or XTest nothing is posted.
  void keyboard_event(bool pressed, uint32_t type, uint32_t key);

  class state;

private:
  std::unique_ptr<state> state_;
};

}  // namespace vskr::x11
