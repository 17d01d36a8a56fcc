#include "vskr/viewer/input_proxy.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "keys/keymap.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/viewer/input_proxy_impl.h"
#include "vskr/viewer/input_proxy_qt_keys.h"

namespace {

namespace qt = vskr::qt;

const char* const k_current_keys = "2020-05-27 LIB-1107 reimplement keys handling on macos";
const char* const k_prefer_qt_key = "2020-06-23 LIB-1117 prefer rfb_key to rfb_key_w";
const char* const k_direct_keys = "2022-08-17 LIB-1269 allow direct keys in qt input proxy";
const char* const k_dead_keys = "2020-03-28 LIB-1099 reimplement dead keys handling on macos";

// The decoder's side as the proxy sees it: what reached it, one line each.
class recording_sink : public vskr::input_proxy {
public:
  void visible(bool on) override { events.push_back(std::string("visible ") + (on ? "1" : "0")); }
  void focus(bool on) override { events.push_back(std::string("focus ") + (on ? "1" : "0")); }
  void pointer(int32_t x, int32_t y, uint32_t mask) override {
    events.push_back("pointer " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(mask));
  }
  void key(int32_t method, bool down, uint32_t key) override {
    char line[64];
    std::snprintf(line, sizeof line, "%s %s 0x%x", method == 0 ? "sym" : "uni", down ? "down" : "up", key);
    events.emplace_back(line);
  }
  bool unicode_enabled() override { return unicode; }
  void view_event(int32_t&) override {}

  std::vector<std::string> events;
  bool unicode = true;
};

using lines = std::vector<std::string>;

// One Qt key event as a view delivers it; without native values it is one
// that QML made (-1 and -1).
struct key {
  int32_t type;
  int32_t qt_key;
  int32_t modifiers = 0;
  uint32_t character = 0;
  int32_t native_key = -1;
  int32_t native_modifiers = -1;
};
key press(int32_t qt_key, uint32_t character = 0, int32_t modifiers = 0, int32_t native_key = -1,
          int32_t native_modifiers = -1) {
  return {qt::KeyPress, qt_key, modifiers, character, native_key, native_modifiers};
}
key release(int32_t qt_key, uint32_t character = 0, int32_t modifiers = 0, int32_t native_key = -1,
            int32_t native_modifiers = -1) {
  return {qt::KeyRelease, qt_key, modifiers, character, native_key, native_modifiers};
}

struct KeyCase {
  const char* name;
  bool unicode;
  std::vector<key> keys;
  lines sent;
};

class InputProxy : public testing::Test {
protected:
  InputProxy() : sink_(*new recording_sink), sink_holder_(&sink_) {}

  vskr::input_proxy_qt& proxy() {
    if (!proxy_) make();
    return *proxy_;
  }
  void make(const std::string& direct_keys = {}) {
    proxy_ = new vskr::input_proxy_qt(sink_holder_, direct_keys, [this] { return right_alt_; });
    holder_ = vexa_abi::refc_obj<vexa_abi::input_event_ifc>(proxy_);
  }
  void send(const std::vector<key>& keys) {
    for (const key& k : keys) {
      proxy().qt_key_event(k.type, k.qt_key, k.modifiers, k.character, k.native_key, k.native_modifiers);
    }
  }
  void mouse(int32_t type, int32_t x, int32_t y, int32_t buttons) {
    const vexa_abi::Point at{x, y};
    proxy().qt_mouse_event(type, &at, buttons);
  }
  lines taken() { return std::exchange(sink_.events, {}); }
  void run_key_cases(const std::vector<KeyCase>& cases);

