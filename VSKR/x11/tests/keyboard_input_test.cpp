#include "vskr_x11/keyboard_input.h"

#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros (None, Bool) would take.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform_x11/main_loop.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "vskr/engine/debug_log.h"
#include "x11_testing/x_servers.h"

namespace {

using platform_x11::run_with_main_loop;
using vskr::x11::x11_input;

constexpr uint32_t k_keysym = 0;
constexpr uint32_t k_unicode = 1;

std::string utf8_of(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A window that takes the keyboard focus and writes down what a user
// would see typed into it: Xlib's own input method composes dead keys
// with the locale's compose table, independent of the code under test.
class recorder {
public:
  explicit recorder(const std::string& display) : thread_([this, display] { run(display); }) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(30), [this] { return ready_ || failed_; });
  }
  ~recorder() {
    stop_ = true;
    thread_.join();
  }
  recorder(const recorder&) = delete;
  recorder& operator=(const recorder&) = delete;

  bool ready() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return ready_;
  }

  // What arrived once it is as long as want (or after a generous bound).
  std::string text_like(const std::string& want) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(30), [&] { return text_.size() >= want.size(); });
    return text_;
  }

  void clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    text_.clear();
  }

private:
  void run(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    XIM im = display ? XOpenIM(display, nullptr, nullptr, nullptr) : nullptr;
    if (!im) {
      if (display) XCloseDisplay(display);
      const std::lock_guard<std::mutex> hold(mutex_);
      failed_ = true;
      changed_.notify_all();
      return;
    }
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    XIC ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                       XNFocusWindow, window, nullptr);
    long filtered = 0;
    if (ic) XGetICValues(ic, XNFilterEvents, &filtered, nullptr);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask | filtered);
    XMapWindow(display, window);
    bool focused = false;
    while (!stop_) {
      if (XPending(display) == 0) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      if (XFilterEvent(&event, None)) continue;
      if (event.type == MapNotify && !focused) {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        if (ic) XSetICFocus(ic);
        XSync(display, False);
        focused = true;
        const std::lock_guard<std::mutex> hold(mutex_);
        ready_ = ic != nullptr;
        failed_ = ic == nullptr;
        changed_.notify_all();
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      } else if (event.type == KeyPress && ic) {
        char text[64];
        KeySym keysym = NoSymbol;
        Status status = 0;
        const int length = Xutf8LookupString(ic, &event.xkey, text, sizeof text, &keysym, &status);
        if ((status == XLookupChars || status == XLookupBoth) && length > 0) {
          const std::lock_guard<std::mutex> hold(mutex_);
          text_.append(text, static_cast<size_t>(length));
          changed_.notify_all();
        }
      }
    }
    if (ic) XDestroyIC(ic);
    XCloseIM(im);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool failed_ = false;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The server's keyboard as the test's own connection reads it.
struct keyboard_state {
  unsigned mods = 0;
  unsigned locked = 0;
  std::vector<int> keys_down;

  bool operator==(const keyboard_state&) const = default;
};

std::string describe(const keyboard_state& state) {
  std::string text = "mods 0x" + std::to_string(state.mods) + " locked 0x" + std::to_string(state.locked) + " keys";
  for (const int key : state.keys_down) text += " " + std::to_string(key);
  return text;
}

// One Xvfb for the program: the main loop keeps its connection to the
// display it opened first.
class KeyboardInput : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // Xlib composes in a UTF-8 locale with its built-in input method; the
    // sharing side reads the same locale's compose table.
    ::setenv("LC_ALL", "C.UTF-8", 1);
    std::setlocale(LC_ALL, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    // The detail lines of the injection run too.
    ::setenv("QUOR_VSKR_DEBUG", "0x40", 1);
    vskr::init_log();
    server_ = new x11_testing::xvfb("640x480x24");
    ::setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ready()) << server_->errors();
    ASSERT_TRUE(XSupportsLocale());
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  static void use_layout(const std::string& layout) {
    x11_testing::run_x_tool(*server_, {"setxkbmap", layout});
  }

  // Waits until the server has handled every key event posted so far.
  static void settle() {
    platform_x11::main_loop::get().run_sync([] { XSync(platform_x11::main_loop::get().display(), False); });
  }

  keyboard_state state() {
    keyboard_state state;
    XkbStateRec xkb{};
    XkbGetState(display_, XkbUseCoreKbd, &xkb);
    state.mods = xkb.mods;
    state.locked = xkb.locked_mods;
    char keys[32];
    XQueryKeymap(display_, keys);
    for (int key = 0; key < 256; ++key) {
      if (keys[key / 8] & (1 << (key % 8))) state.keys_down.push_back(key);
    }
    return state;
  }

  void set_caps_lock(bool on) {
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(display_, False);
  }

  static void type(x11_input& input, const std::u32string& text) {
    for (const char32_t c : text) input.keyboard_event(true, k_unicode, c);
  }

  static x11_testing::xvfb* server_;
  Display* display_ = nullptr;
};

x11_testing::xvfb* KeyboardInput::server_ = nullptr;

