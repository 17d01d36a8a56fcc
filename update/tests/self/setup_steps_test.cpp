#include "update/self/setup_steps.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "base/host/instant_app.h"
#include "base/net-buffers/packet.h"
#include "base/text/url.h"
#include "base/translation/tr_engine.h"
#include "plugin_packer.h"
#include "self_world.h"
#include "testing/log_catcher.h"
#include "testing/signing_key.h"
#include "testing/support.h"

namespace {

using strings = std::vector<std::string>;

// An installation ends the process, so its cases run in a death test's
// child: a program of its own that runs the test again from its start
// (a fork would wait for the parent's log writer forever). The child's
// installation script writes its arguments where the parent's test says.
const char k_record_variable[] = "SETUP_STEPS_RECORD";

// The step of argument in an instant program.
void instant_step(const lumvar::setup_places& places, const std::string& argument) {
  vexa::instant_app = true;
  strings args = {places.executable, argument};
  lumvar::run_setup_step(places, args);
}

class setup_steps : public ::testing::Test {
protected:
  setup_steps() {
    const char* inherited = std::getenv(k_record_variable);
    record = inherited ? inherited : w.file("install-args");
    bundle("Quor Lumvar.app");
    ::mkdir(places.plugins_resource.c_str(), 0700);
    places.installer_arguments = {"/Branding=acme"};
    places.scheme = "quorlumvar";
  }
  ~setup_steps() override { vexa::instant_app = false; }

  // The executable in Contents/MacOS of outer, with the bundle's two files,
  // and an installation script that records its arguments and exits with 7.
  void bundle(const std::string& outer) {
    const std::string contents = w.file(outer) + "/Contents";
    vexa_testing::run_tool("mkdir -p " + vexa::quote_cmdline_unix(contents + "/MacOS"), "");
    vexa_testing::write_file(contents + "/PkgInfo", "APPL????");
    vexa_testing::write_file(contents + "/Info.plist", "<plist/>");
    places.executable = contents + "/MacOS/quorlumvar";
    vexa_testing::write_file(places.executable, self_testing::argument_recorder(w.file("started")));
    ::chmod(places.executable.c_str(), 0700);
    vexa_testing::write_file(contents + "/MacOS/install.pl",
                             "open(my $out, '>', $ENV{'" + std::string(k_record_variable) +
                                 "'}) or die;\nprint $out join(\"\\n\", @ARGV), \"\\n\";\nclose($out);\nexit 7;\n");
    places.plugins_resource = contents + "/MacOS/plugins";
    places.translations = contents + "/MacOS/translations";
  }

