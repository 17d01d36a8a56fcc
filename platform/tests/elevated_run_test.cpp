#include "platform/elevated_run.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/support.h"

namespace {

using command = std::vector<std::string>;

// A tool file in a folder of the test's own, and a runner that records what
// it is asked to run.
class ElevatedRun : public testing::Test {
protected:
  ElevatedRun() { vexa_testing::write_file(tool_, "#!/bin/sh\n"); }

  platform::elevated_run recording(bool is_root) {
    return platform::elevated_run(
        [this](const command& c) {
          commands_.push_back(c);
          return platform::elevated_result{true, 0, ""};
        },
        is_root);
  }

  vexa_testing::temp_folder folder_;
  const std::string tool_ = folder_.file("tool");
  std::vector<command> commands_;
};

TEST_F(ElevatedRun, RootRunsDirectlyOthersThroughPkexec) {
  ASSERT_EQ(::chmod(tool_.c_str(), 0755), 0);
  EXPECT_TRUE(recording(true).run(tool_, {"a=CT", "two words"}).succeeded());
  EXPECT_TRUE(recording(false).run(tool_, {"a=CT"}).succeeded());
  EXPECT_EQ(commands_, (std::vector<command>{{tool_, "a=CT", "two words"}, {"pkexec", tool_, "a=CT"}}));
}

TEST_F(ElevatedRun, RunsTheResolvedFileNotTheLink) {
  const std::string link = folder_.file("link");
  ASSERT_EQ(::symlink(tool_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(recording(false).run(link, {}).succeeded());
  EXPECT_EQ(commands_, (std::vector<command>{{"pkexec", tool_}}));
}

TEST_F(ElevatedRun, RefusesAProgramOthersCouldChange) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool runs;
  };
  const Case cases[] = {
      {"0755 root", 0755, 0, true},
      {"0700 root", 0700, 0, true},
      {"0775 root, group-writable", 0775, 0, false},
      {"0757 root, writable by others", 0757, 0, false},
      {"0755 owned by nobody", 0755, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    ASSERT_EQ(::chown(tool_.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(tool_.c_str(), c.mode), 0);
    const platform::elevated_result result = recording(true).run(tool_, {});
    EXPECT_EQ(result.succeeded(), c.runs);
    EXPECT_EQ(result.started, c.runs);
    EXPECT_EQ(result.error.empty(), c.runs) << result.error;
    EXPECT_EQ(commands_.size(), c.runs ? 1u : 0u);
  }
}

TEST_F(ElevatedRun, RefusesWhatIsNotARegularFile) {
  for (const std::string& path : {folder_.path(), folder_.file("missing")}) {
    SCOPED_TRACE(path);
    const platform::elevated_result result = recording(true).run(path, {});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.error.empty());
  }
  EXPECT_TRUE(commands_.empty());
}

TEST(RunCommand, GivesTheExitStatus) {
  struct Case {
    command line;
    bool started;
    int exit_status;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, true, 0},
      {{"/bin/sh", "-c", "exit 1"}, true, 1},
      {{"/bin/sh", "-c", "exit 42"}, true, 42},
      {{"/bin/sh", "-c", "kill -9 $$"}, true, -1},
      // Output far beyond a pipe's buffer is read to the end, not left to block the child.
      {{"/bin/sh", "-c", "head -c 1000000 /dev/zero; exit 3"}, true, 3},
      {{"/nonexistent/program"}, false, -1},
      {{}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.empty() ? "empty" : c.line.back());
    const platform::elevated_result result = platform::run_command(c.line);
    EXPECT_EQ(result.started, c.started) << result.error;
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.error.empty(), c.started);
  }
}

TEST(RunCommand, CopiesTheOutputWhereAsked) {
  vexa_testing::temp_folder folder;
  const std::string copy = folder.file("copy");
  const command a_megabyte{"/bin/sh", "-c", "head -c 1000000 /dev/zero; exit 3"};
  struct Case {
    const char* name;
    command line;
    bool writable;  // the copy's descriptor takes writes
    int exit_status;
    std::string copied;
  };
  const Case cases[] = {
      {"a line", {"/bin/echo", "one", "two"}, true, 0, "one two\n"},
      {"far beyond a pipe's buffer", a_megabyte, true, 3, std::string(1000000, '\0')},
      // The child still runs to its end when the copy fails.
      {"a descriptor that refuses writes", a_megabyte, false, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::write_file(copy, "");
    const int fd = ::open(copy.c_str(), c.writable ? O_WRONLY : O_RDONLY);
    ASSERT_GE(fd, 0);
    const platform::elevated_result result = platform::run_command(c.line, fd);
    ::close(fd);
    EXPECT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exit_status, c.exit_status);
    // Compared whole, not printed: a megabyte of zeros makes no readable failure.
    const std::string copied = vexa_testing::read_file(copy);
    EXPECT_TRUE(copied == c.copied) << copied.size() << " bytes copied";
  }
}

TEST(RunCommand, TheRealElevatedRunAsRootRunsDirectly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, else pkexec would ask for credentials";
  vexa_testing::temp_folder folder;
  const std::string tool = folder.file("tool");
  vexa_testing::write_file(tool, "#!/bin/sh\n[ \"$1\" = \"a b\" ] && exit 7\nexit 1\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const platform::elevated_result result = platform::elevated_run().run(tool, {"a b"});
  EXPECT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_status, 7);
}

}  // namespace
