#include "platform_x11/clipboard_selection.h"

#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <utility>

#include "base/log/errlog.h"
#include "base/text/encoding.h"
#include "platform_x11/display.h"
#include "platform_x11/main_loop.h"
// After the other headers, whose names its macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace platform_x11 {
namespace {

const vexa::errlog g_log("clipboard");

// An owner that never answers must not keep every later owner's text away.
constexpr auto k_fetch_bound = std::chrono::seconds(2);

// ICCCM's STRING is Latin-1: code points above 255 have no form there.
std::string utf8_to_latin1(const std::string& utf8) {
  std::wstring wide;
  xstd::llvm_convert_utf8_to_w(utf8, wide);
  std::string out;
  for (const wchar_t c : wide) {
    if (static_cast<unsigned long>(c) < 256) out += static_cast<char>(c);
  }
  return out;
}

std::string latin1_to_utf8(const std::string& latin1) {
  std::wstring wide;
  for (const char c : latin1) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  std::string out;
  xstd::llvm_convert_w_to_utf8(wide, out);
  return out;
}

}  // namespace

class clipboard_selection::impl {
public:
  impl() {
    display_ = main_loop::get().display();
    if (!display_) return;
    int error_base = 0;
    if (!XFixesQueryExtension(display_, &xfixes_event_base_, &error_base)) {
      g_log.log("no XFixes: local clipboard changes go unseen");
      display_ = nullptr;
      return;
    }
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    incoming_ = XInternAtom(display_, "QUOR_CLIPBOARD", False);
    incr_ = XInternAtom(display_, "INCR", False);
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    // A large text arrives in pieces, each announced by a property change.
    XSelectInput(display_, window_, PropertyChangeMask);
    XFixesSelectSelectionInput(display_, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    main_loop::get().watch_window(window_, [this](const XEvent& event) { on_event(event); });
    XFlush(display_);
  }

  snapshot current() const {
    const std::lock_guard lock(mutex_);
    return state_;
  }

  // On the loop.
  uint64_t set_text(const std::string& text) {
    if (!display_) return current().change_count;
    owned_text_ = text;
    owned_ = true;
    // A reply still on its way is the previous owner's and must not
    // replace this text.
    fetching_ = false;
    refetch_ = false;
    pieces_ = false;
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XFlush(display_);
    return publish(text);
  }

private:
  uint64_t publish(const std::string& text) {
    const std::lock_guard lock(mutex_);
    state_.text = text;
    return ++state_.change_count;
  }

  void on_event(const XEvent& event) {
    if (event.type == xfixes_event_base_ + XFixesSelectionNotify) {
      on_owner_changed(reinterpret_cast<const XFixesSelectionNotifyEvent&>(event));
    } else if (event.type == SelectionRequest) {
      answer(event.xselectionrequest);
    } else if (event.type == SelectionClear) {
      if (event.xselectionclear.selection == clipboard_) owned_ = false;
    } else if (event.type == SelectionNotify) {
      on_fetched(event.xselection);
    } else if (event.type == PropertyNotify) {
      on_piece(event.xproperty);
    }
  }

  void on_owner_changed(const XFixesSelectionNotifyEvent& event) {
    if (event.selection != clipboard_ || event.owner == window_) return;
    if (event.owner == 0) {
      // The owner went away and took its text along; an answer it still
      // owed will not come.
      fetching_ = false;
      refetch_ = false;
      pieces_ = false;
      publish(std::string());
      return;
    }
    fetch();
  }

  void fetch() {
    const auto now = std::chrono::steady_clock::now();
    if (fetching_ && now - fetch_started_ < k_fetch_bound) {
      refetch_ = true;
      return;
    }
    fetching_ = true;
    refetch_ = false;
    pieces_ = false;
    fetch_started_ = now;
    request(utf8_);
  }

  void request(Atom target) {
    fetch_target_ = target;
    XDeleteProperty(display_, window_, incoming_);
    XConvertSelection(display_, clipboard_, target, incoming_, window_, CurrentTime);
    XFlush(display_);
  }

