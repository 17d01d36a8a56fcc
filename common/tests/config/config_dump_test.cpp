// The configuration dump of a fixture install folder against its golden
// file. The program runs on a copy of the fixture, since the start-up
// rewrites the program's command-line files and stores the file's grid.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/config/config_store.h"
#include "base/text/text.h"
#include "common/config/build_info.h"
#include "testing/config_roots.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

const std::string k_fixture = std::string(QUOR_SOURCE_DIR) + "/common/tests/config_dump";

std::string golden() {
  std::string text = vexa_testing::read_file(k_fixture + "/expected.json");
  vexa::replace_all(text, "@VERSION@", quor_lumvar::lumvar_version());
  vexa::replace_all(text, "@AGENT@", quor_lumvar::lumvar_agent());
  return text;
}

TEST(ConfigDump, FixtureInstallFolderMatchesTheGoldenFile) {
  vexa_testing::temp_folder copy;
  std::filesystem::copy(k_fixture + "/fixture", copy.path(), std::filesystem::copy_options::recursive);
  const std::string install = copy.file("install");
  {
    // A grid the machine already knows, listed after the file's own.
    std::filesystem::create_directories(install + "/store/machine");
    const vexa_testing::config_roots roots(install + "/store/user", install + "/store/machine");
    const vexa::connection_def grid("m-1", "Machine Grid", "", xstd::storage_machine);
    grid.set_grid_setting("Quor Evrion::address", "evrion.example.net");
  }

  const std::string command = std::string(CONFIG_DUMP_PATH) + " --instant --machine-root '" + copy.file("machine") +
                              "' '" + install +
                              "' --session-message 'hello there' --password secret --web-login token"
                              " --open-at-end 'https://example.net/done?a=1&b=2' --cmd '" +
                              install + "/extra_cmdline.txt'";
  EXPECT_EQ(vexa_testing::run_tool(command, ""), golden());

  // One-off options are neutralised in the program's own file only.
  EXPECT_EQ(vexa_testing::read_file(install + "/conf/cmdline.txt"),
            "--c-nnect 123456 --on-load \"main?disable_signup=1&language=de\"\n");
  EXPECT_EQ(vexa_testing::read_file(install + "/extra_cmdline.txt"), "--output-file code.txt --connect 999\n");
  EXPECT_EQ(vexa_testing::read_file(k_fixture + "/fixture/install/conf/cmdline.txt"),
            "--connect 123456 --on-load \"main?disable_signup=1&language=de\"\n");

  const vexa_testing::config_roots roots(install + "/store/user", install + "/store/machine");
  const vexa::connection_def stored("", "Example Grid", "", xstd::storage_user);
  EXPECT_EQ(stored.get_grid_setting("grid_id"), "4711");
  EXPECT_EQ(stored.get_grid_setting("Quor Lumvar::address"), "relay.example.net");
  EXPECT_EQ(stored.get_grid_setting("Quor Lumvar::ports"), "7615,8443,80");
}

TEST(ConfigDump, GetPrintsTheResolvedSettingAndItsOrigin) {
  struct row {
    const char* key;
    const char* args;
    const char* expected;
  };
  const row rows[] = {
      {"main.language", "--on-load 'main?language=fr'",
       "{\"key\":\"main.language\",\"origin\":\"CommandLine\",\"value\":\"fr\"}\nexit 0\n"},
      {"main.toolbar_position", "",
       "{\"key\":\"main.toolbar_position\",\"origin\":\"Binary\",\"value\":\"top\"}\nexit 0\n"},
      {"main.no_such_item", "", "config_dump: no value for main.no_such_item\nexit 1\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.key);
    vexa_testing::temp_folder copy;
    std::filesystem::copy(k_fixture + "/fixture", copy.path(), std::filesystem::copy_options::recursive);
    const std::string command = std::string(CONFIG_DUMP_PATH) + " --machine-root '" + copy.file("machine") +
                                "' --get " + r.key + " '" + copy.file("install") + "' " + r.args +
                                " 2>&1; echo \"exit $?\"";
    EXPECT_EQ(vexa_testing::run_tool(command, ""), r.expected);
  }
}

TEST(ConfigDump, UsageWithoutAnInstallFolder) {
  EXPECT_EQ(vexa_testing::run_tool(std::string(CONFIG_DUMP_PATH) + " --instant 2>&1; echo \"exit $?\"", ""),
            "usage: config_dump [--instant] [--machine-root DIR] [--store DIR] [--get KEY] INSTALL [ARG...]\n"
            "exit 2\n");
}

}  // namespace