  self_testing::world w;
  lumvar::setup_places places;
  std::string record;
};

TEST_F(setup_steps, InstallationRunsTheScriptAndEndsWithItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(k_record_variable, record.c_str(), 1);
  struct Case {
    const char* argument;
    strings appended;
  };
  const Case cases[] = {
      {"--setup", {}},
      {"--setup-silent", {"/NOEXEC", "/VERYSILENT", "/SUPPRESSMSGBOXES"}},
      {"/VERYSILENT", {"/NOEXEC", "/VERYSILENT", "/SUPPRESSMSGBOXES"}},
      {"--setup-silent-and-open", {"/VERYSILENT", "/SUPPRESSMSGBOXES"}},
      {"--setup-and-exit", {"/NOEXEC"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.argument);
    vexa_testing::run_tool("rm -f " + vexa::quote_cmdline_unix(record), "");
    EXPECT_EXIT(instant_step(places, test.argument), ::testing::ExitedWithCode(7), "");
    // The script itself is perl's first argument; it sees what follows.
    std::string expected = "/Branding=acme\n";
    for (const std::string& word : test.appended) expected += word + "\n";
    EXPECT_EQ(vexa_testing::read_file(record), expected);
  }
  ::unsetenv(k_record_variable);
}

TEST_F(setup_steps, InstallationOutsideABundleIsKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(k_record_variable, record.c_str(), 1);
  bundle("Quor Lumvar");
  EXPECT_EXIT(instant_step(places, "--setup"), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_FALSE(vexa::file_exists(record)) << "the script never ran";
  ::unsetenv(k_record_variable);
}

TEST_F(setup_steps, OtherStepsAndWhatTheyLeave) {
  const std::string upgrade = w.file("upgrade");
  ::mkdir(upgrade.c_str(), 0700);
  const std::string so = w.file("one.so");
  vexa_testing::write_file(so, "ONE");
  const std::string package =
      quor_lumvar_testing::build_package({{"name", "one"}, {"version", "1.0.0"}, {"platform", "linux"}},
                                         {{"one.so", so}}, vexa_testing::shared_signing_key(0));
  const std::string translations = self_testing::translations_package("seq-9") + std::string("\0\1", 2);
  const std::string readable = self_testing::translations_package("seq-9");
  const std::string scheme_key = places.scheme + "::Gui";
  struct Case {
    const char* name;
    bool instant;
    strings args;  // after the program path
    bool plugin_waiting_in_upgrade;
    bool plugin_shipped;
    std::string upgrade_translations;  // written into the upgrade folder when not empty
    // What the step leaves:
    bool plugin_extracted;
    std::string translations_after;
    bool scheme_stored;
    bool started;
    bool still_instant;
    std::string logged;
  };
  const Case cases[] = {
      {"nothing after the program path", false, {}, false, false, "", false, "old", false, false, false, "in: "},
      {"upgrade takes plug-ins and translations", false, {"--setup-upgrade", upgrade}, true, false, readable, true,
       readable, false, false, false, "saving new translation"},
      {"unreadable translations stay out", false, {"--setup-upgrade", upgrade}, false, false, translations, false,
       "old", false, false, false, "translations not taken"},
      {"upgrade without a folder", false, {"--setup-upgrade"}, true, false, readable, false, "old", false, false,
       false, "in: --setup-upgrade"},
      {"upgrade in an instant program", true, {"--setup-upgrade", upgrade}, true, false, readable, false, "old", false,
       false, true, "in: --setup-upgrade"},
      {"done stores the program and unpacks its plug-ins", false, {"--setup-done"}, false, true, "", true, "old", true,
       false, false, "in: --setup-done"},
      {"done makes an instant program installed", true, {"--setup-done"}, false, true, "", true, "old", true, false,
       false, "in: --setup-done"},
      {"plug-ins in an instant program", true, {"--setup-plugins"}, false, true, "", true, "old", false, false, true,
       "in: --setup-plugins"},
      {"plug-ins in an installed program", false, {"--setup-plugins"}, false, true, "", false, "old", false, false,
       false, "in: --setup-plugins"},
      {"installing in an installed program", false, {"--setup"}, false, false, "", false, "old", false, false, false,
       "in: --setup"},
      {"done-user starts the installed program", false, {"--setup-done-user"}, false, false, "", false, "old", false,
       true, false, "in: --setup-done-user"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string resource = places.plugins_resource;
    vexa_testing::run_tool("rm -rf " + vexa::quote_cmdline_unix(resource) + " " +
                               vexa::quote_cmdline_unix(upgrade) + "/* " + vexa::quote_cmdline_unix(w.file("started")),
                           "");
    ::mkdir(resource.c_str(), 0700);
    if (test.plugin_waiting_in_upgrade) vexa_testing::write_file(upgrade + "/one.plugin", package);
    if (test.plugin_shipped) vexa_testing::write_file(resource + "/one.plugin", package);
    if (!test.upgrade_translations.empty()) vexa_testing::write_file(upgrade + "/translations", test.upgrade_translations);
    vexa_testing::write_file(places.translations, "old");
    xstd::set_config_string_ex(xstd::storage_machine, scheme_key, "", xstd::storage_file);
    vexa::instant_app = test.instant;

    strings args = {places.executable};
    args.insert(args.end(), test.args.begin(), test.args.end());
    const strings before = args;
    vexa_testing::log_catcher log({"check_setup: "});
    lumvar::run_setup_step(places, args);
    const strings lines = log.snapshot();

    EXPECT_EQ(args, before);
    EXPECT_EQ(vexa_testing::read_file(resource + "/one.so") == "ONE", test.plugin_extracted);
    EXPECT_EQ(vexa_testing::read_file(places.translations), test.translations_after);
    EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_machine, scheme_key, nullptr),
              test.scheme_stored ? places.executable : "");
    if (test.started) {
      EXPECT_TRUE(vexa_testing::eventually([&] { return vexa::file_exists(w.file("started")); }));
      EXPECT_EQ(vexa_testing::read_file(w.file("started")), "\n") << "no arguments";
    } else {
      EXPECT_FALSE(vexa::file_exists(w.file("started")));
    }
    EXPECT_EQ(vexa::instant_app, test.still_instant);
    EXPECT_TRUE(self_testing::logged(lines, test.logged)) << test.logged;
  }
}

TEST_F(setup_steps, VerySilentBecomesSilentAndStartArgumentsAreKnown) {
  strings args = {places.executable, "/VERYSILENT"};
  lumvar::run_setup_step(places, args);
  EXPECT_EQ(args[1], "--setup-silent");
  for (const char* start : {"--setup", "--setup-silent", "--setup-silent-and-open", "--setup-and-exit"})
    EXPECT_TRUE(lumvar::is_start_setup_arg(start)) << start;
  for (const char* other : {"", "--setup-done", "--setup-upgrade", "--setup-plugins", "/VERYSILENT", "--setupx"})
    EXPECT_FALSE(lumvar::is_start_setup_arg(other)) << other;
}

TEST_F(setup_steps, DoneUserWithoutTheProgramSaysSo) {
  places.executable = w.file("gone");
  strings args = {"", "--setup-done-user"};
  vexa_testing::log_catcher log({"check_setup: "});
  lumvar::run_setup_step(places, args);
  EXPECT_TRUE(self_testing::logged(log.snapshot(), "no installed version of quor lumvar found on system"));
}

}  // namespace

namespace {

// The installation script of the update package, run as the set-up step
// runs it, on an unpacked tree whose installer file names the target.
class install_script : public ::testing::Test {
protected:
  install_script() {
    vexa_testing::run_tool("mkdir -p " + vexa::quote_cmdline_unix(source + "/conf_static") + " " +
                               vexa::quote_cmdline_unix(source + "/plugins"),
                           "");
    vexa_testing::write_file(source + "/conf_static/installer.txt",
                             "AppName=Quor+Lumvar&DefaultDirName=" + vexa::urlencode(target, vexa::urlencode_unreserved, true));
    vexa_testing::write_file(source + "/plugins/a.so", "NEW");
    vexa_testing::run_tool("cp " + vexa::quote_cmdline_unix(QUOR_SOURCE_DIR "/tools/update_pack/install.pl") + " " +
                               vexa::quote_cmdline_unix(source),
                           "");
  }