TEST_F(KeyboardInput, TextArrivesAsTypedAndTheModifiersAreAsBefore) {
  struct Case {
    const char* layout;
    bool caps_lock;
    std::u32string text;
  };
  const Case cases[] = {
      {"us", false, U"Hello, World! 1+1=2 @#~ {}|\"<>?"},
      {"us", true, U"Caps: aBc 1! zZ"},
      {"de", false, U"Grüße @ 10 € zY é è ê ^ É Ô ß"},
      {"de", true, U"aB@€é"},
      {"fr", false, U"Noël à Paris: 5 € @ ê ë ô 1234 Ê"},
      {"fr", true, U"aBô1"},
  };
  run_with_main_loop([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.layout) + (c.caps_lock ? " with Caps Lock: " : ": ") + utf8_of(c.text));
      use_layout(c.layout);
      set_caps_lock(c.caps_lock);
      recorder window(server_->display());
      ASSERT_TRUE(window.ready());
      const keyboard_state before = state();
      x11_input input;
      type(input, c.text);
      settle();
      EXPECT_EQ(window.text_like(utf8_of(c.text)), utf8_of(c.text));
      // Every character put back what it pressed, not only the end of the
      // input.
      EXPECT_EQ(describe(state()), describe(before));
      set_caps_lock(false);
    }
  });
}

TEST_F(KeyboardInput, CharactersTheLayoutCannotTypeAreLoggedAndLeftOut) {
  use_layout("us");
  run_with_main_loop([&] {
    recorder window(server_->display());
    ASSERT_TRUE(window.ready());
    vexa_testing::log_catcher log({"mac_input: no mapping"});
    {
      x11_input input;
      type(input, U"a中é\x01" U"b");
      // A key symbol the layout has no key for.
      input.keyboard_event(true, k_keysym, XK_eacute);
    }
    settle();
    EXPECT_EQ(window.text_like("ab"), "ab");
    const std::vector<std::string> want = {"mac_input: no mapping for key: 20013", "mac_input: no mapping for key: 233",
                                           "mac_input: no mapping for key: 1", "mac_input: no mapping for key: 233"};
    EXPECT_EQ(log.snapshot(), want);
  });
}

TEST_F(KeyboardInput, WithoutDeadKeyHandlingEachCharacterIsOneKey) {
  const vexa_testing::flag_switch dead_keys("2020-03-28 LIB-1101 implement dead keys handling on macos", false);
  use_layout("de");
  run_with_main_loop([&] {
    recorder window(server_->display());
    ASSERT_TRUE(window.ready());
    const keyboard_state before = state();
    vexa_testing::log_catcher log({"mac_input: unicode", "mac_input: utf16"});
    x11_input input;
    // e acute needs the dead key; a lone surrogate is no character.
    type(input, U"a@\u20ACZ\u00E9\xD800" U"b");
    settle();
    EXPECT_EQ(window.text_like("a@\u20ACZb"), "a@\u20ACZb");
    EXPECT_EQ(describe(state()), describe(before));
    const std::vector<std::string> want = {"mac_input: unicode not found", "mac_input: utf16 not found"};
    EXPECT_EQ(log.snapshot(), want);
  });
}

TEST_F(KeyboardInput, KeySymbolsPressKeysAndModifiersAsTheViewerHoldsThem) {
  use_layout("us");
  run_with_main_loop([&] {
    recorder window(server_->display());
    ASSERT_TRUE(window.ready());
    x11_input input;
    const auto key = [&](uint32_t keysym, bool down) { input.keyboard_event(down, k_keysym, keysym); };
    const auto tap = [&](uint32_t keysym) {
      key(keysym, true);
      key(keysym, false);
    };
    // The viewer's Shift is pressed on the display; the key symbol's case
    // picks no modifier, so 'A' alone types the key's own 'a'.
    key(XK_Shift_L, true);
    tap('a');
    key(XK_Shift_L, false);
    tap('A');
    // Past 0xFFFF only the low 16 bits count.
    tap(0x1000062);
    settle();
    EXPECT_EQ(window.text_like("Aab"), "Aab");

    struct Case {
      const char* name;
      uint32_t keysym;
      unsigned mods_while_held;
    };
    const Case cases[] = {
        {"Alt presses Alt", XK_Alt_L, Mod1Mask},
        {"right Alt presses Alt too", XK_Alt_R, Mod1Mask},
        {"Super presses Super", XK_Super_L, Mod4Mask},
        {"Meta presses Super", XK_Meta_L, Mod4Mask},
        {"Control presses Control", XK_Control_R, ControlMask},
        {"Hyper only sets a flag", XK_Hyper_L, 0},
        {"Caps Lock is left to the display's lock", XK_Caps_Lock, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      key(c.keysym, true);
      settle();
      EXPECT_EQ(state().mods, c.mods_while_held);
      // Pressing it again posts nothing more.
      key(c.keysym, true);
      key(c.keysym, false);
      settle();
      EXPECT_EQ(describe(state()), describe({}));
    }

    // A character typed while Hyper is held keeps the flag and presses no
    // key for it; a character's release types it as its press does.
    window.clear();
    key(XK_Hyper_L, true);
    input.keyboard_event(false, k_unicode, 'x');
    key(XK_Hyper_L, false);
    settle();
    EXPECT_EQ(window.text_like("x"), "x");
    EXPECT_EQ(describe(state()), describe({}));
  });
}

TEST_F(KeyboardInput, KeysAndModifiersHeldAtTheEndAreReleased) {
  use_layout("us");
  run_with_main_loop([&] {
    {
      x11_input input;
      input.keyboard_event(true, k_keysym, XK_Shift_L);
      input.keyboard_event(true, k_keysym, XK_Alt_L);
      input.keyboard_event(true, k_keysym, 'b');
      settle();
      const keyboard_state held = state();
      EXPECT_EQ(held.mods, static_cast<unsigned>(ShiftMask | Mod1Mask));
      EXPECT_EQ(held.keys_down.size(), 3u) << describe(held);
    }
    settle();
    EXPECT_EQ(describe(state()), describe({}));
  });
}

}  // namespace
