#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "vskr/frames/desktop_frame.h"
#include "vskr/protocol/clipboard.h"

// The local clipboard (the CLIPBOARD selection) as one user of the engine
// sees it: a change count that moves whenever somebody else takes the
// selection, and the last text this user read or wrote, so that a text
// the engine wrote itself is never reported back as a local change.

namespace vskr::x11 {

// One user's view of the clipboard: a capture driver holds one for its
// set-clipboard, reset-clipboard and grab steps; the clipboard driver
// holds another. Used by one thread at a time; nothing is locked here.
// Without an X display reads find nothing and writes do nothing.
class clipboard_access {
public:
  // Starts reset, at the clipboard's current change count: a text that was
  // there before is not reported until the clipboard changes.
  clipboard_access();

  // Puts text on the clipboard (this process owns the selection) and
  // remembers it, so that the next read does not report it.
  void set_text(const std::string& text);
  // Forgets the last text; the next change counts.
  void reset();
  // True when the clipboard changed since the last look and its text is
  // new; the text is then in `text`. A changed clipboard with the same
  // text answers false with the text in `text`; an unchanged one leaves
  // `text` alone.
  bool read_if_changed(std::string& text);
  // The grab's clipboard step: the frame's clipboard-changed flag and text
  // from read_if_changed.
  void poll(desktop_frame& frame);

private:
  clipboard_tracker tracker_;
  uint64_t change_count_ = 0;
};

// The viewer's clipboard driver on X11, for vskr::clipboard_driver::create.
// Never fails: without a display it reads nothing and writes nothing.
vexa::refc_obj<clipboard_driver_ifc> create_clipboard_driver();

}  // namespace vskr::x11