  // The unpacked program: records each start's arguments and fails its
  // --setup-done with done_status.
  void program(int done_status) {
    vexa_testing::write_file(source + "/quorlumvar", "#!/bin/sh\necho \"$*\" >> " +
                                                         vexa::quote_cmdline_unix(starts) + "\n[ \"$1\" = --setup-done ] && exit " +
                                                         std::to_string(done_status) + "\nexit 0\n");
    ::chmod((source + "/quorlumvar").c_str(), 0700);
  }

  int run(const strings& switches) {
    std::string command = "/usr/bin/perl " + vexa::quote_cmdline_unix(source + "/install.pl");
    for (const std::string& word : switches) command += " " + vexa::quote_cmdline_unix(word);
    return std::system(command.c_str());
  }

  vexa_testing::temp_folder home;
  const std::string source = home.file("unpacked/Quor Lumvar.app/Contents/MacOS");
  const std::string target = home.file("installed here");
  const std::string starts = home.file("starts");
};

TEST_F(install_script, CopiesTheProgramAndFinishesTheInstallation) {
  struct Case {
    const char* name;
    strings switches;
    int done_status;
    int exit_code;
    strings started;
  };
  const Case cases[] = {
      {"opened for the user", {"/Branding=x"}, 0, 0, {"--setup-done", "--setup-done-user"}},
      {"not opened", {"/NOEXEC", "/VERYSILENT", "/SUPPRESSMSGBOXES"}, 0, 0, {"--setup-done"}},
      {"a failed finish fails the installation", {}, 1, 4, {"--setup-done"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    vexa_testing::run_tool("rm -rf " + vexa::quote_cmdline_unix(target) + " " + vexa::quote_cmdline_unix(starts),
                           "");
    program(test.done_status);
    // A file of the old installation that is linked elsewhere is replaced,
    // never written through.
    const std::string outside = home.file("outside");
    vexa_testing::write_file(outside, "OLD");
    vexa_testing::run_tool("mkdir -p " + vexa::quote_cmdline_unix(target + "/plugins") + " && ln -f " +
                               vexa::quote_cmdline_unix(outside) + " " +
                               vexa::quote_cmdline_unix(target + "/plugins/a.so"),
                           "");
    const int status = run(test.switches);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), test.exit_code);
    EXPECT_EQ(vexa_testing::read_file(target + "/plugins/a.so"), "NEW");
    EXPECT_EQ(vexa_testing::read_file(outside), "OLD");
    EXPECT_EQ(self_testing::mode_of(target + "/quorlumvar"), 0700u);
    std::string expected;
    for (const std::string& line : test.started) expected += line + "\n";
    // The user's start is detached: it may come after the script's end.
    EXPECT_TRUE(vexa_testing::eventually([&] {
      return vexa::file_exists(starts) && vexa_testing::read_file(starts).size() >= expected.size();
    }));
    EXPECT_EQ(vexa_testing::read_file(starts), expected);
  }
}

}  // namespace
