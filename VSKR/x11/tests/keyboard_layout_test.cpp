#include "vskr_x11/keyboard_layout.h"

#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros (None, Bool) would take.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform_x11/main_loop.h"
#include "testing/log_catcher.h"
#include "vskr/engine/debug_log.h"
#include "x11_testing/x_servers.h"

namespace {

using vskr::x11::key_sequence;
using vskr::x11::key_stroke;
namespace modifier = vskr::x11::modifier;

// One Xvfb for the program: the main loop keeps its connection to the
// display it opened first.
class KeyboardLayout : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The detail lines run too, and the scans can be counted.
    ::setenv("QUOR_VSKR_DEBUG", "0x40", 1);
    vskr::init_log();
    server_ = new x11_testing::xvfb("640x480x24");
    ::setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->errors(); }

  static void use_layout(const std::string& layout) {
    x11_testing::run_x_tool(*server_, {"setxkbmap", layout});
  }

  // The key code that the server's core keymap gives keysym, read on a
  // connection of the test's own (a fresh one, as Xlib keeps the mapping
  // it read first).
  static uint16_t key_of(KeySym keysym) {
    Display* display = XOpenDisplay(server_->display().c_str());
    EXPECT_NE(display, nullptr);
    if (!display) return 0;
    const KeyCode code = XKeysymToKeycode(display, keysym);
    XCloseDisplay(display);
    EXPECT_NE(code, 0) << "no key for keysym " << keysym;
    return code;
  }

  static key_sequence sequence_for(uint32_t character, uint64_t modifiers) {
    key_sequence strokes;
    platform_x11::main_loop::get().run_sync([&] { strokes = vskr::x11::key_sequence_for(character, modifiers); });
    return strokes;
  }

  static x11_testing::xvfb* server_;
};

x11_testing::xvfb* KeyboardLayout::server_ = nullptr;

std::string describe(const key_sequence& strokes) {
  std::string text = "[";
  for (const key_stroke& stroke : strokes) {
    text += " {0x" + std::to_string(stroke.modifiers) + ", " + std::to_string(stroke.key_code) + "}";
  }
  return text + " ]";
}

struct stroke_by_keysym {
  uint64_t modifiers;
  KeySym keysym;
};