  vexa_testing::flag_switch current_keys_{k_current_keys, true};
  vexa_testing::flag_switch prefer_qt_key_{k_prefer_qt_key, true};
  vexa_testing::flag_switch direct_keys_{k_direct_keys, true};
  recording_sink& sink_;
  vexa::refc_obj<vskr::input_proxy> sink_holder_;
  bool right_alt_ = false;
  vskr::input_proxy_qt* proxy_ = nullptr;
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> holder_;
};

TEST(InputProxyTables, QtKeysMapToTheirKeysymsAndOthersToThemselves) {
  struct Case {
    int32_t qt_key;
    uint32_t keysym;
  };
  const Case cases[] = {
      {qt::Key_Escape, 0xFF1B},   {qt::Key_Tab, 0xFF09},        {qt::Key_Backtab, 0xFE20},
      {qt::Key_Backspace, 0xFF08}, {qt::Key_Return, 0xFF0D},    {qt::Key_Enter, 0xFF8D},
      {qt::Key_Insert, 0xFF63},   {qt::Key_Delete, 0xFFFF},     {qt::Key_Pause, 0xFF13},
      {qt::Key_Print, 0xFF61},    {qt::Key_SysReq, 0x1007FF00}, {qt::Key_Clear, 0xFF9D},
      {qt::Key_Home, 0xFF50},     {qt::Key_End, 0xFF57},        {qt::Key_Left, 0xFF51},
      {qt::Key_Up, 0xFF52},       {qt::Key_Right, 0xFF53},      {qt::Key_Down, 0xFF54},
      {qt::Key_PageUp, 0xFF55},   {qt::Key_PageDown, 0xFF56},   {qt::Key_Shift, 0xFFE1},
      {qt::Key_Control, 0xFFE3},  {qt::Key_Meta, 0xFFE7},       {qt::Key_Alt, 0xFFE9},
      {qt::Key_CapsLock, 0xFFE5}, {qt::Key_NumLock, 0xFF7F},    {qt::Key_ScrollLock, 0xFF14},
      {qt::Key_F1, 0xFFBE},       {qt::Key_F1 + 5, 0xFFC3},     {qt::Key_F12, 0xFFC9},
      {qt::Key_Super_L, 0xFFEB},  {qt::Key_Super_R, 0xFFEC},    {qt::Key_Menu, 0xFF67},
      {qt::Key_Hyper_L, 0xFFED},  {qt::Key_Hyper_R, 0xFFEE},    {qt::Key_Help, 0xFF6A},
      {qt::Key_AltGr, 0xFFEA},    {qt::Key_Space, 0x20},        {qt::Key_Comma, 0x2C},
      {qt::Key_Period, 0x2E},     {qt::Key_Asterisk, 0xFFAA},   {qt::Key_Plus, 0xFFAB},
      {qt::Key_Minus, 0xFFAD},    {qt::Key_Slash, 0xFFAF},      {qt::Key_Equal, 0xFFBD},
      // Outside the table: the key's own value.
      {qt::Key_A, 0x41},          {0xE9, 0xE9},                 {qt::Key_F12 + 1, 0x0100003C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qt_key);
    EXPECT_EQ(vskr::qt_key_to_keysym(c.qt_key), c.keysym);
  }
}

TEST(InputProxyTables, CharactersModifierBitsAndModifierNames) {
  const std::pair<uint32_t, uint32_t> characters[] = {{9, 0xFF09}, {13, 0xFF0D}, {32, 0x20}, {8, 0xFF08},
                                                      {127, 0xFFFF}, {'a', 0}, {0x1B, 0}, {0xE9, 0}};
  for (const auto& [character, keysym] : characters) {
    SCOPED_TRACE(character);
    EXPECT_EQ(vskr::char_to_keysym(character), keysym);
  }
  const std::pair<int32_t, uint32_t> bits[] = {{qt::Key_Shift, 0x02000000}, {qt::Key_Control, 0x04000000},
                                               {qt::Key_Meta, 0x10000000},  {qt::Key_Alt, 0x08000000},
                                               {qt::Key_AltGr, 0x0C000000}, {qt::Key_CapsLock, 0},
                                               {qt::Key_A, 0}};
  for (const auto& [qt_key, bit] : bits) {
    SCOPED_TRACE(qt_key);
    EXPECT_EQ(vskr::qt_modifier_bit(qt_key), bit);
  }
  EXPECT_EQ(vskr::qt_modifier_names(0), "No modifier");
  EXPECT_EQ(vskr::qt_modifier_names(0x7E000000), "|Shift|Ctrl|Alt|Meta|keypad|X11 Mode_switch");
  EXPECT_EQ(vskr::qt_modifier_names(qt::MetaModifier | qt::ShiftModifier), "|Shift|Meta");
}


void InputProxy::run_key_cases(const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    sink_.unicode = c.unicode;
    send(c.keys);
    EXPECT_EQ(taken(), c.sent);
  }
}

