#include "daemon/os_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
  std::string make(const std::string& name, unsigned mode) {
    const std::string path = folder_.path() + "/" + name;
    vexa_testing::write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path;
  }
  static unsigned mode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  vexa_testing::temp_folder folder_;
};

TEST_F(Files, Startable) {
  const std::string script = make("script", 0755);
  const std::string text = make("text", 0644);
  const std::string only_group = make("group", 0610);
  struct Case {
    const char* name;
    std::string path;
    bool only_executables;
    bool startable;
  };
  const Case cases[] = {
      {"an empty path", "", false, false},
      {"a missing file", folder_.path() + "/none", false, false},
      {"a folder", folder_.path(), false, false},
      {"an executable", script, true, true},
      {"any execute bit", only_group, true, true},
      {"no execute bit, the flag on", text, true, false},
      {"no execute bit, the flag off", text, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag("2021-07-19 LIB-1191 start only executables", c.only_executables);
    EXPECT_EQ(daemon_impl::startable(c.path), c.startable);
  }
}

// The copy makes the target executable when the source is, also a target
// that was there before with a mode of its own: for each class that may
// read it.
TEST_F(Files, CopyKeepsTheExecuteMark) {
  struct Case {
    unsigned source;
    unsigned target;  // 0: none before
    unsigned copied;
  };
  const Case cases[] = {{0755, 0, 0755}, {0644, 0, 0644}, {0755, 0600, 0700}, {0711, 0640, 0750}, {0644, 0600, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source) + " over " + std::to_string(c.target));
    const std::string from = make("from", c.source);
    const std::string to = folder_.path() + "/to";
    fs::remove(to);
    if (c.target != 0) make("to", c.target);
    daemon_impl::copy_file(from, to);
    EXPECT_EQ(mode(to), c.copied);
    EXPECT_EQ(vexa_testing::read_file(to), "#!/bin/sh\n");
  }
}

TEST_F(Files, PutReplacesTheWholeFile) {
  const std::string path = folder_.path() + "/put";
  daemon_impl::file_put(path, "a longer first text");
  daemon_impl::file_put(path, "short");
  EXPECT_EQ(vexa_testing::read_file(path), "short");
  EXPECT_THROW(daemon_impl::file_put(folder_.path() + "/none/put", "x"), vexa::exception);
}

}  // namespace
