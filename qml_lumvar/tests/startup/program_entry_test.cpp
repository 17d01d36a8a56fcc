#include "qml_lumvar/startup/program_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

TEST(ProgramEntry, RestoreModeNeedsAFileAfterTheOption) {
  struct Case {
    strings args;
    bool on;
    std::string folder;
  };
  const Case cases[] = {
      {{"q", "--connect-restore", "/run/quoronline/session.connect"}, true, "/run/quoronline"},
      {{"q", "--x", "--connect-restore", "/a/b/c", "--y"}, true, "/a/b"},
      {{"q", "--connect-restore"}, false, ""},
      {{"q", "--connect-restore=1", "/a/b"}, false, ""},
      {{"--connect-restore", "/a/b"}, true, "/a"},
      {{"q"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const lumvar_qml::entry::restore_mode mode = lumvar_qml::entry::find_restore(c.args);
    EXPECT_EQ(mode.on, c.on);
    EXPECT_EQ(mode.folder, c.folder);
  }
}

TEST(ProgramEntry, OnlyTheFirstPsnArgumentIsRemoved) {
  struct Case {
    strings args;
    std::string removed;
    strings left;
  };
  const Case cases[] = {
      {{"q", "-psn_0_123", "-psn_0_456"}, "-psn_0_123", {"q", "-psn_0_456"}},
      {{"q", "--x", "-psn"}, "-psn", {"q", "--x"}},
      {{"q", "--psn", "x-psn"}, "", {"q", "--psn", "x-psn"}},
      {{"-psn_first"}, "-psn_first", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    strings args = c.args;
    EXPECT_EQ(lumvar_qml::entry::remove_first_psn(args), c.removed);
    EXPECT_EQ(args, c.left);
  }
}

TEST(ProgramEntry, StartLogFolderByEitherRule) {
  EXPECT_EQ(lumvar_qml::entry::start_log_folder("/opt/tool/bin/launcher", true), "/opt/tool");
  EXPECT_EQ(lumvar_qml::entry::start_log_folder("/opt/tool/bin/launcher", false), "/opt/tool/bin/..");
}

}  // namespace