TEST_F(InputProxy, QtKeysBecomeKeysymsOrUnicodeAndReleaseWhatTheyPressed) {
  const std::vector<KeyCase> cases = {
      {"letter without character, no Shift", true, {press(qt::Key_A), release(qt::Key_A)}, {"sym down 0x61", "sym up 0x61"}},
      {"letter without character, Shift held",
       true,
       {press(qt::Key_A, 0, qt::ShiftModifier), release(qt::Key_A)},
       {"sym down 0x41", "sym up 0x41"}},
      {"letter typed as Unicode, no release sent", true, {press(qt::Key_A, 'a'), release(qt::Key_A, 'a')}, {"uni down 0x61"}},
      {"letter as keysym without Unicode", false, {press(qt::Key_A, 'a'), release(qt::Key_A, 'a')}, {"sym down 0x61", "sym up 0x61"}},
      {"Latin-1 character without Unicode", false, {press(0xC9, 0xE9), release(0xC9)}, {"sym down 0xe9", "sym up 0xe9"}},
      {"character beyond Latin-1 as Unicode", true, {press(0x20AC, 0x20AC)}, {"uni down 0x20ac"}},
      {"Return by its character", true, {press(qt::Key_Return, 13), release(qt::Key_Return, 13)},
       {"sym down 0xff0d", "sym up 0xff0d"}},
      {"Escape's control character is dropped for its key", true, {press(qt::Key_Escape, 0x1B), release(qt::Key_Escape)},
       {"sym down 0xff1b", "sym up 0xff1b"}},
      {"the Qt key's keysym wins over the character's", true, {press(qt::Key_Backtab, 9), release(qt::Key_Backtab)},
       {"sym down 0xfe20", "sym up 0xfe20"}},
      {"release sends the keysym of the press whatever the modifiers now",
       false,
       {press(qt::Key_A, 'A', qt::ShiftModifier), release(qt::Key_A, 'a', 0)},
       {"sym down 0x41", "sym up 0x41"}},
      {"a release without a press sends nothing", true, {release(qt::Key_A, 'a'), release(qt::Key_Escape)}, {}},
      {"Caps Lock is ignored", true, {press(qt::Key_CapsLock), release(qt::Key_CapsLock)}, {}},
      {"other event types are dropped", true, {{51, qt::Key_A, 0, 'a'}}, {}},
      {"Control (the remote Control_L) with a letter sends the letter's keysym",
       true,
       {press(qt::Key_Control, 0, qt::ControlModifier), press(qt::Key_C, 'c', qt::ControlModifier), release(qt::Key_C, 0, qt::ControlModifier),
        release(qt::Key_Control)},
       {"sym down 0xffe3", "sym down 0x63", "sym up 0x63", "sym up 0xffe3"}},
      {"a control character with Control held falls back to the key",
       true,
       {press(qt::Key_Control, 0, qt::ControlModifier), press(qt::Key_C, 0x03, qt::ControlModifier)},
       {"sym down 0xffe3", "sym down 0x63"}},
      {"modifiers go down and up once", true,
       {press(qt::Key_Shift, 0, qt::ShiftModifier), press(qt::Key_Shift, 0, qt::ShiftModifier), release(qt::Key_Shift),
        release(qt::Key_Shift)},
       {"sym down 0xffe1", "sym up 0xffe1"}},
      {"Super (Qt's Meta) is the remote Meta_L", true, {press(qt::Key_Meta), release(qt::Key_Meta)},
       {"sym down 0xffe7", "sym up 0xffe7"}},
      {"AltGr key", true, {press(qt::Key_AltGr), release(qt::Key_AltGr)}, {"sym down 0xffea", "sym up 0xffea"}},
      {"key types 1300 to 1302 run key commands", true, {{1302, 0}},
       {"sym down 0xffeb", "sym down 0x72", "sym up 0x72", "sym up 0xffeb"}},
  };
  run_key_cases(cases);
}

