#pragma once

#include <cstdint>
#include <string>

// The CLIPBOARD selection of the main loop's display, kept as a change
// count and the current text, the way a pasteboard offers them. One
// window of this process on the main loop owns the selection when the
// engine writes text and answers the other clients' requests for it
// (UTF8_STRING, STRING, TARGETS); the server's selection-owner
// notifications (XFixes) move the count and fetch the new owner's text,
// a large one in pieces (INCR).
// Without a display nothing ever changes and writes do nothing.

namespace platform_x11 {

class clipboard_selection {
public:
  struct snapshot {
    // Moves when another client takes the selection (once its text has
    // arrived) and when this process writes.
    uint64_t change_count = 0;
    // UTF-8; empty when the owner offers no text.
    std::string text;
  };

  // The process-wide selection; the first call sets up its window on the
  // main loop (run_sync).
  static clipboard_selection& get();

  clipboard_selection(const clipboard_selection&) = delete;
  clipboard_selection& operator=(const clipboard_selection&) = delete;

  // Any thread.
  snapshot current() const;
  // Takes the selection with text (on the main loop, waiting for it) and
  // answers the change count that includes this write.
  uint64_t set_text(const std::string& text);

  class impl;

private:
  clipboard_selection();
  impl* const impl_;
};

}  // namespace platform_x11
