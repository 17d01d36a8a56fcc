/*
 * Checks the rules for paths that come from a peer, by tables of text in and text out without
 * touching the disk. process_path tidies a path in place and reports whether it changed,
 * file_name_of and dir_name_of split one, and is_valid_absolute_path and valid_path judge one.
 * received_target joins a destination and a received name, and gives nothing when the result could
 * leave the destination or claim a reserved name. A flag decides whether a backslash separates
 * folders or is part of a name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "filexfer/paths.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

// With this flag on, a backslash is an ordinary character of a name; with it off, it separates
// folders like a slash.
constexpr char k_slash_names[] = "2021-08-20 QUORLUMVAR-5836 support listing files and folders with slashes in their name";

TEST(process_path, normalises_peer_paths_in_both_name_forms) {
  struct Case {
    bool slash_names;
    const char* in;
    const char* out;
    bool changed;
  };
  // The first two rows are the same input under both settings. The drive goes either way, but only
  // with the flag off do the backslashes turn into slashes. A colon later in the path, as in
  // "/home/a:b", is no drive and stays. A bare "C:" becomes the root, and a relative path is not
  // made absolute.
  const Case cases[] = {
      {false, "C:\\Users\\a b\\file.txt", "/Users/a b/file.txt", true},
      {true, "C:\\Users\\a b\\file.txt", "\\Users\\a b\\file.txt", true},
      {true, "/home//user/docs/", "/home/user/docs", true},
      {true, "/a///b", "/a/b", true},
      {true, "/", "/", false},
      {true, "C:", "/", true},
      {true, "D:/x", "/x", true},
      {true, "/home/a:b", "/home/a:b", false},
      {true, "relative/x", "relative/x", false},
      {false, "\\\\server\\share\\", "/server/share", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const vexa_testing::flag_switch names(k_slash_names, c.slash_names);
    std::string path = c.in;
    EXPECT_EQ(ft::process_path(path), c.changed);
    EXPECT_EQ(path, c.out);
  }
}

TEST(process_path, logs_a_doubled_separator_and_a_change) {
  vexa_testing::log_catcher log({"process_path"});
  std::string path = "/a//b/";
  ft::process_path(path);
  // Both lines quote the path as it came in, so the log shows the input even though the string has
  // been rewritten. Dropping the last slash gets no line of its own.
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"process_path: double path separators fixed: /a//b/",
                                                      "process_path: prossible bug: \"/a//b/\" -> \"/a/b\""}));
}

TEST(path_names, last_component_and_folder_in_both_name_forms) {
  struct Case {
    bool slash_names;
    const char* path;
    const char* name;
    const char* folder;
  };
  // A name without a slash lies in ".", and the parent of a file in the root is "/" and not an
  // empty string. In "/home/a\b" the last component is "a\b", since the backslash does not
  // separate there.
  const Case cases[] = {
      {true, "/home/a/b.txt", "b.txt", "/home/a"},
      {true, "/b.txt", "b.txt", "/"},
      {true, "b.txt", "b.txt", "."},
      {true, "/home/a\\b", "a\\b", "/home"},
      {false, "/home/a/b.txt", "b.txt", "/home/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const vexa_testing::flag_switch names(k_slash_names, c.slash_names);
    EXPECT_EQ(ft::file_name_of(c.path), c.name);
    EXPECT_EQ(ft::dir_name_of(c.path), c.folder);
  }
}

TEST(path_rules, absolute_paths_without_dot_components) {
  struct Case {
    const char* path;
    bool absolute;  // is_valid_absolute_path
    const char* trimmed;
    bool valid;  // valid_path
  };
  // One trailing slash is dropped before the judgement: "/home/a/" passes, "/home/a//" still ends
  // in a slash and fails. "/" is trimmed to nothing yet counts as absolute, while valid_path
  // refuses it.
  const Case cases[] = {
      {"", false, "", false},
      {"/", true, "", false},
      {"/home/a", true, "/home/a", true},
      {"/home/a/", true, "/home/a", true},
      {"/home//a", false, "/home//a", false},
      {"/home/./a", false, "/home/./a", false},
      {"/home/../etc", false, "/home/../etc", false},
      {"/..", false, "/..", false},
      {"home/a", false, "home/a", false},
      {"/home/a//", false, "/home/a/", false},
      {"/a b/[*?]/\xc3\xa9", true, "/a b/[*?]/\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A copy, because the check trims its argument. valid_path below gets the untrimmed text.
    std::string path = c.path;
    EXPECT_EQ(ft::is_valid_absolute_path(path), c.absolute);
    EXPECT_EQ(path, c.trimmed);
    EXPECT_EQ(ft::valid_path(c.path), c.valid);
  }
}

TEST(path_rules, received_names_stay_below_the_destination) {
  struct Case {
    const char* name;
    const char* destination;
    std::optional<std::string> target;
  };
  // The length is given so that the string keeps its zero byte. The table holds plain C strings,
  // which would end at "a", so this name is checked after the loop.
  const std::string nul("a\0b", 3);
  // Absolute names, dot components, empty components and a trailing slash are refused, not
  // repaired. The destination is judged too, though one trailing slash on it is accepted. A
  // backslash is kept as part of the name. Reserved names count as whole components, so
  // ".file.sync.dat/a" is refused and ".file.sync.dat.txt" is not. Bytes above 0x7f pass, while
  // 0x7f itself is a control character.
  const Case cases[] = {
      {"a.txt", "/home/u/Desktop", "/home/u/Desktop/a.txt"},
      {"dir/sub/a b.txt", "/home/u/Desktop/", "/home/u/Desktop/dir/sub/a b.txt"},
      {"a\\b", "/home/u", "/home/u/a\\b"},
      {"a", "/", "/a"},
      {"", "/home/u", std::nullopt},
      {"/etc/passwd", "/home/u", std::nullopt},
      {"../x", "/home/u", std::nullopt},
      {"a/../../x", "/home/u", std::nullopt},
      {"./a", "/home/u", std::nullopt},
      {"a//b", "/home/u", std::nullopt},
      {"a/", "/home/u", std::nullopt},
      {"..", "/home/u", std::nullopt},
      {"a", "relative", std::nullopt},
      {"a", "/home/../u", std::nullopt},
      // Control characters: the name would not show as what it is.
      {"a\nb.txt", "/home/u", std::nullopt},
      {"dir/\x1b[31mred", "/home/u", std::nullopt},
      {"tab\t.txt", "/home/u", std::nullopt},
      {"del\x7f", "/home/u", std::nullopt},
      {"gr\xc3\xbc\xc3\x9f.txt", "/home/u", "/home/u/gr\xc3\xbc\xc3\x9f.txt"},
      // The synchronisation records of a folder are this side's own.
      {".file.sync.dat", "/home/u", std::nullopt},
      {"dir/.file.sync.dat", "/home/u", std::nullopt},
      {".file.sync.dat/a", "/home/u", std::nullopt},
      {"dir/.file.sync.dat.txt", "/home/u", "/home/u/dir/.file.sync.dat.txt"},
      // Nor is the mark of a work folder the peer's to give.
      {".file_part.lock", "/home/u", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ft::received_target(c.destination, c.name), c.target);
  }
  EXPECT_FALSE(ft::is_safe_relative_name(nul));
  EXPECT_FALSE(ft::received_target("/home/u", nul));
}

}  // namespace
