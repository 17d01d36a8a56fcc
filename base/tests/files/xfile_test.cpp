#include "base/files/xfile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "testing/access_recorder.h"
#include "testing/support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vexa_testing::access_record;
using vexa_testing::access_recorder;
using vexa_testing::read_file;
using vexa_testing::thrown_text;
using vexa_testing::write_file;

std::string pattern_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

std::string failure_text(int err, const char* step, const std::string& path) {
  return ":" + std::to_string(err) + " (" + vexa::safe_strerror(err) + ") function=" + step + " file=" + path;
}

class XfileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_.file(name); }

  vexa_testing::temp_folder folder_;
};

TEST_F(XfileTest, ModesOpenCreateTruncateAndPositionAsTheirStdioModes) {
  struct Case {
    int mode;
    std::optional<std::string> before;  // no value: the file is missing
    bool opens;
    bool write_fails;
    std::optional<std::string> after;  // after writing "xy" and closing
    int kind;
    int open_error = ENOENT;
  };
  const Case cases[] = {
      {vexa::xfile::mode_read, "abc", true, true, "abc", 0},
      {vexa::xfile::mode_read, std::nullopt, false, false, std::nullopt, 0},
      {vexa::xfile::mode_write, "abc", true, false, "xy", 1},
      {vexa::xfile::mode_write, std::nullopt, true, false, "xy", 1},
      {vexa::xfile::mode_append, "abc", true, false, "abcxy", 1},
      {vexa::xfile::mode_append, std::nullopt, true, false, "xy", 1},
      {vexa::xfile::mode_update, "abc", true, false, "xyc", 1},
      {vexa::xfile::mode_update, std::nullopt, false, false, std::nullopt, 1},
      {vexa::xfile::mode_update_create, "abc", true, false, "xyc", 1},
      {vexa::xfile::mode_update_create, std::nullopt, true, false, "xy", 1},
      {vexa::xfile::mode_create_new, "abc", false, false, "abc", 1, EEXIST},
      {vexa::xfile::mode_create_new, std::nullopt, true, false, "xy", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.before ? " existing" : " missing"));
    const std::string file = path("f" + std::to_string(n++));
    if (c.before) write_file(file, *c.before);
    access_recorder recorder;
    if (!c.opens) {
      EXPECT_EQ(thrown_text([&] { vexa::xfile f(file, c.mode); }), failure_text(c.open_error, "fopen", file));
    } else {
      vexa::xfile f(file, c.mode);
      EXPECT_TRUE(f);
      if (c.write_fails) {
        EXPECT_THROW(f.write("xy"), vexa::exception);
      } else {
        f.write("xy");
      }
      f.close();
    }
    EXPECT_THAT(recorder.records(), ElementsAre(access_record{file, c.kind}));
    EXPECT_EQ(std::filesystem::exists(file), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(read_file(file), *c.after);
    }
  }
}

