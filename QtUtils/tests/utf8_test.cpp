#include "QtUtils/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, TextKeepsEveryCharacterBothWays) {
  struct Case {
    std::string bytes;
    int characters;
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"Gr\xc3\xbc\xc3\x9f" "e", 5},                 // two-byte sequences
      {"\xe2\x82\xac 5", 3},                         // a three-byte sequence
      {"\xf0\x9f\x98\x80", 2},                       // outside the BMP: a surrogate pair
      {std::string("nul\0inside", 10), 10},          // an embedded NUL is a character, not the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const QString text = qt_utils::fromUtf8(c.bytes);
    EXPECT_EQ(text.size(), c.characters);
    EXPECT_EQ(qt_utils::toUtf8(text), c.bytes);
    EXPECT_EQ(qt_utils::from_string(c.bytes), text);
    EXPECT_EQ(qt_utils::to_string(text), c.bytes);
  }
}

TEST(Utf8, MalformedBytesBecomeReplacementCharacters) {
  const QString text = qt_utils::fromUtf8("a\xff" "b");
  EXPECT_EQ(text, QString::fromUtf8("a\xef\xbf\xbd" "b"));
}

}  // namespace
