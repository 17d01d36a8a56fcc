#include "keys/translate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/exception.h"
#include "keys/keymap.h"

namespace {

// X key codes of the keys the cases press (evdev codes plus 8).
constexpr uint32_t k_tlde = 49, k_ae02 = 11, k_ae12 = 21, k_ad01 = 24, k_ad03 = 26, k_ad11 = 34, k_ac01 = 38,
                   k_ab01 = 52, k_ab06 = 57, k_lfsh = 50, k_space = 65, k_ralt = 108;
constexpr uint32_t k_shift = 0x1, k_control = 0x4, k_mod1 = 0x8, k_level3 = 0x80, k_group2 = 0x2000;

// The viewer's layout and compose table for one test.
class Keys : public testing::Test {
protected:
  void use(const std::string& layout, const std::string& options = {}) {
    keys::select_layout({"evdev", "pc105", layout, "", options});
    keys::select_compose_locale("en_US.UTF-8");
  }
};

TEST_F(Keys, KeymapGivesTheKeysymOfTheLevelAndGroupTheStateSelects) {
  struct Case {
    const char* layout;
    uint32_t code;
    uint32_t state;
    uint32_t keysym;
  };
  const Case cases[] = {
      {"us", k_ac01, 0, 'a'},
      {"us", k_ac01, k_shift, 'A'},
      // The command modifiers pick no level on these keys.
      {"us", k_ac01, k_control | k_mod1, 'a'},
      {"fr", k_ac01, 0, 'q'},
      {"fr", k_ad01, 0, 'a'},
      {"de", k_ab01, 0, 'y'},
      {"de", k_ad01, k_level3, '@'},
      {"de", k_tlde, 0, 0xFE52},           // dead_circumflex
      {"de", k_ae12, k_shift, 0xFE50},     // dead_grave
      {"fr", k_ad11, k_shift, 0xFE57},     // dead_diaeresis
      {"us,de", k_ab01, k_group2, 'y'},    // the second group is German
      {"us,de", k_ab01, 0, 'z'},
      {"us", 3, 0, 0},                     // no key has that code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " code " + std::to_string(c.code) + " state " + std::to_string(c.state));
    const keys::keymap map({"evdev", "pc105", c.layout, "", ""});
    EXPECT_EQ(map.keysym(c.code, c.state), c.keysym);
  }
}

TEST_F(Keys, UnknownLayoutOrLocaleIsRefusedAndTheSelectionKept) {
  use("de");
  EXPECT_THROW(keys::select_layout({"evdev", "pc105", "no-such-layout", "", ""}), vexa::exception);
  EXPECT_THROW(keys::select_compose_locale("xx_NOWHERE.UTF-8"), vexa::exception);
  EXPECT_EQ(keys::current_keymap()->keysym(k_ab01, 0), static_cast<uint32_t>('y'));
  uint32_t state = 0, character = 0;
  EXPECT_TRUE(keys::translate_key(state, true, 0, k_tlde, character));
  EXPECT_FALSE(keys::translate_key(state, true, 0, k_ad03, character));
  EXPECT_EQ(character, 0xEAu);
}

// One key of a typed sequence and what translate_key answers for it.
struct stroke {
  uint32_t code;
  uint32_t state;
  bool pending;        // the answer: a dead key waits
  uint32_t character;  // what the key typed
};

struct Sequence {
  const char* name;
  const char* layout;
  const char* options;
  std::vector<stroke> strokes;
};

TEST_F(Keys, DeadKeysComposeWithTheirBaseKey) {
  const Sequence cases[] = {
      {"plain letter", "us", "", {{k_ac01, 0, false, 'a'}}},
      {"shifted letter", "us", "", {{k_ac01, k_shift, false, 'A'}}},
      {"key without a character", "us", "", {{3, 0, false, 0}}},
      {"de circumflex e", "de", "", {{k_tlde, 0, true, 0}, {k_ad03, 0, false, 0xEA}}},
      {"de acute e", "de", "", {{k_ae12, 0, true, 0}, {k_ad03, 0, false, 0xE9}}},
      {"de grave e", "de", "", {{k_ae12, k_shift, true, 0}, {k_ad03, 0, false, 0xE8}}},
      // The compose files of the UTF-8 locales make it the apostrophe.
      {"de acute then space", "de", "", {{k_ae12, 0, true, 0}, {k_space, 0, false, '\''}}},
      {"de circumflex then space", "de", "", {{k_tlde, 0, true, 0}, {k_space, 0, false, '^'}}},
      {"de acute then a key it does not fit",
       "de",
       "",
       {{k_ae12, 0, true, 0}, {k_ad01, 0, false, 0}, {k_ad01, 0, false, 'q'}}},
      {"de shift between dead key and base key",
       "de",
       "",
       {{k_ae12, 0, true, 0}, {k_lfsh, k_shift, true, 0}, {k_ad03, k_shift, false, 0xC9}}},
      {"de level three", "de", "", {{k_ad01, k_level3, false, '@'}}},
      {"fr circumflex e", "fr", "", {{k_ad11, 0, true, 0}, {k_ad03, 0, false, 0xEA}}},
      {"fr diaeresis capital e", "fr", "", {{k_ad11, k_shift, true, 0}, {k_ad03, k_shift, false, 0xCB}}},
      {"fr circumflex twice", "fr", "", {{k_ad11, 0, true, 0}, {k_ad11, 0, false, '^'}}},
      {"fr e acute key", "fr", "", {{k_ae02, 0, false, 0xE9}}},
      {"fr a is where us has q", "fr", "", {{k_ad01, 0, false, 'a'}}},
      {"us compose key a e",
       "us",
       "compose:ralt",
       {{k_ralt, 0, true, 0}, {k_ac01, 0, true, 0}, {k_ad03, 0, false, 0xE6}}},
      {"us compose key with a pair of no sequence",
       "us",
       "compose:ralt",
       {{k_ralt, 0, true, 0}, {k_ab06, 0, true, 0}, {k_ab06, 0, false, 0}}},
  };
  for (const Sequence& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.layout, c.options);
    uint32_t state = 0;
    for (size_t i = 0; i < c.strokes.size(); ++i) {
      SCOPED_TRACE("stroke " + std::to_string(i));
      const stroke& s = c.strokes[i];
      uint32_t character = 0x5A5A;
      EXPECT_EQ(keys::translate_key(state, true, s.state, s.code, character), s.pending);
      EXPECT_EQ(character, s.character);
      EXPECT_EQ(state != 0, s.pending);
    }
  }
}

