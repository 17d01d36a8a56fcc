#include <gtest/gtest.h>
#include <stdlib.h>

#include "keys/keymap.h"
#include "keys/translate.h"

namespace {

// A machine without layout data and compose files: the library reads the
// data's folders from the environment when it first needs them, so this
// program points them nowhere before anything else runs.
class NoLayoutData : public testing::Test {
protected:
  static void SetUpTestSuite() {
    ::unsetenv("DISPLAY");
    ::setenv("XKB_CONFIG_ROOT", "/nonexistent/xkb", 1);
    ::setenv("XLOCALEDIR", "/nonexistent/locale", 1);
  }
};

TEST_F(NoLayoutData, TranslationsTypeNothingAndNoDeadKeyWaits) {
  EXPECT_EQ(keys::current_keymap(), nullptr);
  EXPECT_EQ(keys::current_compose_table(), nullptr);
  uint32_t state = 0, character = 'x';
  EXPECT_FALSE(keys::translate_key(state, true, 0, 38, character));
  EXPECT_FALSE(keys::translate_dead_key(state, true, 0, 38, character));
  EXPECT_FALSE(keys::translate(true, 0, 38, character));
  EXPECT_EQ(character, static_cast<uint32_t>('x'));
  EXPECT_EQ(state, 0u);
}

}  // namespace