TEST_F(KeyboardLayout, SequencesForCharactersFollowTheDisplaysLayout) {
  struct Case {
    const char* layout;
    const char* name;
    uint32_t character;
    uint64_t modifiers;
    std::vector<stroke_by_keysym> strokes;
  };
  const uint64_t caps = modifier::caps_lock;
  const uint64_t shift = modifier::shift;
  const uint64_t option = modifier::option;
  const Case cases[] = {
      {"us", "a as it is", 'a', 0, {{0, XK_a}}},
      {"us", "A needs Shift", 'A', 0, {{shift, XK_a}}},
      {"us", "A under Caps Lock", 'A', caps, {{caps, XK_a}}},
      {"us", "a under Caps Lock adds Shift", 'a', caps, {{caps | shift, XK_a}}},
      {"us", "a while Shift is held drops it", 'a', shift, {{0, XK_a}}},
      {"us", "@ is Shift 2", '@', 0, {{shift, XK_2}}},
      {"us", "no dead keys: e acute cannot be typed", 0xE9, 0, {}},
      {"us", "a CJK character cannot be typed", 0x4E2D, 0, {}},
      {"us", "a control character cannot be typed", 0x01, 0, {}},
      {"de", "@ is AltGr q", '@', 0, {{option, XK_q}}},
      {"de", "euro is AltGr e", 0x20AC, 0, {{option, XK_e}}},
      {"de", "z sits where us has y", 'z', 0, {{0, XK_z}}},
      {"de", "umlaut has a key", 0xFC, 0, {{0, XK_udiaeresis}}},
      {"de", "e acute is dead acute, e", 0xE9, 0, {{0, XK_dead_acute}, {0, XK_e}}},
      {"de", "capital E acute is dead acute, Shift e", 0xC9, 0, {{0, XK_dead_acute}, {shift, XK_e}}},
      {"de", "e grave is Shift dead grave, e", 0xE8, 0, {{shift, XK_dead_acute}, {0, XK_e}}},
      {"de", "e circumflex is dead circumflex, e", 0xEA, 0, {{0, XK_dead_circumflex}, {0, XK_e}}},
      {"de", "the circumflex itself is dead circumflex, space", '^', 0, {{0, XK_dead_circumflex}, {0, XK_space}}},
      {"de", "a CJK character cannot be typed", 0x4E2D, 0, {}},
      {"fr", "euro is AltGr e", 0x20AC, 0, {{option, XK_e}}},
      {"fr", "@ is AltGr a grave", '@', 0, {{option, XK_agrave}}},
      {"fr", "digits need Shift", '1', 0, {{shift, XK_ampersand}}},
      {"fr", "e acute has a key", 0xE9, 0, {{0, XK_eacute}}},
      {"fr", "e circumflex is dead circumflex, e", 0xEA, 0, {{0, XK_dead_circumflex}, {0, XK_e}}},
      {"fr", "e diaeresis is Shift dead diaeresis, e", 0xEB, 0, {{shift, XK_dead_circumflex}, {0, XK_e}}},
      {"fr", "o circumflex under Caps Lock keeps the lock on the dead key", 0xF4, caps,
       {{caps, XK_dead_circumflex}, {0, XK_o}}},
  };
  std::string layout;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.name);
    if (layout != c.layout) {
      layout = c.layout;
      use_layout(layout);
    }
    key_sequence want;
    for (const stroke_by_keysym& stroke : c.strokes) want.push_back({stroke.modifiers, key_of(stroke.keysym)});
    const key_sequence got = sequence_for(c.character, c.modifiers);
    EXPECT_EQ(describe(got), describe(want));
  }
}

TEST_F(KeyboardLayout, OlderLookupGivesOneKeyAndTheModifiersItNeeds) {
  struct Case {
    const char* layout;
    const char* name;
    uint16_t code_unit;
    uint64_t modifiers;
    KeySym keysym;  // NoSymbol: no key, 0xFFFF
    uint64_t modifiers_after;
  };
  const Case cases[] = {
      {"us", "A needs Shift", 'A', 0, XK_a, modifier::shift},
      {"us", "a under Caps Lock adds Shift", 'a', modifier::caps_lock, XK_a,
       modifier::caps_lock | modifier::shift},
      {"us", "e acute has no key and leaves the modifiers", 0xE9, modifier::control, NoSymbol, modifier::control},
      {"de", "@ is AltGr q", '@', 0, XK_q, modifier::option},
      {"fr", "e acute has a key", 0xE9, 0, XK_eacute, 0},
  };
  std::string layout;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.name);
    if (layout != c.layout) {
      layout = c.layout;
      use_layout(layout);
    }
    uint64_t modifiers = c.modifiers;
    uint16_t key = 0;
    platform_x11::main_loop::get().run_sync([&] { key = vskr::x11::key_code_for(c.code_unit, modifiers); });
    EXPECT_EQ(key, c.keysym == NoSymbol ? 0xFFFF : key_of(c.keysym));
    EXPECT_EQ(modifiers, c.modifiers_after);
  }
}

TEST_F(KeyboardLayout, EachLayoutIsScannedOnceAndSwitchingBackFindsItScanned) {
  ASSERT_TRUE(vskr::debug_on(vskr::debug::encoder_out_kbd));
  vexa_testing::log_catcher log({"key_map: scanning keyboard"});
  // Layouts no other test of the program uses, where q sits elsewhere.
  for (const char* layout : {"gb", "be", "gb", "be"}) {
    SCOPED_TRACE(layout);
    use_layout(layout);
    const key_sequence want{{0, key_of(XK_q)}};
    EXPECT_EQ(describe(sequence_for('q', 0)), describe(want));
  }
  const std::vector<std::string> lines = log.snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(",gb,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(",be,"), std::string::npos) << lines[1];
}

}  // namespace
