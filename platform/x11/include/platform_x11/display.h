#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform_x11/x_types.h"

// Connections to the X server of the shared desktop. Xlib's default
// handlers end the process on a protocol error or a lost connection; a
// desktop that goes away (a reconfiguration, a logout, a killed server)
// must end a stream, never the program. So every connection made here
// reports protocol errors to the error_trap of the thread that made the
// request and turns a lost connection into lost() instead of exit.

namespace platform_x11 {

// One connection, used by one thread (or one serial queue) at a time.
class display {
public:
  // The display named, or $DISPLAY when name is null or empty. Throws
  // vexa::exception (system error, function "open", call "XOpenDisplay")
  // when none opens.
  explicit display(const char* name = nullptr);
  ~display();
  display(const display&) = delete;
  display& operator=(const display&) = delete;

  Display* get() const { return display_; }
  x_window root() const;
  // True once the connection broke; Xlib then refuses every request and
  // answers nothing, so callers check it after a failed call.
  bool lost() const { return lost_.load(); }
  // Whether the server has the named extension (e.g. "MIT-SHM", "DAMAGE").
  bool has_extension(const char* name) const;

private:
  static void on_connection_lost(Display* display, void* self);

  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
};

// The display named ($DISPLAY when name is null or empty), or none when
// it does not open.
std::unique_ptr<display> open_display(const char* name = nullptr);

// Collects the X protocol errors of the requests that this thread makes on
// one connection while the trap lives. Traps nest; an error goes to the
// innermost trap of the thread for its connection. Errors outside any trap
// are logged under "x11" and otherwise ignored.
class error_trap {
public:
  explicit error_trap(Display* display);
  ~error_trap();
  error_trap(const error_trap&) = delete;
  error_trap& operator=(const error_trap&) = delete;

  // Waits until the server has handled every request so far (XSync), then
  // answers the first error code seen since the trap was made (0: none).
  // A lost connection answers BadImplementation.
  int sync();
  // The first error code seen so far, without a round trip.
  int first_error() const { return first_error_; }
  // The text of an error code, for log lines.
  std::string describe(int code) const;

private:
  friend struct error_dispatch;

  Display* const display_;
  error_trap* const outer_;
  int first_error_ = 0;
};

}  // namespace platform_x11