  void on_fetched(const XSelectionEvent& event) {
    // A late answer to the other target of the same fetch is not this one.
    if (!fetching_ || event.selection != clipboard_ || event.target != fetch_target_) return;
    if (event.property == 0) {
      if (fetch_target_ == utf8_) {
        // Older clients offer only Latin-1.
        request(XA_STRING);
      } else {
        finish(std::string());
      }
      return;
    }
    Atom type = 0;
    std::string bytes = take_incoming(type);
    if (type == incr_) {
      // The owner sends the text in pieces once the property is gone,
      // which reading it did.
      pieces_ = true;
      pieces_type_ = 0;
      pieces_bytes_.clear();
      return;
    }
    finish(decode(type, std::move(bytes)));
  }

  void on_piece(const XPropertyEvent& event) {
    if (!fetching_ || !pieces_ || event.atom != incoming_ || event.state != PropertyNewValue) return;
    Atom type = 0;
    const std::string piece = take_incoming(type);
    if (!piece.empty()) {
      pieces_type_ = type;
      pieces_bytes_ += piece;
      return;
    }
    // An empty piece ends the text.
    finish(decode(pieces_type_, std::exchange(pieces_bytes_, std::string())));
  }

  void finish(const std::string& text) {
    fetching_ = false;
    pieces_ = false;
    if (refetch_) {
      // Another owner came meanwhile; this text is already stale.
      fetch();
      return;
    }
    publish(text);
  }

  // Reads and deletes the incoming property.
  std::string take_incoming(Atom& type) {
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const error_trap trap(display_);
    type = 0;
    if (XGetWindowProperty(display_, window_, incoming_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return std::string();
    }
    std::string bytes;
    if (data && format == 8) bytes.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return bytes;
  }

  std::string decode(Atom type, std::string bytes) const {
    if (type == utf8_) return bytes;
    if (type == XA_STRING) return latin1_to_utf8(bytes);
    // Anything else reads as no text.
    if (type != 0) g_log.log("clipboard owner answered with an unsupported type");
    return std::string();
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = 0;
    // Obsolete clients name no property: the target is the property then.
    const Atom property = request.property != 0 ? request.property : request.target;
    error_trap trap(display_);
    if (owned_ && request.selection == clipboard_) {
      if (request.target == targets_) {
        const Atom offered[] = {targets_, utf8_, XA_STRING};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
        reply.property = property;
      } else if (request.target == utf8_ || request.target == XA_STRING) {
        const std::string bytes = request.target == utf8_ ? owned_text_ : utf8_to_latin1(owned_text_);
        XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        reply.property = property;
      }
    }
    XEvent event{};
    event.xselection = reply;
    XSendEvent(display_, request.requestor, False, 0, &event);
    // A requestor that went away meanwhile is no fault of ours.
    trap.sync();
  }

  Display* display_ = nullptr;
  int xfixes_event_base_ = 0;
  Atom clipboard_ = 0;
  Atom utf8_ = 0;
  Atom targets_ = 0;
  Atom incoming_ = 0;
  Atom incr_ = 0;
  Window window_ = 0;

  // Loop thread only.
  bool owned_ = false;
  std::string owned_text_;
  bool fetching_ = false;
  bool refetch_ = false;
  Atom fetch_target_ = 0;
  // A text arriving in pieces (INCR).
  bool pieces_ = false;
  Atom pieces_type_ = 0;
  std::string pieces_bytes_;
  std::chrono::steady_clock::time_point fetch_started_;

  mutable std::mutex mutex_;
  snapshot state_;
};

clipboard_selection& clipboard_selection::get() {
  // Lives as long as the main loop's connection, which is the process.
  static clipboard_selection* const selection = new clipboard_selection;
  return *selection;
}

clipboard_selection::clipboard_selection() : impl_([] {
  impl* made = nullptr;
  main_loop::get().run_sync([&] { made = new impl; });
  return made;
}()) {}

clipboard_selection::snapshot clipboard_selection::current() const { return impl_->current(); }

uint64_t clipboard_selection::set_text(const std::string& text) {
  uint64_t count = 0;
  main_loop::get().run_sync([&] { count = impl_->set_text(text); });
  return count;
}

}  // namespace platform_x11
