/*
 * Checks the path, file and folder functions of base/files/fs.h against a real file system, mostly
 * through tables of cases that a loop runs one after another. Tests on FsTest build their files
 * below the fixture's temporary folder with std::filesystem or plain system calls, then call the
 * vexa function and look at the result again by those independent means. The working folder and
 * the environment belong to the whole process, so tests that change them do it through guards that
 * put the old state back on scope exit. Failures are compared as text built by three small
 * helpers, and an access_recorder shows which paths an operation announces and lets a test step in
 * at that moment.
 */
#include "base/files/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "testing/access_recorder.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

namespace stdfs = std::filesystem;
using vexa_testing::access_record;
using vexa_testing::access_recorder;
using vexa_testing::log_catcher;
using vexa_testing::read_file;
using vexa_testing::thrown_text;
using vexa_testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets or unsets environment variables and restores them afterwards.
class env_guard {
 public:
  // Copying is ruled out below because a copy would hold the same saved values and write them back
  // a second time, at the end of its own scope.
  env_guard() = default;
  env_guard(const env_guard&) = delete;
  env_guard& operator=(const env_guard&) = delete;
  ~env_guard() {
    // Goes backwards so that a name set twice ends with its oldest value: after set("A", "1") and
    // set("A", "2") the saved list holds the original and then "1", and the original is written
    // last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // A value of nullopt unsets the variable. That differs from an empty string, which leaves it set
  // but empty.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before the variable changes, since setenv and unsetenv
    // may invalidate the pointer that getenv returned. A variable that was unset is saved as
    // nullopt, which makes the destructor unset it again.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Changes the working folder for the scope.
class cwd_guard {
 public:
  // The initializer reads the old folder before the body changes it. If dir cannot be entered,
  // current_path throws, the destructor does not run, and the process is still where it was.
  explicit cwd_guard(const std::string& dir) : saved_(stdfs::current_path()) { stdfs::current_path(dir); }
  ~cwd_guard() { stdfs::current_path(saved_); }
  cwd_guard(const cwd_guard&) = delete;
  cwd_guard& operator=(const cwd_guard&) = delete;

 private:
  stdfs::path saved_;
};

// Makes content in which misplaced blocks show. i * 13 alone repeats every 256 bytes, so blocks of
// 4096 would all look alike; i / 509 adds one more every 509 bytes. Byte 0 is 0, byte 256 is 0
// again, but byte 512 is 6656 + 1, cut to 1. The whole pattern repeats after 509 * 256 = 130304
// bytes.
std::string pattern_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
  return bytes;
}

mode_t current_umask() {
  // umask can only be read by setting it, so the mask is 0 until the next line puts it back. A
  // file created by another thread in between would get its permissions unmasked.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Uses lstat, so for a link it gives the link's own bits and not those of its target. The mask
// 07777 keeps the set-id and sticky bits next to the nine permission bits, so an unexpected one
// makes a comparison fail.
mode_t permissions(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string realpath_of(const std::string& path) {
  char resolved[PATH_MAX];
  EXPECT_NE(::realpath(path.c_str(), resolved), nullptr) << path;
  return resolved;
}

// The text of a failure that names just the function and carries no errno:
// function_failure("copy_file") is ":Error in 'copy_file'". Tests compare the full text, so a
// change of wording in the library has to be repeated in these three helpers.
std::string function_failure(const char* name) { return std::string(":Error in '") + name + "'"; }

// The text of a failed system call, with the library function, the call and the errno as number
// and message. For mkdir in create_directory with ENOENT it starts ":Error from 'mkdir' (called in
// 'create_directory'): 2, " on Linux.
std::string system_failure(const char* function, const char* call, int err) {
  return std::string(":Error from '") + call + "' (called in '" + function + "'): " + std::to_string(err) + ", " +
         vexa::safe_strerror(err);
}

// Like system_failure, with the path in square brackets before the errno. remove_directory and
// delete_file are expected to fail this way, while create_directory and move_file leave the path
// out.
std::string context_failure(const char* function, const char* call, const std::string& path, int err) {
  return std::string(":Error from '") + call + "' (called in '" + function + "'): [" + path + "] " +
         std::to_string(err) + ", " + vexa::safe_strerror(err);
}

// googletest constructs a new fixture object for each test, so tests do not share a folder_ and
// can reuse short names such as "f" and "d".
class FsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_.file(name); }
  // Canonical, so paths the library resolves start with it.
  const std::string& dir() const { return folder_.path(); }

  vexa_testing::temp_folder folder_;
};

TEST(FsPathText, DirnameCutsAtTheLastSeparatorOfEachKind) {
  struct Case {
    const char* path;
    const char* dirname;
  };
  // Both kinds of separator cut: "a\b/c" loses "/c" and then "\b", leaving "a". The root survives
  // for "/a" but not for "\a", which gives an empty string. A drive root comes back with a
  // backslash even when it was written "C:/x", and a trailing slash counts as the last separator,
  // so "/a/" gives "/a".
  const Case cases[] = {
      {"/a/b", "/a"},  {"/a", "/"},        {"/", "/"},       {"a/b/", "a/b"},    {"a", "."},
      {"a\\b/c", "a"}, {"C:\\x", "C:\\"},  {"C:/x", "C:\\"}, {"C:", "."},        {"", "."},
      {"/a/", "/a"},   {"a\\b", "a"},      {"//", "/"},      {"/a\\b", "/"},     {"\\a", ""},
      {"a/b\\c", "a"}, {"/a/b/c", "/a/b"}, {"./x", "."},     {"../x/y", "../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vexa::dirname(c.path), c.dirname);
  }
}

TEST(FsPathText, BasenameKeepsWhatFollowsTheLastSeparators) {
  struct Case {
    const char* path;
    const char* basename;
  };
  // A path that ends in a separator has an empty basename, unlike the shell tool, which would
  // print "a" for "/a/". It fits dirname: "/a" and "" joined by a slash make "/a/" again.
  const Case cases[] = {
      {"/a/b", "b"}, {"a\\b", "b"},  {"/a/", ""},     {"a/b\\c", "c"}, {"a", "a"},
      {"", ""},      {"C:\\x", "x"}, {"a\\b/c", "c"}, {"/", ""},       {"x.tar.gz", "x.tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vexa::basename(c.path), c.basename);
  }
}

TEST(FsPathText, FixSeparatorsTurnsEveryBackslashIntoASlash) {
  struct Case {
    std::string path;
    std::string fixed;
  };
  const Case cases[] = {{"a\\b\\\\c", "a/b//c"}, {"", ""}, {"/already/fine", "/already/fine"}, {"\\", "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // fix_separators works in place, so it gets a copy of the constant case. Runs of separators
    // are not merged: the doubled backslash in the first case becomes a doubled slash.
    std::string path = c.path;
    vexa::fix_separators(path);
    EXPECT_EQ(path, c.fixed);
  }
}

TEST(FsPathText, QuoteCmdlineUnixMakesOneShellWord) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  // Within single quotes a shell treats just the single quote itself as special, so each one is
  // written as close, escaped quote, reopen: it's becomes 'it'\''s'. Empty text has to become ''
  // or the word would vanish from the command line.
  const Case cases[] = {
      {"it's", "'it'\\''s'"}, {"", "''"}, {"a b", "'a b'"}, {"''", "''\\'''\\'''"}, {"$HOME;`x`", "'$HOME;`x`'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vexa::quote_cmdline_unix(c.text), c.quoted);
  }
}

TEST(FsPathText, SplitCmdlineUnixMakesTheWordsOfAShell) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Quoted and bare pieces that touch form one word, so a'b c'd is "ab cd", and '' is a word of
  // its own. In double quotes a backslash escapes a quote, a dollar sign or a backslash, but stays
  // in front of n. Backslash and newline together disappear. An open quote runs to the end of the
  // line, a final lone backslash is kept, and $HOME, backticks and $(y) stay as text because
  // nothing is expanded.
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"--grid-conf 'A b' --connect '12 3'", {"--grid-conf", "A b", "--connect", "12 3"}},
      {"'it'\\''s'", {"it's"}},
      {"'' x \"\"", {"", "x", ""}},
      {"a'b c'd", {"ab cd"}},
      {"\"a \\\"b\\\" \\$x \\n \\\\\"", {"a \"b\" $x \\n \\"}},
      {"a\\ b c\\'d", {"a b", "c'd"}},
      {"one \\\ntwo", {"one", "two"}},
      {"\"joined \\\nlines\"", {"joined lines"}},
      {"end\\", {"end\\"}},
      {"'open quote", {"open quote"}},
      {"\"open double", {"open double"}},
      {"$HOME `x` $(y)", {"$HOME", "`x`", "$(y)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(vexa::split_cmdline_unix(c.line), c.words);
  }
  // Whatever quote_cmdline_unix wrote reads back word for word.
  const std::vector<std::string> words = {"it's", "", "a b", "''", "$HOME;`x`", "\"q\" \\ \n\t", "\xc3\xa9t\xc3\xa9 %20"};
  std::string line;
  // The space ends each word; without it neighbouring quoted words would join into one. The space
  // after the last word must not add an empty word at the end.
  for (const std::string& word : words) line += vexa::quote_cmdline_unix(word) + " ";
  EXPECT_EQ(vexa::split_cmdline_unix(line), words);
}

TEST(FsPathText, SafeFileNameRejectsUnportableNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Device names are refused in any letter case, but only as the whole name: "con" fails while
  // "con.txt" and "CONX" pass. The numbered ones run from 1 to 9, so COM0 and COM10 pass. A
  // leading dot is fine, a trailing dot or a space at either end is not. Bytes below 0x20 fail,
  // including NUL, whose case needs an explicit length of 3; 0x7f and bytes from 0x80 up pass,
  // even when they are not valid UTF-8.
  const Case cases[] = {
      {"report.txt", true}, {"com1", false},
      {"COM10", true},      {" report", false},
      {"a.", false},        {"a:b", false},
      {"", false},          {"report ", false},
      {".", false},         {"..", false},
      {".hidden", true},    {"a b", true},
      {"con", false},       {"Con", false},
      {"con.txt", true},    {"LPT10", true},
      {"lpt9", false},      {"LPT1", false},
      {"COM0", true},       {"nul", false},
      {"AUX", false},       {"prn", false},
      {"CONX", true},       {"a\"b", false},
      {"a*b", false},       {"a/b", false},
      {"a<b", false},       {"a>b", false},
      {"a?b", false},       {"a\\b", false},
      {"a|b", false},       {"a\x1f", false},
      {"a\tb", false},      {std::string("a\0b", 3), false},
      {"a\x7f", true},      {"caf\xc3\xa9", true},
      {"\xff\xfe", true},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control bytes, so the trace stays readable for names such as the one
    // with a NUL inside.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(vexa::safe_file_name(c.name), c.safe);
  }
}

TEST_F(FsTest, QueriesFollowLinksAndFailOnPathsTheyCannotExamine) {
  write_file(path("f"), "12345");
  stdfs::create_directory(path("d"));
  stdfs::create_symlink(path("f"), path("lf"));
  stdfs::create_symlink(path("d"), path("ld"));
  stdfs::create_symlink(path("missing"), path("dangling"));
  struct Case {
    const char* name;
    bool exists;
    bool directory;
    bool file;
  };
  // file_exists means that something is there, folders included. It looks through links, so a link
  // to a missing target counts as absent.
  const Case cases[] = {
      {"f", true, false, true},  {"d", true, true, false},          {"lf", true, false, true},
      {"ld", true, true, false}, {"dangling", false, false, false}, {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    EXPECT_EQ(vexa::file_exists(p), c.exists);
    // For an absent path the other four queries throw instead of answering false or 0, so a caller
    // that is not sure of the path has to ask file_exists first or catch the failure.
    if (c.exists) {
      EXPECT_EQ(vexa::is_directory(p), c.directory);
      EXPECT_EQ(vexa::is_file(p), c.file);
    } else {
      EXPECT_EQ(thrown_text([&] { vexa::is_directory(p); }), function_failure("is_directory"));
      EXPECT_EQ(thrown_text([&] { vexa::is_file(p); }), function_failure("is_file"));
      EXPECT_EQ(thrown_text([&] { vexa::filesize(p); }), function_failure("filesize"));
      EXPECT_EQ(thrown_text([&] { vexa::file_mtime(p); }), function_failure("file_mtime"));
    }
  }
  // 5 is the length of the target's content; the size of the link itself would be the length of
  // the path stored in it.
  EXPECT_EQ(vexa::filesize(path("lf")), 5);
}

TEST_F(FsTest, SizeAndTimeAreSixtyFourBit) {
  const std::string sparse = path("sparse");
  write_file(sparse, "");
  // truncate extends the file without writing data, so it need not take up 5 GiB on a file system
  // with sparse files. The size is 5 * 2^30 + 1; cut to 32 bits it would read 1073741825.
  ASSERT_EQ(::truncate(sparse.c_str(), 5368709121LL), 0);
  EXPECT_EQ(vexa::filesize(sparse), 5368709121LL);
  // utimes takes the access time first and the modification time second. They differ so that a
  // mix-up shows, and the second lies above 2147483647: in a signed 32-bit value it would turn
  // into -192522496.
  const timeval times[2] = {{1500000000, 0}, {4102444800, 0}};
  ASSERT_EQ(::utimes(sparse.c_str(), times), 0);
  EXPECT_EQ(vexa::file_mtime(sparse), 4102444800LL);
}

TEST_F(FsTest, CurrentDirFollowsChanges) {
  stdfs::create_directory(path("d"));
  {
    // Leaves the test folder again at the end of the block, before the fixture and its folder_ are
    // destroyed.
    cwd_guard keep(dir());
    vexa::change_current_dir(path("d"));
    EXPECT_EQ(vexa::get_current_dir(), dir() + "/d");
    vexa::change_current_dir("..");
    EXPECT_EQ(vexa::get_current_dir(), dir());
    // A failed change must leave the process where it was, which the next line checks.
    EXPECT_EQ(thrown_text([&] { vexa::change_current_dir(path("nowhere")); }), function_failure("change_current_dir"));
    EXPECT_EQ(vexa::get_current_dir(), dir());
  }
}

TEST_F(FsTest, ExpandFilenameCanonicalisesTheExistingPartAndKeepsTheMissingTail) {
  write_file(path("f"), "x");
  stdfs::create_directory(path("d"));
  stdfs::create_symlink(path("d"), path("ld"));
  struct Case {
    std::string path;
    std::string expanded;
  };
  // Links and ".." are resolved only as far as the path exists. "ld/missing" becomes "d/missing"
  // because ld leads to d, but in "ld/none/../x" the part from "none" on is kept as written, ".."
  // included. "./d/../f" exists throughout and is reduced to "f", while "./a/../b" has no existing
  // part to resolve and is appended to the working folder with its dot.
  const Case cases[] = {
      {path("d/../f"), dir() + "/f"},
      {path("ld"), dir() + "/d"},
      {path("ld/missing"), dir() + "/d/missing"},
      {path("none/deeper/f"), dir() + "/none/deeper/f"},
      {path("ld/none/../x"), dir() + "/d/none/../x"},
      {"f", dir() + "/f"},
      {"./d/../f", dir() + "/f"},
      {"./a/../b", dir() + "/./a/../b"},
      {"d/x", dir() + "/d/x"},
      {"/", "/"},
  };
  cwd_guard keep(dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vexa::expand_filename(c.path), c.expanded);
  }
}

TEST(FsExpand, MissingPathBelowTmpKeepsItsMissingParts) {
  ASSERT_TRUE(stdfs::is_directory("/tmp"));
  ASSERT_FALSE(stdfs::exists("/tmp/none"));
  // /tmp may itself be a link on some systems, so the expected text starts with its resolved path.
  // The missing folder "none" is asserted above because an existing one could be resolved
  // differently.
  EXPECT_EQ(vexa::expand_filename("/tmp/none/x"), realpath_of("/tmp") + "/none/x");
}

TEST_F(FsTest, ReadDirListsEveryEntryButTheDotsOnce) {
  for (const char* name : {"a", "b", ".hidden"}) write_file(path(name), name);
  stdfs::create_directory(path("sub"));
  vexa::read_dir listing(dir());
  // A multiset, since a listing has no fixed order but an entry handed out twice still has to make
  // the comparison fail.
  std::multiset<std::string> names;
  // An empty string marks the end of the listing; no real entry has an empty name. Asking again
  // after the end must go on giving an empty string.
  for (std::string name = listing.next(); !name.empty(); name = listing.next()) names.insert(name);
  EXPECT_EQ(names, (std::multiset<std::string>{".hidden", "a", "b", "sub"}));
  EXPECT_EQ(listing.next(), "");
  EXPECT_EQ(listing.next(), "");
}

TEST_F(FsTest, ReadDirOfSomethingThatIsNoFolderIsFinishedAtOnce) {
  write_file(path("file"), "x");
  // The constructor does not throw for a missing path, a regular file or an empty path. Such a
  // listing looks just like that of an empty folder, so a caller who needs the difference has to
  // check the path itself.
  for (const std::string& p : {path("missing"), path("file"), std::string()}) {
    SCOPED_TRACE(p);
    vexa::read_dir listing(p);
    EXPECT_EQ(listing.next(), "");
    EXPECT_EQ(listing.next(), "");
  }
}

TEST(FsReadDir, ValidFileRejectsExactlyTheDotEntries) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Only the exact names "." and ".." are refused. "..." and ".a" are ordinary entries, and the
  // empty name passes as well, so valid_file is no test for the end of a listing.
  const Case cases[] = {{".", false}, {"..", false}, {"...", true}, {".a", true}, {"", true}, {"a", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa::read_dir::valid_file(c.name), c.valid);
  }
}

TEST_F(FsTest, FindFilesAppendsSortedMatches) {
  for (const char* name : {"x2.txt", "x1.txt", "y.log", ".hidden"}) write_file(path(name), name);
  struct Case {
    std::string pattern;
    std::vector<std::string> appended;
  };
  // "*" leaves out names with a leading dot, as in a shell. ".*" finds them, without "." and "..".
  // A pattern in a missing folder adds nothing and does not throw.
  const Case cases[] = {
      {path("*.txt"), {path("x1.txt"), path("x2.txt")}},
      {path("*"), {path("x1.txt"), path("x2.txt"), path("y.log")}},
      {path("*.none"), {}},
      {path("missing/*"), {}},
      {".*", {".hidden"}},
  };
  // The pattern ".*" is relative, so it depends on the working folder being the test folder.
  cwd_guard keep(dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The entry put in beforehand shows that find_files appends to the caller's list and sorts
    // just what it adds: "pre" stays in front of the absolute paths.
    std::vector<std::string> found = {"pre"};
    vexa::find_files(found, c.pattern);
    std::vector<std::string> expected = {"pre"};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(found, expected);
  }
}

TEST_F(FsTest, FindFilesOsHandsOutEveryMatchThenNull) {
  write_file(path(".hidden"), "x");
  cwd_guard keep(dir());
  vexa::find_files_os search(".*");
  // Keeps strings and not the returned pointers, so the check does not depend on how long
  // fetch_path leaves a match valid.
  std::vector<std::string> matches;
  while (const char* match = search.fetch_path()) matches.emplace_back(match);
  // Unlike find_files, the raw search also hands out "." and "..", so its users have to skip them.
  EXPECT_THAT(matches, ElementsAre(".", "..", ".hidden"));
  EXPECT_EQ(search.fetch_path(), nullptr);
  vexa::find_files_os nothing("*.none");
  EXPECT_EQ(nothing.fetch_path(), nullptr);
  EXPECT_EQ(nothing.fetch_path(), nullptr);
}

TEST_F(FsTest, EveryOperationReportsItsPathsBeforeActing) {
  write_file(path("f"), "content");
  stdfs::create_directory(path("d"));
  stdfs::create_directory(path("tree"));
  write_file(path("tree/x"), "x");
  const std::string f = path("f"), d = path("d");
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<access_record> expected;
  };
  // The rows run in order and build on each other: remove_directory removes the "n" made one row
  // earlier, and "c" is copied, moved to "m" and then deleted. Moving or dropping a row can break
  // later ones. Expected records are in call order: expand_filename tries "d/m" and then its
  // parent, delete_recursive removes "tree/x" before "tree", and replace_file_whole announces its
  // template with the X's still in it.
  const Case cases[] = {
      {"file_exists", [&] { vexa::file_exists(f); }, {{f, 2}}},
      {"is_directory", [&] { vexa::is_directory(d); }, {{d, 2}}},
      {"is_file", [&] { vexa::is_file(f); }, {{f, 2}}},
      {"filesize", [&] { vexa::filesize(f); }, {{f, 2}}},
      {"file_mtime", [&] { vexa::file_mtime(f); }, {{f, 2}}},
      {"change_current_dir",
       [&] {
         // Puts the working folder back before the next row. The guard uses std::filesystem, so
         // its own changes do not appear among the expected records.
         cwd_guard keep(dir());
         vexa::change_current_dir(d);
       },
       {{d, 2}}},
      {"expand_filename", [&] { vexa::expand_filename(f); }, {{f, 2}}},
      {"expand_filename missing", [&] { vexa::expand_filename(d + "/m"); }, {{d + "/m", 2}, {d, 2}}},
      {"read_dir", [&] { vexa::read_dir listing(d); }, {{d, 2}}},
      {"find_files",
       [&] {
         std::vector<std::string> found;
         vexa::find_files(found, d + "/*");
       },
       {{d + "/*", 2}}},
      {"create_directory", [&] { vexa::create_directory(path("n")); }, {{path("n"), 1}}},
      {"remove_directory", [&] { vexa::remove_directory(path("n")); }, {{path("n"), 1}}},
      {"copy_file", [&] { vexa::copy_file(f, path("c")); }, {{f, 0}, {path("c"), 1}}},
      {"move_file", [&] { vexa::move_file(path("c"), path("m")); }, {{path("c"), 1}, {path("m"), 1}}},
      {"delete_file", [&] { vexa::delete_file(path("m")); }, {{path("m"), 1}}},
      {"touch", [&] { vexa::touch(f); }, {{f, 1}}},
      {"replace_file_whole",
       [&] { vexa::replace_file_whole(f + ".XXXXXX", f, "new", 0600); },
       {{f + ".XXXXXX", 1}, {f, 1}}},
      {"delete_recursive",
       [&] { vexa::delete_recursive(path("tree")); },
       {{path("tree"), 2}, {path("tree/x"), 2}, {path("tree/x"), 1}, {path("tree"), 1}}},
      {"create_directory_tree",
       [&] { vexa::create_directory_tree(path("p/q"), dir().size(), nullptr); },
       {{path("p"), 1}, {path("p/q"), 1}}},
      {"delete_locked_file", [&] { EXPECT_ANY_THROW(vexa::delete_locked_file(f)); }, {}},
      {"get_temp_path", [&] { vexa::get_temp_path(); }, {}},
      {"desktop_dir", [&] { vexa::desktop_dir(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row, so a row's records start empty; it has to exist before the
    // operation runs.
    access_recorder recorder;
    c.run();
    EXPECT_EQ(recorder.records(), c.expected);
  }
}

TEST_F(FsTest, FailuresCarryTheirFunctionCallAndErrno) {
  write_file(path("f"), "x");
  stdfs::create_directory(path("full"));
  write_file(path("full/inside"), "x");
  const std::string missing = path("missing");
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string description;
  };
  // Errno values are part of the expected text. EISDIR for unlink on a folder is what Linux gives;
  // POSIX names EPERM. move_file has two kinds of failure: a taken target is refused with the
  // function's name alone, while a missing source shows the errno of rename.
  const Case cases[] = {
      {"create_directory", [&] { vexa::create_directory(path("no/x")); },
       system_failure("create_directory", "mkdir", ENOENT)},
      {"remove_directory full", [&] { vexa::remove_directory(path("full")); },
       context_failure("remove_directory", "rmdir", path("full"), ENOTEMPTY)},
      {"remove_directory missing", [&] { vexa::remove_directory(missing); },
       context_failure("remove_directory", "rmdir", missing, ENOENT)},
      {"delete_file missing", [&] { vexa::delete_file(missing); },
       context_failure("delete_file", "unlink", missing, ENOENT)},
      {"delete_file folder", [&] { vexa::delete_file(path("full")); },
       context_failure("delete_file", "unlink", path("full"), EISDIR)},
      {"delete_recursive missing", [&] { vexa::delete_recursive(missing); }, function_failure("delete_recursive")},
      {"delete_locked_file", [&] { vexa::delete_locked_file(path("f")); }, function_failure("delete_locked_file")},
      {"copy_file missing", [&] { vexa::copy_file(missing, path("c")); }, function_failure("copy_file")},
      {"copy_file into missing folder", [&] { vexa::copy_file(path("f"), path("no/c")); },
       function_failure("copy_file")},
      {"move_file onto existing", [&] { vexa::move_file(path("f"), path("full/inside")); },
       function_failure("move_file")},
      {"move_file missing", [&] { vexa::move_file(missing, path("m")); },
       system_failure("move_file", "rename", ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrown_text(c.run), c.description);
  }
  // The refused operations must have changed nothing: source and occupied target keep their
  // content, and no "c" or "m" was left by a copy or move that failed.
  EXPECT_EQ(read_file(path("f")), "x");
  EXPECT_EQ(read_file(path("full/inside")), "x");
  EXPECT_FALSE(stdfs::exists(path("c")));
  EXPECT_FALSE(stdfs::exists(path("m")));
}

TEST_F(FsTest, CreateDirectoryUses0755AndAcceptsAnExistingEntry) {
  const std::string made = path("made");
  vexa::create_directory(made);
  EXPECT_TRUE(stdfs::is_directory(made));
  // mkdir takes the umask away from the mode it is given: with a mask of 027, 0755 becomes 0750.
  EXPECT_EQ(permissions(made), 0755 & ~current_umask());
  EXPECT_NO_THROW(vexa::create_directory(made));
  write_file(path("file"), "x");
  // An existing regular file is accepted too and stays a file, so a return without an exception
  // does not prove that the path is a folder.
  EXPECT_NO_THROW(vexa::create_directory(path("file")));
  EXPECT_TRUE(stdfs::is_regular_file(path("file")));
}

TEST_F(FsTest, CreateDirectoryTreeListsExactlyTheFoldersItMade) {
  struct Case {
    std::string path;
    size_t start;
    std::vector<std::string> created;
  };
  // The rows share one tree, so order counts: the second finds everything made by the first and
  // lists nothing, and the third lists only "d" and "e" below it. A trailing or doubled slash adds
  // no extra entry, and a start beyond the end of the path makes nothing and does not fail.
  const Case cases[] = {
      {path("b/c"), 0, {path("b"), path("b/c")}},
      {path("b/c"), 0, {}},
      {path("b/c/d/e"), dir().size(), {path("b/c/d"), path("b/c/d/e")}},
      {path("s/"), 0, {path("s")}},
      {path("x//y"), 0, {path("x"), path("x//y")}},
      {"", 0, {}},
      {path("b"), 100000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " from " + std::to_string(c.start));
    std::vector<std::string> created;
    vexa::create_directory_tree(c.path, c.start, &created);
    EXPECT_EQ(created, c.created);
    if (!c.path.empty()) {
      EXPECT_TRUE(stdfs::is_directory(c.path));
    }
  }
  // The list is optional; with a null pointer the folders are made all the same.
  EXPECT_NO_THROW(vexa::create_directory_tree(path("n1/n2"), 0, nullptr));
  EXPECT_TRUE(stdfs::is_directory(path("n1/n2")));
  EXPECT_EQ(permissions(path("n1")), 0755 & ~current_umask());
}

TEST_F(FsTest, CreateDirectoryTreeFailsBelowAFileAndLogsTheFolder) {
  write_file(path("f"), "x");
  std::vector<std::string> created;
  log_catcher log;
  // The existing file "f" is passed over like an existing folder, so the first call to fail is the
  // mkdir of "f/x", with ENOTDIR. That is why the log names "f/x" and neither "f" nor the full
  // path.
  EXPECT_EQ(thrown_text([&] { vexa::create_directory_tree(path("f/x/y"), 0, &created); }),
            system_failure("create_directory_tree", "mkdir", ENOTDIR));
  EXPECT_THAT(log.lines, ElementsAre("create_directory_tree: Cannot create dir " + path("f/x")));
  EXPECT_THAT(created, IsEmpty());
  EXPECT_TRUE(stdfs::is_regular_file(path("f")));
}

TEST_F(FsTest, DeleteRecursiveRemovesATreeButNeverWhatItsLinksPointAt) {
  stdfs::create_directories(path("outside/inner"));
  write_file(path("outside/keep"), "keep");
  write_file(path("outside/inner/keep"), "keep");
  stdfs::create_directories(path("top/sub/subsub"));
  write_file(path("top/f1"), "1");
  write_file(path("top/sub/f2"), "2");
  write_file(path("top/sub/subsub/f3"), "3");
  stdfs::create_directory_symlink(path("outside"), path("top/sub/to_folder"));
  stdfs::create_symlink(path("outside/keep"), path("top/to_file"));
  stdfs::create_symlink(path("nowhere"), path("top/dangling"));
  vexa::delete_recursive(path("top"));
  // symlink_status looks at the name itself. A plain exists would follow a link and report one
  // whose target is missing as gone although it is still there.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path("top"))));
  EXPECT_EQ(read_file(path("outside/keep")), "keep");
  EXPECT_EQ(read_file(path("outside/inner/keep")), "keep");
}

TEST_F(FsTest, DeleteRecursiveOfALinkToAFolderRemovesTheLinkOnly) {
  stdfs::create_directory(path("target"));
  write_file(path("target/keep"), "keep");
  stdfs::create_directory_symlink(path("target"), path("link"));
  // The link is removed as an entry of its own; following it would empty the target folder.
  vexa::delete_recursive(path("link"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path("link"))));
  EXPECT_EQ(read_file(path("target/keep")), "keep");
}

TEST_F(FsTest, DeleteRecursiveOfAFileDeletesIt) {
  write_file(path("f"), "x");
  vexa::delete_recursive(path("f"));
  EXPECT_FALSE(stdfs::exists(path("f")));
}

TEST_F(FsTest, DeleteRecursiveGoesOnAfterAFailedEntryAndThenFails) {
  stdfs::create_directory(path("top"));
  for (const char* name : {"a", "b", "c"}) write_file(path(std::string("top/") + name), name);
  access_recorder recorder;
  // Whatever removes the entry first makes the walk's own removal fail.
  recorder.on_access([&](const access_record& r) {
    // The callback runs when the removal of "b" is announced, before it happens. Taking the file
    // away at that point makes the walk's own unlink fail.
    if (r.path == path("top/b") && r.kind == 1) stdfs::remove(r.path);
  });
  // The failure comes only after the walk has finished: "a", "c" and then the empty "top" are
  // still removed, which the check below confirms.
  EXPECT_EQ(thrown_text([&] { vexa::delete_recursive(path("top")); }), function_failure("delete_recursive"));
  EXPECT_FALSE(stdfs::exists(path("top")));
}

TEST_F(FsTest, DeleteRecursiveStaysInsideAFolderSwappedForALinkDuringTheWalk) {
  stdfs::create_directories(path("outside/inner"));
  write_file(path("outside/inner/keep"), "keep");
  stdfs::create_directories(path("top/sub/inner"));
  write_file(path("top/sub/inner/file"), "x");
  access_recorder recorder;
  bool swapped = false;
  // Once the walk is inside top/sub, top/sub is replaced by a link to a
  // folder outside the tree with the same entry names.
  recorder.on_access([&](const access_record& r) {
    // The access to "top/sub/inner" shows that the walk has already entered "top/sub". The flag
    // limits the swap to one time, since a second rename would hit the link just made.
    if (!swapped && r.path == path("top/sub/inner") && r.kind == 2) {
      swapped = true;
      // From here on the path "top/sub/inner" leads to "outside/inner". A walk that opened its
      // entries by full path would delete the file kept there; one that holds on to the folder it
      // entered stays in the moved original.
      stdfs::rename(path("top/sub"), path("top/moved"));
      stdfs::create_directory_symlink(path("outside"), path("top/sub"));
    }
  });
  try {
    vexa::delete_recursive(path("top"));
  } catch (const vexa::exception&) {
    // Whether the swapped tree can be removed completely is not the point.
  }
  // Without the swap the surviving file would prove nothing, so the test must not pass on that.
  ASSERT_TRUE(swapped);
  EXPECT_EQ(read_file(path("outside/inner/keep")), "keep");
}

TEST_F(FsTest, CopyFileCopiesContentAndGivesANewTargetTheSourcePermissions) {
  const std::string from = path("from");
  // 1300000 is not a multiple of 64, so a copy in blocks of a larger power of two ends with a
  // partly filled block.
  const std::string content = pattern_bytes(1300000);
  write_file(from, content);
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  vexa::copy_file(from, path("new"));
  EXPECT_EQ(read_file(path("new")), content);
  EXPECT_EQ(permissions(path("new")), 0640 & ~current_umask());

  const std::string existing = path("existing");
  // The target is longer than the source, so 700000 old bytes would remain at the end if the copy
  // did not cut the file. An existing target also keeps its own mode 0600 instead of taking over
  // 0640.
  write_file(existing, pattern_bytes(2000000));
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  vexa::copy_file(from, existing);
  EXPECT_EQ(read_file(existing), content);
  EXPECT_EQ(permissions(existing), 0600u);

  write_file(path("empty"), "");
  vexa::copy_file(path("empty"), existing);
  EXPECT_EQ(read_file(existing), "");
}

TEST_F(FsTest, CopyFileOntoItselfFailsAndKeepsTheFile) {
  const std::string file = path("self");
  write_file(file, "precious");
  stdfs::create_symlink(file, path("alias"));
  stdfs::create_hard_link(file, path("hard"));
  // Opening the target for writing with truncation would empty the source before it was read. The
  // link could be found by resolving names, but the hard link has a different resolved path, and
  // only its device and inode numbers show that it is the same file.
  for (const std::string& target : {file, path("alias"), path("hard")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(thrown_text([&] { vexa::copy_file(file, target); }), function_failure("copy_file"));
    EXPECT_EQ(read_file(file), "precious");
  }
}

TEST_F(FsTest, CopyFileFailsOnReadAndWriteErrors) {
  stdfs::create_directory(path("folder"));
  write_file(path("f"), "abc");
  // On Linux a folder can be opened for reading, and the error comes with the first read, so
  // checking the open alone is not enough.
  EXPECT_EQ(thrown_text([&] { vexa::copy_file(path("folder"), path("out")); }), function_failure("copy_file"));
  // Every write to /dev/full fails with ENOSPC. Three bytes fit in a stream's buffer, so a
  // buffered copy would learn of the failure only when it flushes or closes. /dev/null below shows
  // that a device as such is an acceptable target.
  EXPECT_EQ(thrown_text([&] { vexa::copy_file(path("f"), "/dev/full"); }), function_failure("copy_file"));
  EXPECT_NO_THROW(vexa::copy_file(path("f"), "/dev/null"));
}

TEST_F(FsTest, MoveFileRenamesOnlyOntoAFreeName) {
  write_file(path("a"), "A");
  write_file(path("b"), "B");
  // rename would silently replace "b", so move_file has to refuse a taken name itself, and both
  // files must keep their content.
  EXPECT_EQ(thrown_text([&] { vexa::move_file(path("a"), path("b")); }), function_failure("move_file"));
  EXPECT_EQ(read_file(path("a")), "A");
  EXPECT_EQ(read_file(path("b")), "B");
  vexa::move_file(path("a"), path("c"));
  EXPECT_FALSE(stdfs::exists(path("a")));
  EXPECT_EQ(read_file(path("c")), "A");
  // A link that leads nowhere is taken: a look at where it leads would find
  // the name free.
  stdfs::create_symlink(path("nowhere"), path("link"));
  EXPECT_EQ(thrown_text([&] { vexa::move_file(path("c"), path("link")); }), function_failure("move_file"));
  EXPECT_TRUE(stdfs::is_symlink(path("link")));
  EXPECT_EQ(read_file(path("c")), "A");
}

TEST_F(FsTest, ReplaceFileWholeSwapsInTheNewContentWithItsModeAndLeavesNothingBehind) {
  const std::string file = path("value");
  write_file(file, "old content");
  ::chmod(file.c_str(), 0644);
  // The length 9 is given because the content has a NUL in it; as a plain C string it would end
  // after "new". The mode passed in replaces the 0644 of the old file.
  vexa::replace_file_whole(path(".new_XXXXXX"), file, std::string("new\0bytes", 9), 0600);
  EXPECT_EQ(read_file(file), std::string("new\0bytes", 9));
  EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  vexa::replace_file_whole(path(".new_XXXXXX"), file, "", 0640);
  EXPECT_EQ(read_file(file), "");
  // The exact mode is expected, without taking away the umask as the create_directory tests do.
  EXPECT_EQ(stdfs::status(file).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  // Only "value" may be left. directory_iterator also lists names with a leading dot, so a
  // forgotten ".new_" file would be counted.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir()), stdfs::directory_iterator()), 1);
}

TEST_F(FsTest, ReplaceFileWholeFailsWithoutTouchingTheTargetOrLeavingATemporaryFile) {
  // A folder where the file should be: the rename is refused.
  stdfs::create_directory(path("taken"));
  EXPECT_THAT(thrown_text([&] { vexa::replace_file_whole(path("taken.XXXXXX"), path("taken"), "x", 0600); }),
              ::testing::HasSubstr("replace_file_whole"));
  EXPECT_TRUE(stdfs::is_directory(path("taken")));
  // A regular file where the folder should be: no temporary file can be made.
  write_file(path("plain"), "x");
  EXPECT_THAT(thrown_text([&] { vexa::replace_file_whole(path("plain/v.XXXXXX"), path("plain/v"), "x", 0600); }),
              ::testing::HasSubstr("mkstemp"));
  // Two entries, "taken" and "plain": the temporary file made before the refused rename must have
  // been removed again.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir()), stdfs::directory_iterator()), 2);
}

TEST_F(FsTest, TouchRefreshesAnExistingFileAndCreatesNothing) {
  const std::string file = path("old");
  write_file(file, "content");
  // A time far in the past lets the check ask just for a later one, without comparing with the
  // current clock.
  const timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(file.c_str(), long_ago), 0);
  vexa::touch(file);
  EXPECT_GT(vexa::file_mtime(file), 1000000000);
  EXPECT_EQ(read_file(file), "content");
  // A missing file, even in a missing folder, is neither created nor reported as a failure, unlike
  // with the shell command of the same name.
  EXPECT_NO_THROW(vexa::touch(path("missing")));
  EXPECT_NO_THROW(vexa::touch(path("no/such/file")));
  EXPECT_FALSE(stdfs::exists(path("missing")));
}

TEST(FsFolders, ExePathIsTheCanonicalPathOfTheRunningProgram) {
  // On Linux /proc/self/exe is a link to the running program, so resolving it gives the path
  // without going through the library.
  EXPECT_EQ(vexa::get_exe_path(), realpath_of("/proc/self/exe"));
}

TEST(FsFolders, TempPathIsTmpdirAsSetElseTmp) {
  ASSERT_TRUE(stdfs::is_directory("/tmp"));
  struct Case {
    std::optional<std::string> tmpdir;
    std::string temp;
  };
  // TMPDIR is returned as it stands: the trailing slash stays, a relative value stays relative,
  // and the folder need not exist. Callers that append a name must cope with both forms.
  const Case cases[] = {
      {"/some/where/", "/some/where/"},
      {"relative", "relative"},
      {std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    // Constructed for each row, so the real value is back before the next row saves it.
    env_guard env;
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(vexa::get_temp_path(), c.temp);
  }
}

TEST(FsFolders, DesktopIsBelowHomeElseBelowTmpdir) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> tmpdir;
    std::string desktop;  // empty: fails
  };
  // HOME wins over TMPDIR. With neither set the call fails and does not fall back to /tmp as
  // get_temp_path does.
  const Case cases[] = {
      {"/h/user", "/t", "/h/user/Desktop"},
      {"/h/user", std::nullopt, "/h/user/Desktop"},
      {std::nullopt, "/t", "/t/Desktop"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)") + " " + c.tmpdir.value_or("(unset)"));
    env_guard env;
    env.set("HOME", c.home);
    env.set("TMPDIR", c.tmpdir);
    if (c.desktop.empty()) {
      // The failure carries the name of the function that looks up the home folder, not
      // desktop_dir.
      EXPECT_EQ(thrown_text([] { vexa::desktop_dir(); }), function_failure("get_home_dir_"));
    } else {
      EXPECT_EQ(vexa::desktop_dir(), c.desktop);
    }
  }
}

}  // namespace