TEST_F(InputProxy, OlderKeyPathSyncsModifiersAndSendsCharactersAsUnicode) {
  vexa_testing::flag_switch older(k_current_keys, false);
  right_alt_ = true;
  const std::vector<KeyCase> cases = {
      {"letter as Unicode, its release only forgotten", true, {press(qt::Key_A, 'a'), release(qt::Key_A, 'a')},
       {"uni down 0x61"}},
      {"letter as its keysym without Unicode", false, {press(qt::Key_A, 'a'), release(qt::Key_A, 'a')},
       {"sym down 0x61", "sym up 0x61"}},
      {"Qt's modifiers are synchronised around the key",
       false,
       {press(qt::Key_A, 'A', qt::ShiftModifier), release(qt::Key_A, 'a', 0)},
       {"sym down 0xffe1", "sym down 0x41", "sym up 0x41", "sym up 0xffe1"}},
      {"an injected tab is ignored", true, {press(0, 9)}, {}},
      {"an injected key goes by its character's keysym", true, {press(0, 13), release(0, 13)},
       {"sym down 0xff0d", "sym up 0xff0d"}},
      {"Alt as AltGr", true, {press(qt::Key_Alt, 0, qt::AltModifier), release(qt::Key_Alt)},
       {"sym down 0xffe9", "sym down 0xffea", "sym up 0xffe9", "sym up 0xffea"}},
  };
  run_key_cases(cases);
}

TEST_F(InputProxy, WithoutThePreferenceTheCharactersKeysymWins) {
  vexa_testing::flag_switch off(k_prefer_qt_key, false);
  send({press(qt::Key_Backtab, 9), release(qt::Key_Backtab)});
  EXPECT_EQ(taken(), (lines{"sym down 0xff09", "sym up 0xff09"}));
}