TEST_F(Keys, ReleaseOnlyReportsThePendingDeadKey) {
  use("de");
  uint32_t state = 0, character = 0x5A5A;
  EXPECT_FALSE(keys::translate_key(state, false, 0, k_tlde, character));
  EXPECT_EQ(state, 0u);
  EXPECT_TRUE(keys::translate_key(state, true, 0, k_tlde, character));
  const uint32_t pending = state;
  character = 0x5A5A;
  EXPECT_TRUE(keys::translate_key(state, false, 0, k_tlde, character));
  EXPECT_EQ(state, pending);
  EXPECT_EQ(character, 0x5A5Au);
  EXPECT_FALSE(keys::translate_key(state, true, 0, k_ad03, character));
  EXPECT_EQ(character, 0xEAu);
}

TEST_F(Keys, TranslateKeepsOneDeadKeyStateForTheProcess) {
  use("fr");
  uint32_t character = 0;
  EXPECT_FALSE(keys::translate(true, 0, k_ad11, character));
  EXPECT_EQ(character, 0u);
  EXPECT_TRUE(keys::translate(true, 0, k_ad03, character));
  EXPECT_EQ(character, 0xEAu);
  EXPECT_TRUE(keys::translate(true, 0, k_ad03, character));
  EXPECT_EQ(character, static_cast<uint32_t>('e'));
}

}  // namespace