TEST_F(XfileTest, OpenFilesAreNotInheritedByStartedPrograms) {
  const std::string file = path("inherit");
  write_file(file, "x");
  for (int mode = vexa::xfile::mode_read; mode <= vexa::xfile::mode_update_create; ++mode) {
    SCOPED_TRACE(mode);
    vexa::xfile f(file, mode);
    ASSERT_TRUE(f);
    EXPECT_NE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(XfileTest, UpdateCreateMakesAMissingFileEmptyAndReadsBackWhatItWrote) {
  const std::string file = path("new");
  vexa::xfile f(file, vexa::xfile::mode_update_create);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  f.write("hello");
  ASSERT_EQ(std::fseek(f, 0, SEEK_SET), 0);
  std::string back;
  EXPECT_TRUE(f.read(back));
  EXPECT_EQ(back, "hello");
}

TEST_F(XfileTest, InvalidModesFailWithTheirOwnStepAndCreateNothing) {
  const int modes[] = {vexa::xfile::mode_create_new + 1, -1, 100};
  for (int mode : modes) {
    SCOPED_TRACE(mode);
    const std::string file = path("m" + std::to_string(mode + 1));
    access_recorder recorder;
    const std::string error = thrown_text([&] { vexa::xfile f(file, mode); });
    EXPECT_THAT(error, HasSubstr(") function=invalid_mode file=" + file));
    EXPECT_EQ(error.substr(0, 1), ":");
    EXPECT_THAT(recorder.records(), ElementsAre(access_record{file, 1}));
    vexa::xfile quiet(file, mode, false);
    EXPECT_FALSE(quiet);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(XfileTest, LogFlagReportsTheLogKindWhateverTheMode) {
  struct Case {
    int mode;
    int flags;
    int kind;
  };
  const Case cases[] = {
      {vexa::xfile::mode_read, 4, 4},          {vexa::xfile::mode_update_create, 4, 4},
      {vexa::xfile::mode_write, 4 | 1, 4},     {vexa::xfile::mode_read, 0, 0},
      {vexa::xfile::mode_read, 2, 0},          {vexa::xfile::mode_append, 2, 1},
      {vexa::xfile::mode_update_create, 0, 1},
  };
  const std::string file = path("log");
  write_file(file, "x");
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " flags " + std::to_string(c.flags));
    access_recorder recorder;
    vexa::xfile f(file, c.mode, true, c.flags);
    EXPECT_TRUE(f);
    EXPECT_THAT(recorder.records(), ElementsAre(access_record{file, c.kind}));
  }
}

TEST_F(XfileTest, QuietObjectThatCouldNotOpenIgnoresEverything) {
  const std::string file = path("missing");
  vexa::xfile f(file, vexa::xfile::mode_read, false);
  EXPECT_FALSE(f);
  EXPECT_EQ(static_cast<FILE*>(f), nullptr);
  std::string text = "keep";
  EXPECT_FALSE(f.read(text));
  EXPECT_EQ(text, "keep");
  netbuf buffer = netbuf::from_string("keep");
  EXPECT_FALSE(f.read(buffer, 0));
  EXPECT_EQ(buffer.to_string(), "keep");
  std::string line = "keep";
  EXPECT_FALSE(f.getline(line));
  EXPECT_NO_THROW(f.write("abc"));
  EXPECT_NO_THROW(f.writeline("abc"));
  EXPECT_NO_THROW(f.write(buffer));
  EXPECT_EQ(f.truncate(0), -1);
  EXPECT_NO_THROW(f.close());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(XfileTest, WritingToAClosedFileFailsFwrite) {
  const std::string file = path("closed");
  vexa::xfile f(file, vexa::xfile::mode_write);
  f.write("a");
  f.close();
  EXPECT_FALSE(f);
  EXPECT_NO_THROW(f.close());
  EXPECT_THAT(thrown_text([&] { f.write("b"); }), HasSubstr(") function=fwrite file=" + file));
  EXPECT_THROW(f.write(netbuf::from_string("b")), vexa::exception);
  EXPECT_EQ(read_file(file), "a");
}

TEST_F(XfileTest, WriteFormsPutTheirBytesInOrder) {
  const std::string file = path("forms");
  netbuf pieces = netbuf::from_string("n1-");
  pieces.append(netbuf::from_string("n2-"));
  pieces.append(netbuf::from_buffer("n3", 2));
  const char raw[] = {'r', '\0', 'w'};
  {
    vexa::xfile f(file, vexa::xfile::mode_write);
    f.write(vexa::string_ref("text|"));
    f.write(raw, sizeof raw);
    f.write(std::string("|"));
    f.write(pieces);
    f.write(netbuf());
    f.writeline("abc");
    f.writeline("");
  }
  EXPECT_EQ(read_file(file), std::string("text|r\0w|n1-n2-n3abc\n\n", 22));
}

TEST_F(XfileTest, WritelineAddsExactlyOneLineFeed) {
  const std::string file = path("line");
  {
    vexa::xfile f(file, vexa::xfile::mode_write);
    f.writeline("abc");
  }
  EXPECT_EQ(read_file(file), "abc\n");
}

TEST_F(XfileTest, GetlineSplitsOnLineFeedsAndDropsOneCarriageReturn) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string longline(1000, 'q');
  const Case cases[] = {
      {"a\r\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"x\r", {"x\r"}},
      {"", {}},
      {"\r\n", {""}},
      {"a\r\r\n", {"a\r"}},
      {"a\n\r", {"a", "\r"}},
      {"a\rb\n", {"a\rb"}},
      {longline + "\n" + "end", {longline, "end"}},
      {std::string(255, 'p') + "\r\n" + "z\n", {std::string(255, 'p'), "z"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 20)));
    const std::string file = path("g" + std::to_string(n++));
    write_file(file, c.bytes);
    vexa::xfile f(file);
    std::vector<std::string> lines;
    std::string line;
    while (f.getline(line)) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_FALSE(f.getline(line));
  }
}

TEST_F(XfileTest, ReadAfterGetlineStartsBehindTheBytesReadAhead) {
  const std::string file = path("mixed");
  const std::string content = "first\n" + pattern_bytes(1000);
  write_file(file, content);
  vexa::xfile f(file);
  std::string line;
  ASSERT_TRUE(f.getline(line));
  EXPECT_EQ(line, "first");
  std::string rest;
  ASSERT_TRUE(f.read(rest));
  EXPECT_EQ(rest, content.substr(256));
}

TEST_F(XfileTest, StringReadAppendsAtMost65536BytesPerCall) {
  const std::string file = path("big");
  const std::string content = pattern_bytes(70000);
  write_file(file, content);
  vexa::xfile f(file);
  std::string out = "pre";
  ASSERT_TRUE(f.read(out));
  EXPECT_EQ(out.size(), 3u + 65536u);
  ASSERT_TRUE(f.read(out));
  EXPECT_EQ(out, "pre" + content);
  EXPECT_FALSE(f.read(out));
  EXPECT_EQ(out.size(), 70003u);
}

TEST_F(XfileTest, NetbufReadTakesCountBytesAndGivesBackWhatItDidNotFill) {
  const std::string file = path("nb");
  write_file(file, "0123456789");
  vexa::xfile f(file);
  netbuf out = netbuf::from_string(">");
  ASSERT_TRUE(f.read(out, 4));
  EXPECT_EQ(out.to_string(), ">0123");
  ASSERT_TRUE(f.read(out, 0));
  EXPECT_EQ(out.to_string(), ">0123456789");
  EXPECT_FALSE(f.read(out, 0));
  EXPECT_FALSE(f.read(out, 3));
  EXPECT_EQ(out.size(), 11);
  EXPECT_EQ(out.to_string(), ">0123456789");
}

TEST_F(XfileTest, TruncateSetsTheLengthThroughTheDescriptor) {
  const std::string file = path("cut");
  write_file(file, "abcdef");
  {
    vexa::xfile f(file, vexa::xfile::mode_update);
    EXPECT_EQ(f.truncate(2), 0);
  }
  EXPECT_EQ(read_file(file), "ab");
  vexa::xfile reader(file);
  errno = 0;
  EXPECT_EQ(reader.truncate(0), -1);
  EXPECT_NE(errno, 0);
}

TEST_F(XfileTest, FailingCloseThrowsFcloseAndLeavesTheObjectClosed) {
  vexa::xfile f("/dev/full", vexa::xfile::mode_write);
  f.write("abc");
  EXPECT_EQ(thrown_text([&] { f.close(); }), failure_text(ENOSPC, "fclose", "/dev/full"));
  EXPECT_FALSE(f);
  EXPECT_NO_THROW(f.close());
}

TEST_F(XfileTest, ShortWriteThrowsFwriteUnlessFailuresAreIgnored) {
  const std::string big = pattern_bytes(200000);
  {
    vexa::xfile f("/dev/full", vexa::xfile::mode_write);
    EXPECT_EQ(thrown_text([&] { f.write(big); }), failure_text(ENOSPC, "fwrite", "/dev/full"));
  }
  vexa::xfile quiet("/dev/full", vexa::xfile::mode_write, false);
  ASSERT_TRUE(quiet);
  EXPECT_NO_THROW(quiet.write(big));
  EXPECT_NO_THROW(quiet.close());
}

TEST_F(XfileTest, DestructorSwallowsAFailingClose) {
  EXPECT_NO_THROW({
    vexa::xfile f("/dev/full", vexa::xfile::mode_write);
    f.write("abc");
  });
}

TEST_F(XfileTest, GetFileReadsWholeFilesInBothForms) {
  struct Case {
    size_t size;
    int chunk;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {65536, 0}, {200000, 0}, {200000, 1000}, {200000, 70000}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " chunk " + std::to_string(c.chunk));
    const std::string file = path("whole" + std::to_string(n++));
    const std::string content = pattern_bytes(c.size);
    write_file(file, content);
    access_recorder recorder;
    std::string text = "old";
    vexa::get_file(text, file);
    EXPECT_EQ(text, content);
    netbuf buffer = netbuf::from_string("old");
    vexa::get_file(buffer, file, c.chunk);
    EXPECT_EQ(buffer.size(), static_cast<int>(c.size));
    EXPECT_EQ(buffer.to_string(), content);
    EXPECT_THAT(recorder.records(), ElementsAre(access_record{file, 0}, access_record{file, 0}));
  }
}

TEST_F(XfileTest, GetFileOfAMissingFileThrowsFopenAfterClearing) {
  const std::string file = path("absent");
  std::string text = "old";
  EXPECT_EQ(thrown_text([&] { vexa::get_file(text, file); }), failure_text(ENOENT, "fopen", file));
  EXPECT_EQ(text, "");
  netbuf buffer = netbuf::from_string("old");
  EXPECT_THROW(vexa::get_file(buffer, file), vexa::exception);
  EXPECT_TRUE(buffer.empty());
}

TEST_F(XfileTest, PutFileCreatesOrReplacesTheWholeFile) {
  const std::string file = path("put");
  write_file(file, "a much longer old content");
  access_recorder recorder;
  vexa::put_file(file, "new");
  EXPECT_EQ(read_file(file), "new");
  netbuf pieces = netbuf::from_string("one,");
  pieces.append(netbuf::from_string("two"));
  vexa::put_file(file, pieces);
  EXPECT_EQ(read_file(file), "one,two");
  const std::string created = path("created");
  vexa::put_file(created, std::string());
  EXPECT_TRUE(std::filesystem::exists(created));
  EXPECT_EQ(read_file(created), "");
  EXPECT_THAT(recorder.records(),
              ElementsAre(access_record{file, 1}, access_record{file, 1}, access_record{created, 1}));
}

TEST_F(XfileTest, PutFileFailuresThrowAndLeaveNothingWhenNotCreated) {
  const std::string file = path("no/such/folder");
  EXPECT_EQ(thrown_text([&] { vexa::put_file(file, "x"); }), failure_text(ENOENT, "fopen", file));
  EXPECT_FALSE(std::filesystem::exists(path("no")));
  EXPECT_EQ(thrown_text([&] { vexa::put_file("/dev/full", "x"); }), failure_text(ENOSPC, "fclose", "/dev/full"));
  EXPECT_THROW(vexa::put_file("/dev/full", netbuf::from_string("x")), vexa::exception);
}

}  // namespace