TEST_F(InputProxy, AltPressedWhileTheRightAltIsHeldIsAltGr) {
  struct Case {
    const char* name;
    bool right_alt;
    uint32_t keyboard_flags;
    lines sent;
  };
  const Case cases[] = {
      {"right Alt held", true, 0, {"sym down 0xffe9", "sym down 0xffea", "sym up 0xffe9", "sym up 0xffea"}},
      {"left Alt", false, 0, {"sym down 0xffe9", "sym up 0xffe9"}},
      {"the sharing side does AltGr itself", true, 1, {"sym down 0xffe9", "sym up 0xffe9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    right_alt_ = c.right_alt;
    proxy().set_keyboard_flags(c.keyboard_flags);
    send({press(qt::Key_Alt, 0, qt::AltModifier), release(qt::Key_Alt)});
    EXPECT_EQ(taken(), c.sent);
    // The flag went with the release: plain Alt next time.
    right_alt_ = false;
    send({press(qt::Key_Alt, 0, qt::AltModifier), release(qt::Key_Alt)});
    EXPECT_EQ(taken(), (lines{"sym down 0xffe9", "sym up 0xffe9"}));
  }
}

TEST_F(InputProxy, KeyCommandsReleaseEverythingFirstThenSendTheirSequence) {
  struct Case {
    int32_t command;
    lines sent;
  };
  const lines released = {"sym up 0x61", "sym up 0xffe1", "sym up 0xffe9", "sym up 0xffea"};
  const auto after_release = [&](lines more) {
    lines all = released;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {1300, after_release({"sym down 0xffe3", "sym down 0xffe9", "sym down 0xffff", "sym up 0xffff", "sym up 0xffe9",
                            "sym up 0xffe3"})},
      {1301, after_release({"sym down 0xffeb", "sym down 0x6c", "sym up 0x6c", "sym up 0xffeb"})},
      {1302, after_release({"sym down 0xffeb", "sym down 0x72", "sym up 0x72", "sym up 0xffeb"})},
      {1307, released},
      {1399, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    make();
    sink_.unicode = false;
    right_alt_ = true;
    send({press(qt::Key_Shift, 0, qt::ShiftModifier), press(qt::Key_Alt, 0, qt::AltModifier),
          press(qt::Key_A, 'a', qt::ShiftModifier | qt::AltModifier)});
    taken();
    proxy().key_command(c.command);
    EXPECT_EQ(taken(), c.sent);
    // Whatever was released is not released again.
    proxy().release_all_keys();
    EXPECT_EQ(taken(), c.command == 1399 ? released : lines{});
  }
}

TEST_F(InputProxy, RecordingLogsTheKeysSentBetweenStartAndStop) {
  vexa_testing::log_catcher log({"input_proxy_impl"});
  sink_.unicode = false;
  proxy().key_command(1305);
  send({press(qt::Key_A, 'a'), release(qt::Key_A)});
  proxy().key_event(0x20AC, 3);
  proxy().key_command(1306);
  // A stop with only the start value logs no keys.
  proxy().key_command(1305);
  proxy().key_command(1306);
  const lines expected = {
      "input_proxy_impl: seq recording start",
      "input_proxy_impl: seq recording stop",
      "input_proxy_impl: method:0 down:1 key:0x61",
      "input_proxy_impl: method:0 down:0 key:0x61",
      "input_proxy_impl: recorded: "
      "[{\"method\":0,\"down\":1,\"key\":97},{\"method\":0,\"down\":0,\"key\":97}]",
      "input_proxy_impl: seq recording start",
      "input_proxy_impl: seq recording stop",
  };
  EXPECT_EQ(log.snapshot(), expected);
}

TEST_F(InputProxy, UnknownKeyCommandLogsAndSendsNothing) {
  vexa_testing::log_catcher log({"input_proxy_impl"});
  send({press(qt::Key_Shift, 0, qt::ShiftModifier)});
  taken();
  proxy().key_command(1303);
  EXPECT_EQ(taken(), lines{});
  EXPECT_EQ(log.snapshot(), lines{"input_proxy_impl: unknown combo"});
}

struct MouseCase {
  const char* name;
  std::vector<std::array<int32_t, 4>> events;  // type, x, y, buttons or delta
  lines sent;
};

TEST_F(InputProxy, MouseEventsBecomeButtonMasksAtTheLastPosition) {
  const MouseCase cases[] = {
      {"press and release left", {{2, 10, 20, qt::LeftButton}, {3, 11, 21, qt::LeftButton}},
       {"pointer 10,20 1", "pointer 11,21 0"}},
      {"middle and right buttons", {{2, 1, 1, qt::MiddleButton}, {4, 1, 1, qt::RightButton}}, {"pointer 1,1 2", "pointer 1,1 6"}},
      {"default mode: a release names the released buttons",
       {{2, 0, 0, qt::LeftButton | qt::RightButton}, {3, 0, 0, qt::RightButton}, {3, 0, 0, 0x8}},
       {"pointer 0,0 5", "pointer 0,0 1", "pointer 0,0 1"}},
      {"held-buttons mode: a release names the buttons still held",
       {{1200, 0, 0, 0}, {2, 0, 0, 7}, {3, 0, 0, qt::LeftButton | qt::MiddleButton}, {3, 0, 0, 7}},
       {"pointer 0,0 7", "pointer 0,0 3", "pointer 0,0 3"}},
      {"move", {{2, 0, 0, qt::LeftButton}, {5, 30, 40, qt::LeftButton}}, {"pointer 0,0 1", "pointer 30,40 1"}},
      {"wheel of one notch up", {{5, 7, 8, 0}, {31, 99, 99, 120}}, {"pointer 7,8 0", "pointer 7,8 8", "pointer 7,8 0"}},
      {"wheel of two notches down",
       {{5, 7, 8, 0}, {31, 0, 0, -240}},
       {"pointer 7,8 0", "pointer 7,8 16", "pointer 7,8 0", "pointer 7,8 16", "pointer 7,8 0"}},
      {"the smallest delta is a notch", {{31, 0, 0, 1}}, {"pointer 0,0 8", "pointer 0,0 0"}},
      {"just over one notch is two", {{31, 0, 0, 121}}, {"pointer 0,0 8", "pointer 0,0 0", "pointer 0,0 8", "pointer 0,0 0"}},
      {"no delta, no notch", {{31, 0, 0, 0}}, {}},
      {"wheel with a held button and extra bits",
       {{1202, 0, 0, 0}, {2, 5, 5, qt::LeftButton}, {31, 0, 0, 120}},
       {"pointer 5,5 33", "pointer 5,5 41", "pointer 5,5 33"}},
      {"extra bits set and cleared", {{1204, 0, 0, 0}, {5, 1, 1, 0}, {1201, 0, 0, 0}, {5, 1, 1, 0}},
       {"pointer 1,1 160", "pointer 1,1 0"}},
      {"command 1203 sends the mask with bit 0x40",
       {{2, 3, 4, qt::RightButton}, {1203, 50, 50, 0}},
       {"pointer 3,4 4", "pointer 3,4 68"}},
      {"unknown type stores the position only", {{77, 9, 9, 0}, {31, 0, 0, 8}}, {"pointer 9,9 8", "pointer 9,9 0"}},
  };
  for (const MouseCase& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    for (const auto& [type, x, y, buttons] : c.events) mouse(type, x, y, buttons);
    EXPECT_EQ(taken(), c.sent);
  }
}

TEST_F(InputProxy, DirectKeyTextGivesKeysWithTheKeysThatMustBeHeld) {
  using entries = std::vector<vskr::input_proxy_impl::direct_key>;
  struct Case {
    const char* text;
    bool flag;
    entries table;
    lines logged;
  };
  const Case cases[] = {
      {"0xFF1B+0xFFE3,word", true, {{0xFF1B, {0xFFE3}}},
       {"input_proxy: checking direct keys: 0xFF1B+0xFFE3,word", "input_proxy: invalid seq: word"}},
      {"0xFF1B+0xFFE3,word", false, {},
       {"input_proxy: checking direct keys: 0xFF1B+0xFFE3,word", "input_proxy: invalid seq: 0xFF1B",
        "input_proxy: invalid seq: 0xFFE3", "input_proxy: invalid seq: word"}},
      {" 0x41 ;0x42+ 0x43 +\r\n0x44", true, {{0x41, {}}, {0x42, {0x43}}, {0x44, {}}},
       {"input_proxy: checking direct keys:  0x41 ;0x42+ 0x43 +\r\n0x44"}},
      {"0x0+0x41;0xZZ;0x;0x1+12", true, {},
       {"input_proxy: checking direct keys: 0x0+0x41;0xZZ;0x;0x1+12", "input_proxy: invalid seq: 0x0",
        "input_proxy: invalid seq: 0xZZ", "input_proxy: invalid seq: 0x", "input_proxy: invalid seq: 12"}},
      {"", true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vexa_testing::flag_switch flag(k_direct_keys, c.flag);
    vexa_testing::log_catcher log({"input_proxy:"});
    make(c.text);
    EXPECT_EQ(proxy().direct_keys(), c.table);
    EXPECT_EQ(log.snapshot(), c.logged);
  }
}

TEST_F(InputProxy, DirectKeyCountsWhileItsHeldKeysArePressedAndSendsTheKeyInsteadOfTheCharacter) {
  make("0x61+0xFFE3");
  EXPECT_FALSE(proxy().is_direct(0x61));
  send({press(qt::Key_A, 'a'), release(qt::Key_A)});
  EXPECT_EQ(taken(), lines{"uni down 0x61"});
  send({press(qt::Key_Control, 0, qt::ControlModifier)});
  EXPECT_TRUE(proxy().is_direct(0x61));
  EXPECT_FALSE(proxy().is_direct(0x62));
  // The character is dropped, so the key itself goes as its keysym.
  send({press(0x61, 'a', qt::ControlModifier), release(0x61, 'a', qt::ControlModifier), release(qt::Key_Control)});
  EXPECT_EQ(taken(), (lines{"sym down 0xffe3", "sym down 0x61", "sym up 0x61", "sym up 0xffe3"}));
  EXPECT_FALSE(proxy().is_direct(0x61));
}

TEST_F(InputProxy, HidingDropsTheFocusAndTheKeysAndDetachCutsTheSink) {
  send({press(qt::Key_Shift, 0, qt::ShiftModifier)});
  proxy().set_visible(true);
  proxy().set_focused(true);
  EXPECT_EQ(taken(), (lines{"sym down 0xffe1", "visible 1", "focus 1"}));
  proxy().set_focused(false);
  EXPECT_EQ(taken(), (lines{"sym up 0xffe1", "focus 0"}));
  send({press(qt::Key_Shift, 0, qt::ShiftModifier)});
  proxy().set_visible(false);
  EXPECT_EQ(taken(), (lines{"sym down 0xffe1", "sym up 0xffe1", "focus 0", "visible 0"}));

  proxy().detach();
  EXPECT_EQ(taken(), (lines{"focus 0", "visible 0"}));
  EXPECT_EQ(sink_holder_.raw()->refc_count(), 1);
  const vexa_abi::Point at{1, 1};
  EXPECT_EQ(vexa_testing::thrown_text([&] { proxy().pointer_event(&at, 0); }), ":Error in 'get'");
  EXPECT_EQ(vexa_testing::thrown_text([&] { send({press(qt::Key_A, 'a')}); }), ":Error in 'get'");
  EXPECT_EQ(vexa_testing::thrown_text([&] { proxy().set_visible(true); }), ":Error in 'get'");
  EXPECT_EQ(taken(), lines{});
}

TEST_F(InputProxy, ProtocolEntriesPassStraightToTheSink) {
  const vexa_abi::Point at{-5, 7};
  proxy().pointer_event(&at, 0x81);
  proxy().key_event(0xFFE1, 1);
  proxy().key_event(0xE9, 3);
  proxy().key_event(0xE9, 2);
  proxy().key_event(0xFFE1, 0);
  EXPECT_EQ(taken(), (lines{"pointer -5,7 129", "sym down 0xffe1", "uni down 0xe9", "uni up 0xe9", "sym up 0xffe1"}));
  EXPECT_EQ(proxy().version(), 8);
  EXPECT_TRUE(proxy().supports_method(0));
  EXPECT_TRUE(proxy().supports_method(1));
  EXPECT_FALSE(proxy().supports_method(2));
}

// X key codes and states of the keys the dead-key cases press.
constexpr int32_t k_x_ae12 = 21, k_x_ad01 = 24, k_x_ad03 = 26, k_x_ad11 = 34, k_x_ac01 = 38, k_x_tlde = 49,
                  k_x_space = 65;
constexpr int32_t k_x_shift = 0x1;
constexpr int32_t k_qt_dead_acute = 0x01001251;

struct DeadKeyCase {
  const char* name;
  const char* layout;
  bool unicode;
  std::vector<key> keys;
  lines sent;
};

// The viewer's native key events through the keymap and compose table of
// the layout, as the X server of the viewer reports them.
class InputProxyDeadKeys : public InputProxy {
protected:
  void run(const std::vector<DeadKeyCase>& cases) {
    for (const DeadKeyCase& c : cases) {
      SCOPED_TRACE(c.name);
      keys::select_layout({"evdev", "pc105", c.layout, "", ""});
      keys::select_compose_locale("en_US.UTF-8");
      make();
      sink_.unicode = c.unicode;
      send(c.keys);
      EXPECT_EQ(taken(), c.sent);
    }
  }
};

TEST_F(InputProxyDeadKeys, DeadKeysComposeWithTheNextKeyOnTheViewersLayout) {
  const std::vector<DeadKeyCase> cases = {
      {"us letter", "us", true, {press(qt::Key_A, 'a', 0, k_x_ac01, 0), release(qt::Key_A, 'a', 0, k_x_ac01, 0)},
       {"uni down 0x61"}},
      {"de acute then e",
       "de",
       true,
       {press(k_qt_dead_acute, 0, 0, k_x_ae12, 0), release(k_qt_dead_acute, 0, 0, k_x_ae12, 0),
        press(qt::Key_E, 'e', 0, k_x_ad03, 0), release(qt::Key_E, 'e', 0, k_x_ad03, 0)},
       {"uni down 0xe9"}},
      {"de acute then e as a keysym",
       "de",
       false,
       {press(k_qt_dead_acute, 0, 0, k_x_ae12, 0), press(qt::Key_E, 'e', 0, k_x_ad03, 0),
        release(qt::Key_E, 'e', 0, k_x_ad03, 0)},
       {"sym down 0xe9", "sym up 0xe9"}},
      {"de grave then shifted e",
       "de",
       true,
       {press(qt::Key_Shift, 0, qt::ShiftModifier, 50, 0), press(k_qt_dead_acute, 0, qt::ShiftModifier, k_x_ae12, k_x_shift),
        press(qt::Key_E, 'E', qt::ShiftModifier, k_x_ad03, k_x_shift)},
       {"sym down 0xffe1", "uni down 0xc8"}},
      {"de circumflex then space", "de", true,
       {press(0x01001252, 0, 0, k_x_tlde, 0), press(qt::Key_Space, ' ', 0, k_x_space, 0)}, {"uni down 0x5e"}},
      {"de acute then a key it does not fit: neither is typed, the next is",
       "de",
       true,
       {press(k_qt_dead_acute, 0, 0, k_x_ae12, 0), press(0x51, 'q', 0, k_x_ad01, 0), press(0x51, 'q', 0, k_x_ad01, 0)},
       {"uni down 0x71", "uni down 0x71"}},
      {"fr circumflex then e", "fr", true,
       {press(0x01001252, 0, 0, k_x_ad11, 0), press(qt::Key_E, 'e', 0, k_x_ad03, 0)}, {"uni down 0xea"}},
      {"fr diaeresis then shifted e",
       "fr",
       true,
       {press(0x01001257, 0, qt::ShiftModifier, k_x_ad11, k_x_shift), press(qt::Key_E, 'E', qt::ShiftModifier, k_x_ad03, k_x_shift)},
       {"uni down 0xcb"}},
      {"a key held across a dead key is still released",
       "fr",
       false,
       {press(qt::Key_E, 'e', 0, k_x_ad03, 0), press(0x01001252, 0, 0, k_x_ad11, 0), release(qt::Key_E, 'e', 0, k_x_ad03, 0)},
       {"sym down 0x65", "sym up 0x65"}},
  };
  run(cases);
}

TEST_F(InputProxyDeadKeys, OlderKeyPathComposesUnlessACommandModifierIsHeld) {
  vexa_testing::flag_switch older(k_current_keys, false);
  vexa_testing::flag_switch dead_keys(k_dead_keys, true);
  const std::vector<DeadKeyCase> cases = {
      {"de acute then e", "de", true,
       {press(k_qt_dead_acute, 0, 0, k_x_ae12, 0), release(k_qt_dead_acute, 0, 0, k_x_ae12, 0),
        press(qt::Key_E, 'e', 0, k_x_ad03, 0)},
       {"uni down 0xe9"}},
      {"with Control held the dead key goes out as a key", "de", true,
       {press(qt::Key_Control, 0, qt::ControlModifier, 37, 0), press(k_qt_dead_acute, 0, qt::ControlModifier, k_x_ae12, 0x4)},
       {"sym down 0xffe3", "sym down 0x1001251"}},
  };
  run(cases);
}

TEST_F(InputProxyDeadKeys, OldestDeadKeyHandlingEatsTheUnknownKeyUntilACharacterComes) {
  vexa_testing::flag_switch older(k_current_keys, false);
  vexa_testing::flag_switch dead_keys(k_dead_keys, false);
  const std::vector<DeadKeyCase> cases = {
      {"fr circumflex then e", "fr", true,
       {press(qt::Key_unknown, 0, 0, k_x_ad11, 0), press(qt::Key_E, 'e', 0, k_x_ad03, 0)}, {"uni down 0xea"}},
      {"Control pressed while a dead key waits goes out", "fr", true,
       {press(qt::Key_unknown, 0, 0, k_x_ad11, 0), press(qt::Key_Control, 0, qt::ControlModifier, 37, 0)},
       {"sym down 0xffe3"}},
  };
  run(cases);
}

TEST_F(InputProxyDeadKeys, ADirectKeyIsNotEatenByTheDeadKeyService) {
  keys::select_layout({"evdev", "pc105", "de", "", ""});
  make("0x1001251");
  sink_.unicode = false;
  send({press(k_qt_dead_acute, 0, 0, k_x_ae12, 0), release(k_qt_dead_acute, 0, 0, k_x_ae12, 0)});
  EXPECT_EQ(taken(), (lines{"sym down 0x1001251", "sym up 0x1001251"}));
}

TEST_F(InputProxyDeadKeys, AControlCharacterWithControlHeldBecomesTheLayoutsLetter) {
  // The viewer's Control+Q arrives as the character 0x11; the layout gives
  // the letter, which goes out beside the held Control_L.
  keys::select_layout({"evdev", "pc105", "fr", "", ""});
  send({press(qt::Key_Control, 0, qt::ControlModifier, 37, 0), press(0x51, 0x11, qt::ControlModifier, k_x_ac01, 0x4)});
  EXPECT_EQ(taken(), (lines{"sym down 0xffe3", "sym down 0x71"}));
}

TEST(InputProxyCount, LiveProxiesAreCountedUntilTheLastReferenceGoes) {
  const vexa::refc_obj<vskr::input_proxy> sink(new recording_sink);
  const int32_t before = vskr::g_input_proxy_obj_count.load();
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> proxy = vskr::create_input_proxy(sink, {});
  EXPECT_EQ(vskr::g_input_proxy_obj_count.load(), before + 1);
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> frames_copy = proxy;
  proxy.reset();
  EXPECT_EQ(vskr::g_input_proxy_obj_count.load(), before + 1);
  EXPECT_EQ(frames_copy->version(), 8);
  frames_copy.reset();
  EXPECT_EQ(vskr::g_input_proxy_obj_count.load(), before);
}

}  // namespace
