#include "platform_x11/display.h"

#include <mutex>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
// Last: the connection's broken flag lives in Xlib's own header, whose
// min and max macros would take the standard library's names.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform_x11 {

// Xlib's process-wide handler, the friend of the traps it fills.
struct error_dispatch {
  static int on_error(Display* display, XErrorEvent* event);
};

namespace {

thread_local error_trap* innermost_trap = nullptr;

// Xlib's default handler for a lost connection prints and its default exit
// handler ends the process; ours only logs, and the connection's own exit
// handler marks it lost.
int log_connection_lost(Display*) {
  vexa::errlog("x11").log("connection to the X server lost");
  return 0;
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&error_dispatch::on_error);
    XSetIOErrorHandler(&log_connection_lost);
  });
}

std::string error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

bool connection_broken(Display* display) { return (display->flags & XlibDisplayIOError) != 0; }

}  // namespace

int error_dispatch::on_error(Display* display, XErrorEvent* event) {
  for (error_trap* trap = innermost_trap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ != display) continue;
    if (trap->first_error_ == 0) trap->first_error_ = event->error_code;
    return 0;
  }
  vexa::errlog("x11").log(vexa::fmt("X error %1% (request %2%.%3%)")
                              .add(error_text(display, event->error_code))
                              .add(std::to_string(event->request_code))
                              .add(std::to_string(event->minor_code))
                              .str());
  return 0;
}

x_window display::root() const { return DefaultRootWindow(display_); }

display::display(const char* name) {
  install_handlers_once();
  display_ = XOpenDisplay(name != nullptr && *name != '\0' ? name : nullptr);
  if (display_ == nullptr) throw vexa::exception::system_error("open", "XOpenDisplay");
  XSetIOErrorExitHandler(display_, &display::on_connection_lost, this);
}

// Closing a lost connection only frees Xlib's memory: Xlib sends nothing
// once the connection broke.
display::~display() { XCloseDisplay(display_); }

void display::on_connection_lost(Display*, void* self) { static_cast<display*>(self)->lost_.store(true); }

bool display::has_extension(const char* name) const {
  if (lost()) return false;
  int opcode = 0;
  int event_base = 0;
  int error_base = 0;
  return XQueryExtension(display_, name, &opcode, &event_base, &error_base) != False;
}

std::unique_ptr<display> open_display(const char* name) {
  try {
    return std::make_unique<display>(name);
  } catch (const vexa::exception&) {
    return nullptr;
  }
}


error_trap::error_trap(Display* display) : display_(display), outer_(innermost_trap) { innermost_trap = this; }

error_trap::~error_trap() {
  // Errors of requests not yet answered belong to this trap: collect them
  // before an outer trap, or the log, could see them.
  if (!connection_broken(display_)) XSync(display_, False);
  innermost_trap = outer_;
}

int error_trap::sync() {
  if (!connection_broken(display_)) XSync(display_, False);
  if (connection_broken(display_)) return BadImplementation;
  return first_error_;
}

std::string error_trap::describe(int code) const { return error_text(display_, code); }

}  // namespace platform_x11
