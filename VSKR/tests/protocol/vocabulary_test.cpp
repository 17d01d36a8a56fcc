/*
 * Checks the names, settings records and small decisions that the rest of the protocol builds on.
 * Encoder settings travel in a netbuf used as a stack, so the value pushed last is popped first,
 * and tests that build or take apart a packet by hand follow that order. Where behaviour depends
 * on a runtime flag, a flag_switch holds the flag for the scope around the call. The remaining
 * tests compare plain functions with tables of literal results.
 */
#include "vskr/protocol/vocabulary.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/net-buffers/packet.h"
#include "testing/flag_switch.h"

namespace {

TEST(Vocabulary, EncodingNames) {
  struct Case {
    int32_t number;
    const char* name;
  };
  // Numbers without a name fall back to digits: decimal for 2, and for negative ones the 32-bit
  // pattern in hex, so -138 becomes ffffff76.
  for (const Case& c : {Case{0, "Raw"}, Case{16, "ZRLE"}, Case{19, "JPG"}, Case{-139, "ZipClipboard"},
                        Case{-240, "XCursor"}, Case{123, "BackBuffer"}, Case{2, "2"}, Case{-138, "ffffff76"},
                        Case{-141, "ffffff73"}}) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(vskr::encoding_to_string(c.number), c.name);
  }
}

