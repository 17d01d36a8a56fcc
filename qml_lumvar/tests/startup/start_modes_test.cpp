#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install_tree.h"
#include "testing/support.h"

namespace {

using qml_lumvar_testing::install_tree;
using qml_lumvar_testing::run_result;
using strings = std::vector<std::string>;
namespace fs = std::filesystem;

bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A window of the copy took the focus: its event loop runs, so a
// termination request is no longer lost in the start's own event
// processing.
bool wait_until_shown(qml_lumvar_testing::program& p, int instance = 1) {
  return p.wait_for_log("main: validating app args", instance) && p.wait_for_log("qml_view: focus:", instance);
}

// The modes that end by themselves, one fresh installation per row. The
// installer steps of a copy outside an application bundle end it at once
// (SIGKILL), as the set-up steps' bundle check does.
TEST(StartModes, ModesThatEndByThemselves) {
  struct Case {
    const char* name;
    strings args;
    bool gui_type_file;
    bool exits;             // false: it ends by a signal
    int code;               // the exit code, or the signal's number
    bool logs;              // an instance folder with its log was made
    const char* log_has;    // a line the log must hold ("" for none)
    const char* log_lacks;  // a line it must not hold
    bool unpacked;          // the page folders lie beside the program afterwards
  };
  const Case cases[] = {
      {"quit", {"--quit"}, false, true, 0, false, "", "", false},
      {"a longer quit", {"--quit-now", "x"}, false, true, 0, false, "", "", false},
      {"quit later in the list is no quit", {"--setup-package", "--quit"}, false, true, 0, true,
       "extract_mini: file: qml_lib.minitar", "validating app args", true},
      {"package set-up unpacks and stops before the installer", {"--setup-package"}, false, true, 0, true,
       "extract_mini: file: qml_branding.minitar", "main: locations exe:", true},
      {"installer step without the GUI type file, outside a bundle", {"--setup"}, false, false, SIGKILL, true,
       "not valid app", "validating app args", true},
      {"silent installer step, outside a bundle", {"/VERYSILENT"}, false, false, SIGKILL, true, "not valid app",
       "validating app args", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_tree tree;
    if (c.gui_type_file) tree.write("conf_static/gui_type.txt", "join_session");
    const run_result r = tree.run(c.args);
    EXPECT_EQ(r.exited, c.exits) << r.err;
    EXPECT_EQ(r.code, c.code) << r.err;
    const std::string log = tree.trace();
    EXPECT_EQ(!log.empty(), c.logs);
    if (*c.log_has) {
      EXPECT_TRUE(contains(log, c.log_has)) << log;
    }
    if (*c.log_lacks) {
      EXPECT_FALSE(contains(log, c.log_lacks)) << log;
    }
    EXPECT_EQ(exists(tree.install() + "/qml/first.qml"), c.unpacked);
    EXPECT_EQ(exists(tree.install() + "/qml_lib"), c.unpacked);
    EXPECT_EQ(exists(tree.install() + "/qml/branding"), c.unpacked);
  }
}

TEST(StartModes, QuitLeavesNoFileBehind) {
  install_tree tree;
  ASSERT_EQ(tree.run({"--quit"}).code, 0);
  EXPECT_FALSE(exists(tree.runtime()));
}

// The GUI start runs until it is ended; SIGTERM ends it with 0 and the log
// tells the order.
TEST(StartModes, GuiStartRunsUntilTerminated) {
  struct Case {
    const char* name;
    strings args;
    bool gui_type_file;
    const char* log_has;
  };
  const Case cases[] = {
      {"no arguments", {}, false, "main: validating app args: 1"},
      {"an installer argument with the GUI type file", {"--setup-x"}, true, "main: validating app args: 2"},
      {"only the first -psn argument goes", {"-psn_1", "-psn_2"}, false, "main: remove element: -psn_1"},
      {"message dialog word later in the list", {"x", "qtdialog"}, false, "main: validating app args: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_tree tree;
    if (c.gui_type_file) tree.write("conf_static/gui_type.txt", "join_session");
    auto program = tree.start(c.args);
    ASSERT_TRUE(wait_until_shown(*program)) << tree.trace();
    program->signal(SIGTERM);
    const run_result r = program->wait();
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string log = tree.trace();
    EXPECT_TRUE(contains(log, c.log_has)) << log;
    EXPECT_FALSE(contains(log, "main: remove element: -psn_2"));
    // An instant copy tries the start dialog, which has no description here,
    // and shows the first page instead; the end comes after the termination.
    EXPECT_TRUE(contains(log, "main: not showing sod: ")) << log;
    const size_t terminate = log.find("qml: terminate");
    ASSERT_NE(terminate, std::string::npos) << log;
    EXPECT_NE(log.find("main: exit", terminate), std::string::npos) << log;
  }
}

TEST(StartModes, EveryCopyWorksInALockedFolderOfItsOwnAndUnpacksOnce) {
  install_tree tree;
  auto first = tree.start({});
  ASSERT_TRUE(wait_until_shown(*first, 1)) << tree.trace(1);
  auto second = tree.start({});
  ASSERT_TRUE(wait_until_shown(*second, 2)) << tree.trace(2);
  EXPECT_TRUE(contains(tree.trace(1), "inst:" + tree.instance(1) + ","));
  EXPECT_TRUE(contains(tree.trace(2), "inst:" + tree.instance(2) + ","));
  EXPECT_TRUE(contains(tree.trace(1), "extract_mini: file: qml_gui.minitar"));
  EXPECT_FALSE(contains(tree.trace(2), "extract_mini: file:"));
  for (auto* p : {first.get(), second.get()}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);
  }
}

TEST(StartModes, InstalledCopyRegistersItsSchemeAndStopsOnRegisterSchema) {
  install_tree tree;
  tree.set_installed();
  const run_result r = tree.run({"--register-schema"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  // It ends before the locations are logged, in a numbered folder of its own.
  EXPECT_TRUE(contains(tree.trace(), "main: schema: quorlumvar"));
  EXPECT_FALSE(contains(tree.trace(), "main: locations exe:"));
  EXPECT_TRUE(contains(tree.trace(), "osx_utils: registering bundle quorlumvar.desktop for scheme quorlumvar"));
  EXPECT_EQ(vexa_testing::run_tool("HOME='" + tree.home() + "' XDG_CONFIG_HOME='" + tree.home() +
                                       "/config' XDG_DATA_HOME='" + tree.home() + "/data' XDG_DATA_DIRS='" +
                                       tree.home() + "/data' xdg-mime query default x-scheme-handler/quorlumvar",
                                   ""),
            "quorlumvar.desktop\n");
  EXPECT_EQ(vexa_testing::run_tool("desktop-file-validate '" + tree.home() +
                                       "/data/applications/quorlumvar.desktop' 2>&1; echo rc=$?",
                                   ""),
            "rc=0\n");
  // An installed copy does not unpack the pages.
  EXPECT_FALSE(exists(tree.install() + "/qml"));
}

// "--register-schema" ends an installed copy only as its one argument and
// with the newer scheme handling; otherwise the GUI starts.
TEST(StartModes, RegisterSchemaOtherwiseStartsTheGui) {
  struct Case {
    const char* name;
    strings args;
    bool schema_flag;
  };
  const Case cases[] = {
      {"older scheme handling", {"--register-schema"}, false},
      {"more arguments", {"--register-schema", "x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_tree tree;
    tree.set_installed();
    tree.set_flag("2018-07-25 QUORLUMVAR-5085 fix schema handling on OSX", c.schema_flag);
    auto program = tree.start(c.args);
    ASSERT_TRUE(wait_until_shown(*program)) << tree.trace();
    EXPECT_TRUE(contains(tree.trace(), "main: instant: false")) << tree.trace();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait().code, 0);
  }
}

// Restore mode works in a numbered folder beside the saved session's file
// and unpacks nothing; a restore that cannot start its session ends with 1.
TEST(StartModes, RestoreWorksBesideTheSessionFile) {
  install_tree tree;
  // The copy that saved the session had unpacked the pages.
  ASSERT_EQ(tree.run({"--setup-package"}).code, 0);
  const std::string folder = tree.home() + "/restore";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const run_result r = tree.run({"--connect-restore", folder + "/missing.connect"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "start failed: ")) << r.err;
  const std::string log = vexa_testing::read_file(folder + "/1/trace.out");
  EXPECT_TRUE(contains(log, "main: locations exe:" + tree.install() + " inst:" + folder + "/1,")) << log;
  EXPECT_FALSE(contains(log, "extract_mini: file:"));
  EXPECT_FALSE(exists(tree.instance(2)));
}

TEST(StartModes, RestoreOptionAsTheLastArgumentIsIgnored) {
  install_tree tree;
  auto program = tree.start({"--connect-restore"});
  ASSERT_TRUE(wait_until_shown(*program)) << tree.trace();
  EXPECT_TRUE(contains(tree.trace(), "inst:" + tree.instance(1) + ","));
  EXPECT_TRUE(contains(tree.trace(), "extract_mini: file: qml_gui.minitar"));
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait().code, 0);
}

TEST(StartModes, RuntimeFolderOpenToOthersStopsTheStart) {
  install_tree tree;
  fs::create_directories(tree.runtime());
  ::chmod(tree.runtime().c_str(), 0777);
  const run_result r = tree.run({});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "start failed: ")) << r.err;
}

TEST(StartModes, MissingFirstPageShowsTheBoxWhichSigtermEnds) {
  install_tree tree;
  tree.write("qml_gui.minitar", "not an archive");
  auto program = tree.start({});
  ASSERT_TRUE(program->wait_for_log("extract_mini: failed to extract package")) << tree.trace();
  ASSERT_TRUE(wait_until_shown(*program)) << tree.trace();
  program->signal(SIGTERM);
  const run_result r = program->wait();
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0);
}

}  // namespace
