// Dialog texts by language from the dialog description files.

#include "common/texts/dialog_texts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/support.h"

namespace {

using quor_lumvar::language::get_dialog_ini_;
using quor_lumvar::language::get_ini_string;
using quor_lumvar::language::ini_sections;

TEST(dialog_texts, ini_string_of_a_section) {
  const ini_sections sections = {{"en", {{"title", "Hello"}, {"empty", ""}}}, {"de", {{"title", "Hallo"}}}};
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"en", "title", "Hello"}, {"de", "title", "Hallo"}, {"en", "empty", ""},
      {"de", "empty", ""},      {"fr", "title", ""},      {"", "title", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(get_ini_string(sections, c.section, c.key), c.expected);
  }
}

class dialog_file : public testing::Test {
protected:
  dialog_file() {
    vexa_testing::write_file(path,
                             "\xEF\xBB\xBF[options]\n"
                             "width = 400\n"
                             "modal=true\n"
                             "[en]\n"
                             "title=Remote support\n"
                             "only_en=English only\n"
                             "empty_de=English fallback\n"
                             "lines=one<br>two<br/>three\r\n"
                             "[de]\n"
                             "title=Fernwartung\n"
                             "empty_de=\n"
                             "break_only=<br/>\n");
  }

  vexa_testing::temp_folder folder;
  const std::string path = folder.file("dialog.ini");
};

TEST_F(dialog_file, texts_by_language_with_the_english_fallback) {
  struct Case {
    const char* language;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"de", "title", "Fernwartung"},
      {"en", "title", "Remote support"},
      {"de", "only_en", "English only"},
      {"fr", "only_en", "English only"},
      {"", "title", "Remote support"},
      {"de", "empty_de", "English fallback"},
      {"de", "lines", "one\r\ntwo\r\nthree"},
      {"de", "break_only", "\r\n"},
      {"de", "missing", ""},
      {"en", "width", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + "/" + c.key);
    EXPECT_EQ(get_dialog_ini_(c.language, path, c.key, nullptr), c.expected);
  }
}

TEST_F(dialog_file, the_options_section_replaces_the_callers_map) {
  std::map<std::string, std::string> options = {{"stale", "x"}};
  EXPECT_EQ(get_dialog_ini_("en", path, "title", &options), "Remote support");
  EXPECT_EQ(options, (std::map<std::string, std::string>{{"modal", "true"}, {"width", "400"}}));

  // Also when the key is missing, and emptied for a file without options.
  options = {{"stale", "x"}};
  EXPECT_EQ(get_dialog_ini_("en", path, "missing", &options), "");
  EXPECT_EQ(options.size(), 2u);
  const std::string plain = folder.file("plain.ini");
  vexa_testing::write_file(plain, "[en]\ntitle=Plain\n");
  EXPECT_EQ(get_dialog_ini_("en", plain, "title", &options), "Plain");
  EXPECT_TRUE(options.empty());
}

TEST_F(dialog_file, files_that_cannot_be_read_give_no_text) {
  struct Case {
    const char* name;
    std::string path;
    // A folder reads as an empty file: no sections, so no options either.
    bool options_kept;
  };
  const Case cases[] = {
      {"missing file", folder.file("none.ini"), true},
      {"a folder", folder.path(), false},
      {"an empty key makes the file unreadable", folder.file("bad.ini"), true},
  };
  vexa_testing::write_file(folder.file("bad.ini"), "[en]\ntitle=ok\n=no key\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> options = {{"kept", "1"}};
    EXPECT_EQ(get_dialog_ini_("en", c.path, "title", &options), "");
    EXPECT_EQ(options.size(), c.options_kept ? 1u : 0u);
  }
}

}  // namespace