TEST(Vocabulary, DriverKindsAndFilterFieldsFromText) {
  struct Case {
    const char* text;
    uint32_t kind;
  };
  // Both names and digits are accepted, names in exact case and digits up to 8. Kind 0 is the
  // result for whatever is not recognised, so "0", "9" and "auto" look alike to the caller.
  for (const Case& c : {Case{"stream", 6}, Case{"Stream", 0}, Case{"9", 0}, Case{"-1", 0}, Case{"0", 0},
                        Case{"8", 8}, Case{"magnification", 8}, Case{"", 0}, Case{"auto", 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vskr::desktop_driver_kind_from_string(c.text), c.kind);
  }
  EXPECT_EQ(vskr::desktop_driver_kind_to_string(5), "duplication");
  EXPECT_EQ(vskr::desktop_driver_kind_to_string(9), "");
  EXPECT_EQ(vskr::filter_field_from_string("ex_style"), 6u);
  EXPECT_EQ(vskr::filter_field_from_string("Title"), 0u);
}

// Values are picked so that a lossy packet form would show: the window number needs more than 32
// bits, the region has a negative x, and the filters include entries with empty lists.
vskr::encoder_settings full_settings() {
  vskr::encoder_settings s;
  s.control_mouse = true;
  s.use_win95power = false;
  s.swap_mouse23_buttons = true;
  s.select_monitor = 2;
  s.select_window = 0x123456789ULL;
  s.select_region = {-5, 7, 640, 480};
  s.aux_value = 9;
  s.whiteboard_timeout = 30;
  s.whiteboard_file = "/tmp/pointer.png";
  s.black_screen_text = "please wait";
  s.black_timeout = 44;
  s.desktop_driver = 6;
  s.app_filter = {vskr::app_filter_rule::or_, 0, "", {{vskr::app_filter_rule::check, 2, "/bin/a", {}},
                                                     {vskr::app_filter_rule::deny, 0, "", {}}}};
  s.key_filters = {{65, {1, 3, 2}, true}, {66, {}, false}};
  return s;
}

TEST(EncoderSettings, PacketFormRoundTrips) {
  netbuf packet;
  const vskr::encoder_settings sent = full_settings();
  vskr::encoder_settings_push(packet, sent);
  vskr::encoder_settings received;
  vskr::encoder_settings_pop(packet, received);
  EXPECT_EQ(received, sent);
  // The pop has to take exactly what the push added, or leftovers would be read as part of the
  // next record.
  EXPECT_TRUE(packet.empty());
}

// use_win95power travels negated under key 24, as the last pushed pair
// before the count shows.
TEST(EncoderSettings, Win95PowerTravelsNegated) {
  netbuf packet;
  vskr::encoder_settings settings;  // use_win95power on by default
  vskr::encoder_settings_push(packet, settings);
  unsigned int count = 0;
  vexa_packet<unsigned int>::pop(packet, count);
  // Stops on a wrong count, since the loop pops that many pairs.
  ASSERT_EQ(count, 18u);
  for (unsigned int i = 0; i < count; ++i) {
    // Starts as true, the opposite of what key 24 must bring. Within a pair the value is popped
    // before the key.
    bool value = true;
    long long key = 0;
    vexa_packet<bool>::pop(packet, value);
    vexa_packet<long long>::pop(packet, key);
    if (key == 24) {
      EXPECT_FALSE(value);
    }
  }
}

// A packet written without the filters and black_timeout leaves them as
// the record had them; a key sent twice keeps its first value read, and a
// missing key reads as false.
TEST(EncoderSettings, ShortPacketKeepsTheLaterFields) {
  // Pushes run backwards from the reading order: the count pushed last is read first, and the
  // driver pushed first is read last. After the driver the packet is empty.
  netbuf packet;
  vexa_packet<long long>::push(packet, 6);  // desktop_driver
  vexa_packet<int>::push(packet, 20);       // whiteboard_timeout
  vexa_packet<int>::push(packet, 3);        // aux_value
  vexa_packet<std::string>::push(packet, "file");
  vexa_packet<std::string>::push(packet, "");
  vexa_packet<int>::push(packet, 1);
  vexa_packet<unsigned long long>::push(packet, 0ULL);
  vexa_packet<unsigned long long>::push(packet, 0ULL);
  vexa_packet<long long>::push(packet, 1);
  vexa_packet<bool>::push(packet, false);
  vexa_packet<long long>::push(packet, 1);
  // Of the two pairs with key 1, this one was pushed later and is therefore read first, so
  // control_mouse becomes true.
  vexa_packet<bool>::push(packet, true);
  vexa_packet<unsigned int>::push(packet, 2u);
  vskr::encoder_settings received;
  vskr::encoder_settings_pop(packet, received);
  EXPECT_TRUE(received.control_mouse);
  EXPECT_FALSE(received.disable_background);  // missing: false
  EXPECT_TRUE(received.use_win95power);       // missing key 24 reads false, negated
  EXPECT_EQ(received.desktop_driver, 6u);
  EXPECT_EQ(received.whiteboard_file, "file");
  EXPECT_TRUE(received.app_filter.children.empty());
  EXPECT_TRUE(received.key_filters.empty());
  // The record's own default, untouched by the pop.
  EXPECT_EQ(received.black_timeout, 10);
}

TEST(EncoderSettings, MarkObsoleteChangesNearlyEverything) {
  vskr::encoder_settings settings;
  // Starts from the defaults, where use_win95power is on, so its false below is a change made by
  // the call.
  settings.mark_obsolete();
  EXPECT_TRUE(settings.control_keyboard);
  EXPECT_FALSE(settings.disable_background);
  EXPECT_FALSE(settings.use_win95power);
  EXPECT_TRUE(settings.disable_local);
  EXPECT_TRUE(settings.swap_mouse23_buttons);
  EXPECT_TRUE(settings.local_block_allowed);  // kept
  EXPECT_EQ(settings.select_monitor, -2);
  EXPECT_EQ(settings.select_window, UINT64_MAX);
  EXPECT_EQ(settings.select_region.packed(), UINT64_MAX);
  EXPECT_EQ(settings.aux_value, 1);
  EXPECT_EQ(settings.whiteboard_timeout, 9);
  EXPECT_EQ(settings.black_timeout, 9);
  EXPECT_EQ(settings.whiteboard_file, ".obsolete");
}

TEST(Monitors, EntriesRoundTripAndBoundsSkipNegativeSizes) {
  const std::vector<vskr::monitor_entry> monitors = {
      {{0, 0, 1920, 1080}, false}, {{1920, -200, 1280, 1024}, true}, {{-5000, -5000, -1, 10}, true}};
  netbuf packet;
  vskr::monitor_entry_push(packet, monitors[1]);
  vskr::monitor_entry back;
  vskr::monitor_entry_pop(packet, back);
  EXPECT_EQ(back, monitors[1]);
  // The first two monitors span x 0 to 3200 and y -200 to 1080, hence 3200x1280. Counting the
  // third, whose width is -1, would pull the origin to -5000.
  EXPECT_EQ(vskr::monitors_bounds(monitors), (vexa_abi::Rect{0, -200, 3200, 1280}));
  EXPECT_EQ(vskr::selected_monitors_bounds(monitors), (vexa_abi::Rect{1920, -200, 1280, 1024}));
  // No monitors give an empty rectangle at the origin.
  EXPECT_EQ(vskr::monitors_bounds({}), (vexa_abi::Rect{0, 0, 0, 0}));
}

TEST(LocalInput, BlockedByDisableLocalOrBlackScreenBehindItsFlag) {
  struct Case {
    bool allowed, disable_local, black_screen, flag, blocked;
  };
  // Without permission nothing blocks. With it disable_local is enough by itself, while a black
  // screen counts just when the flag is on.
  for (const Case& c : {Case{false, true, true, true, false}, Case{true, true, false, false, true},
                        Case{true, false, true, false, false}, Case{true, false, true, true, true},
                        Case{true, false, false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.allowed) + std::to_string(c.disable_local) + std::to_string(c.black_screen) +
                 std::to_string(c.flag));
    // Must stay alive until local_input_blocked has returned.
    vexa_testing::flag_switch flag("2019-01-21 LIB-980 disable local input when black screen is enabled", c.flag);
    vskr::encoder_settings settings;
    settings.local_block_allowed = c.allowed;
    settings.disable_local = c.disable_local;
    // A black screen is on when its text is not empty.
    settings.black_screen_text = c.black_screen ? "wait" : "";
    EXPECT_EQ(vskr::local_input_blocked(settings), c.blocked);
  }
}

TEST(StripNonLatin1, FlagDecidesWhatIsDropped) {
  // With the flag on, the euro sign and U+0080 are dropped, while U+0085 and U+009A stay. With it
  // off, nothing is dropped and the euro sign U+20AC is cut to its low byte AC.
  const std::u32string text = U"a\u00E9\u20AC\u0085\u009A\u0080";
  {
    // Sits in a block of its own, so that this switch is gone before the next one sets the same
    // flag.
    vexa_testing::flag_switch flag("2021-11-08 LIB-1215 fix strip non latin1 depr", true);
    EXPECT_EQ(vskr::strip_non_latin1(text), "a\xE9\x85\x9A");
  }
  vexa_testing::flag_switch flag("2021-11-08 LIB-1215 fix strip non latin1 depr", false);
  EXPECT_EQ(vskr::strip_non_latin1(text), "a\xE9\xAC\x85\x9A\x80");
}

quorjson::element json(const char* text) {
  quorjson::element value;
  quorjson::element::parse_json(value, text, static_cast<int32_t>(std::strlen(text)));
  return value;
}

TEST(Resolution, FirstFittingEntryOrTheLast) {
  struct Case {
    const char* local;
    const char* remote;
    bool scale_aware;
    bool ok;
    int64_t w, h;
  };
  const char* values = R"({"values":[{"w":1920,"h":1080},{"w":1280,"h":720},{"w":800,"h":600}]})";
  // An entry fits when neither side exceeds the wanted size, so 1300x800 skips 1920x1080 and takes
  // 1280x720. With scale awareness 200 % divides each side by the square root of 2, not by 2. A
  // missing height, an empty list, a "values" that is no array or a broken first entry makes the
  // call fail, even if a later entry would fit.
  for (const Case& c : {
           Case{R"({"w":1300,"h":800})", values, false, true, 1280, 720},
           Case{R"({"w":640,"h":480})", values, false, true, 800, 600},
           Case{R"({"w":1920,"h":1080})", values, false, true, 1920, 1080},
           // At 200 % the wanted 1300x800 is 919x565 at 100 %: nothing fits.
           Case{R"({"w":1300,"h":800,"scale":200})", values, true, true, 800, 600},
           Case{R"({"w":1300,"h":800,"scale":200})", values, false, true, 1280, 720},
           Case{R"({"w":1300})", values, false, false, 0, 0},
           Case{R"({"w":1300,"h":800})", R"({"values":[]})", false, false, 0, 0},
           Case{R"({"w":1300,"h":800})", R"({"values":{}})", false, false, 0, 0},
           Case{R"({"w":1300,"h":800})", R"({"values":[{"w":1},{"w":2,"h":2}]})", false, false, 0, 0},
       }) {
    SCOPED_TRACE(std::string(c.local) + " " + c.remote);
    quorjson::element out;
    ASSERT_EQ(vskr::resolution::calculate_optimal(json(c.local), json(c.remote), c.scale_aware, out), c.ok);
    // After a failure out is not looked at, as its w and h need not exist.
    if (!c.ok) continue;
    EXPECT_EQ(*out.c_get("w")->c_number(), c.w);
    EXPECT_EQ(*out.c_get("h")->c_number(), c.h);
  }
}

TEST(Hook, KeepsTheFunction) {
  // Static, so the lambda can count without a capture.
  static int called = 0;
  vskr::set_hook([] { ++called; });
  vskr::get_hook()();
  EXPECT_EQ(called, 1);
  // Leaves no hook behind for tests that run later in the same process.
  vskr::set_hook(nullptr);
}

}  // namespace
