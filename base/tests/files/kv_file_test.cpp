/*
 * Checks how key=value text is parsed, first from strings and then from files written to a
 * temporary folder. The flat loaders fill one map and can hand back the bytes after a NUL, while
 * the section loader fills a map per "[name]" header. Both add to a map that may already hold
 * entries, so several tests start with a filled one. Failures are compared by the thrown text,
 * which names the function that gave up.
 */
#include "base/files/kv_file.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support.h"

namespace {

using vexa::kv_map;
using vexa::kvs_map;
using vexa_testing::temp_folder;
using vexa_testing::thrown_text;
using vexa_testing::write_file;

// The name is that of the inner function that threw, so a failure inside kv_load_file is expected
// under "_mmap_open" or "parse_map_line".
std::string failure_of(const char* name) { return std::string(":Error in '") + name + "'"; }

// The NUL is added as a one-character string because a literal converted from const char* would
// end at it. Nesting the calls gives a payload with a NUL of its own.
std::string with_nul(const std::string& head, const std::string& tail) { return head + std::string(1, '\0') + tail; }

TEST(KvLoadContent, HeaderAndPayload) {
  struct Case {
    const char* name;
    std::string text;
    kv_map map;
    std::string content;
  };
  const Case cases[] = {
      {"line ends, blanks and an empty line", with_nul("b=2\r\n a = 1 \n\n", "xyz"), {{"a", "1"}, {"b", "2"}}, "xyz"},
      {"value holds =", with_nul("k=v=w\nk2=", ""), {{"k", "v=w"}, {"k2", ""}}, ""},
      {"payload keeps NULs and = lines", with_nul("k=v", with_nul("a=b", "\n")), {{"k", "v"}}, with_nul("a=b", "\n")},
      {"later key wins", with_nul("k=1\nk=2", "p"), {{"k", "2"}}, "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv_map map;
    // Starting from "old" shows that the payload replaces the earlier content, also when the
    // payload is empty.
    std::string content = "old";
    vexa::kv_load_content(c.text, map, &content);
    EXPECT_EQ(map, c.map);
    EXPECT_EQ(content, c.content);
  }
}

TEST(KvLoadContent, MissingNulFailsOnlyWhenContentIsAsked) {
  kv_map map;
  vexa::kv_load_content("a=1", map, nullptr);
  EXPECT_EQ(map, (kv_map{{"a", "1"}}));

  kv_map filled = {{"x", "kept"}};
  std::string content;
  EXPECT_EQ(thrown_text([&] { vexa::kv_load_content("a=1\nb=2", filled, &content); }), failure_of("kv_load_content"));
  EXPECT_EQ(filled, (kv_map{{"a", "1"}, {"b", "2"}, {"x", "kept"}})) << "the map is filled before the check";
}

TEST(KvLoadContent, BadHeaderLinesFailAndKeepEarlierEntries) {
  struct Case {
    const char* name;
    std::string text;
    kv_map kept;
  };
  const Case cases[] = {
      {"line of blanks", with_nul("a=1\n  \nb=2", "p"), {{"a", "1"}}},
      {"no =", with_nul("a=1\ngarbage", "p"), {{"a", "1"}}},
      {"empty key", with_nul(" = v", "p"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv_map map;
    std::string content;
    // Parsing stops at the first bad line: in the first case "a=1" is stored, the line of blanks
    // throws, and "b=2" is never reached. A line with no characters at all is accepted, as the
    // HeaderAndPayload cases show.
    EXPECT_EQ(thrown_text([&] { vexa::kv_load_content(c.text, map, &content); }), failure_of("parse_map_line"));
    EXPECT_EQ(map, c.kept);
  }
}

TEST(KvLoadFile, ReadsTheWholeFile) {
  temp_folder folder;
  // Two NULs follow "version=1". The first ends the header and the second is payload, so the
  // expected content is four bytes long.
  write_file(folder.file("p"), with_nul("name=x\nversion=1", with_nul("", "bin")));
  kv_map map = {{"name", "old"}, {"other", "stays"}};
  std::string content;
  vexa::kv_load_file(folder.file("p"), map, &content);
  EXPECT_EQ(map, (kv_map{{"name", "x"}, {"other", "stays"}, {"version", "1"}}));
  EXPECT_EQ(content, with_nul("", "bin"));
}

TEST(KvLoadFile, MissingOrEmptyFileAddsNothing) {
  temp_folder folder;
  write_file(folder.file("empty"), "");
  for (const std::string& path : {folder.file("missing"), folder.file("empty")}) {
    SCOPED_TRACE(path);
    kv_map map;
    EXPECT_EQ(thrown_text([&] { vexa::kv_load_file(path, map, nullptr); }), failure_of("_mmap_open"));
    EXPECT_TRUE(map.empty());
    kvs_map sections;
    EXPECT_EQ(thrown_text([&] { vexa::kvs_load_file(path, sections); }), failure_of("_mmap_open"));
    EXPECT_TRUE(sections.empty());
  }
}

TEST(KvsLoadFile, SectionsOfTheFile) {
  temp_folder folder;
  write_file(folder.file("c.ini"),
             "\xEF\xBB\xBFtop=1\r\n"
             "  \n"                   // blanks: an error in the flat form, ignored here
             "  [main] comment\n"     // a header after blanks, text after "]" ignored
             "a = 1\n"
             "[main\n"                // no "]": an ordinary line, without "=" ignored
             "[empty]\n"
             "just text\n"
             "[ spaced ]\n"
             "k=v\n"
             "[main]\n"
             "b=2\n");
  kvs_map sections = {{"main", {{"old", "stays"}}}};
  vexa::kvs_load_file(folder.file("c.ini"), sections);
  // "[empty]" has no entry here because a header alone creates no section. The byte order mark
  // does not become part of the key "top", blanks inside brackets stay in the name, and both
  // "[main]" parts join the entries already there.
  const kvs_map expected = {
      {"", {{"top", "1"}}},
      {" spaced ", {{"k", "v"}}},
      {"main", {{"a", "1"}, {"b", "2"}, {"old", "stays"}}},
  };
  EXPECT_EQ(sections, expected);
}

TEST(KvsLoadFile, EmptyKeyFails) {
  temp_folder folder;
  // The last line has "=" but only a blank before it, so the key is empty after trimming. That
  // throws, unlike a line without "=", which the section form ignores.
  write_file(folder.file("c.ini"), "[s]\nk=1\n =2\n");
  kvs_map sections;
  EXPECT_EQ(thrown_text([&] { vexa::kvs_load_file(folder.file("c.ini"), sections); }), failure_of("parse_map_line"));
}

TEST(KvVerifyGetKey, OnlyTheExactWordSelectsTheDevelopmentKey) {
  struct Case {
    kv_map map;
    int key;
  };
  const Case cases[] = {
      {{{"signature_key", "development"}}, 1},
      {{{"signature_key", "Development"}}, 0},
      {{{"signature_key", "release"}}, 0},
      {{{"signature_key", ""}}, 0},
      {{{"name", "development"}}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.map));
    EXPECT_EQ(vexa::kv_verify_get_key(c.map), c.key);
  }
}

}  // namespace
