#include "update/self/self_update.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/host/instant_app.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/translation/tr_engine.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "self_world.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using self_testing::world;

const char k_fix_check[] = "2022-03-14 QUORLUMVAR-5982 fix upgrade check";
const char k_periodic_time[] = "Quor Lumvar\\upgrade\\periodical_upgrade_time";
const char k_update_available[] = "Quor Lumvar\\upgrade\\update_available";

std::string stored(const char* key) { return xstd::get_config_string_ex(xstd::storage_user, key, nullptr); }
void store(const char* key, const std::string& value) {
  xstd::set_config_string_ex(xstd::storage_user, key, value, xstd::storage_file);
}

vexa::refc_obj<quor_lumvar::configuration_i> node() { return quor_lumvar::configuration_simple("upgrade"); }

bool has_value(const std::string& key) {
  quorjson::element value;
  return node()->get_value(key, value);
}

netbuf buffer_of(const std::string& bytes) {
  netbuf buffer;
  buffer.append(bytes);
  return buffer;
}

class self_update : public ::testing::Test {
protected:
  self_update() {
    places.instance = w.instance();
    places.installed = w.file("installed");
    places.executable = w.file("installed/quorlumvar");
    places.translations = w.file("installed/translations");
    ::mkdir(places.instance.c_str(), 0700);
    ::mkdir(places.installed.c_str(), 0700);
    ::mkdir((places.installed + "/plugins").c_str(), 0700);
    ::mkdir(lumvar::upgrade_folder(places).c_str(), 0700);
    node()->erase_value("");
  }
  ~self_update() override { vexa::instant_app = false; }

  // A check of grid, and whether it started a run; a started run is
  // waited for until it has let its client go.
  bool check(const std::string& grid, bool periodic, int interval) {
    node()->erase_value("previous_updates_available");
    node()->erase_value("status");
    lumvar::check_for_upgrades(places, grid, periodic, interval);
    const bool ran = has_value("status");
    if (ran) {
      EXPECT_TRUE(vexa_testing::eventually([] { return has_value("previous_updates_available"); }));
    }
    return ran;
  }

  vexa::refc_obj<vexa::i_upgrade_client> client() {
    return lumvar::make_upgrade_client(places, {{"connect", "grid"}}, node());
  }

  world w;
  lumvar::self_places places;
  // Each grid is checked once per process, and tests may share one.
  const std::string office = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

const net_test::grid_process& empty_grid() {
  static const net_test::grid_process grid(self_testing::update_scenario(""));
  return grid;
}

TEST_F(self_update, PeriodicChecksRunWhenDue) {
  const int64_t day = 86400;
  struct Case {
    const char* name;
    bool fixed;
    int interval;
    std::optional<int64_t> stored_ago;  // seconds before now; none: nothing stored
    const char* stored_text;            // stored instead of a time when set
    bool runs;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"weekly, last 8 days ago", true, 1, 8 * day, nullptr, true, {"since update: 192h", "periodically checking"}},
      {"weekly, last 6 days ago", true, 1, 6 * day, nullptr, false,
       {"since update: 144h", "checking for updates is not scheduled to execute"}},
      {"never checked", true, 0, std::nullopt, nullptr, true, {"periodically checking for updates"}},
      {"a stored time 2 days ahead counts by its distance", true, 0, -2 * day, nullptr, true, {"since update: 48h"}},
      {"an unknown interval choice is 0", true, 7, 60, nullptr, true, {"since update: 0h"}},
      {"turned off", true, 3, 8 * day, nullptr, false, {"periodical upgrades are turned off"}},
      {"a stored time that does not read is 0", true, 2, std::nullopt, "soon", true, {"periodically checking"}},
      {"without the fix a long pause is not due", false, 1, 8 * day, nullptr, false,
       {"checking for updates is not scheduled to execute"}},
      {"without the fix a short pause is due", false, 1, 6 * day, nullptr, true, {"periodically checking"}},
  };
  int round = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const vexa_testing::flag_switch fix(k_fix_check, test.fixed);
    const std::string grid = "grid-" + std::to_string(round++);
    w.store_grid(grid, empty_grid());
    store(k_update_available, "1");
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (test.stored_text)
      store(k_periodic_time, test.stored_text);
    else
      store(k_periodic_time, test.stored_ago ? std::to_string(now - *test.stored_ago) : "");
    const std::string before = stored(k_periodic_time);

    vexa_testing::log_catcher log({"upgrade: "});
    const bool ran = check(grid, true, test.interval);
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_EQ(ran, test.runs);
    for (const std::string& line : test.lines) EXPECT_TRUE(self_testing::logged(lines, line)) << line;
    if (test.runs) {
      // The check stores its own time, and the empty run clears the flag.
      const int64_t at = std::stoll(stored(k_periodic_time));
      EXPECT_GE(at, now);
      EXPECT_LE(at, static_cast<int64_t>(std::time(nullptr)));
      EXPECT_EQ(stored(k_update_available), "0");
      EXPECT_EQ(node()->get("finished"), "1");
      EXPECT_EQ(node()->get("status"), "[output=html]Finished");
    } else {
      EXPECT_EQ(stored(k_periodic_time), before);
      if (test.interval != 3) {
        EXPECT_EQ(node()->get("previous_updates_available"), "1");
      }
    }
  }
}

TEST_F(self_update, EachGridIsCheckedOncePerProcess) {
  w.store_grid(office, empty_grid());
  store("Quor Lumvar\\default_grid", office);
  EXPECT_TRUE(check("", false, 3)) << "the stored default grid";
  EXPECT_FALSE(check(office, false, 3));
  EXPECT_FALSE(check("", false, 3));
  w.store_grid(office + "-branch", empty_grid());
  EXPECT_TRUE(check(office + "-branch", false, 3));
  store("Quor Lumvar\\default_grid", "");
  EXPECT_FALSE(check("", false, 3)) << "no grid at all";
  EXPECT_FALSE(check("never-stored", false, 3));
}

TEST_F(self_update, InstantProgramNeitherChecksNorApplies) {
  w.store_grid(office, empty_grid());
  vexa::instant_app = true;
  node()->set("full", lumvar::update_binary(places));
  node()->set("partial", lumvar::upgrade_folder(places));
  vexa_testing::log_catcher log({"upgrade: "});
  EXPECT_FALSE(check(office, false, 3));
  lumvar::upgrade(places, true);
  lumvar::upgrade(places, false);
  EXPECT_TRUE(self_testing::logged(log.snapshot(), "Instant app. Upgrade not supported."));
  EXPECT_EQ(node()->get("full"), lumvar::update_binary(places));
  EXPECT_EQ(node()->get("partial"), lumvar::upgrade_folder(places));
}

TEST_F(self_update, DownloadedProgramWaitsAsTheFullUpdate) {
  const std::string program = "#!/bin/sh\necho new program\n" + std::string(200000, '#');
  const net_test::grid_process grid(self_testing::update_scenario(w.program_service(program)));
  w.store_grid(office, grid);
  node()->set("partial", "kept");
  ASSERT_TRUE(check(office, false, 3));
  const std::string binary = lumvar::update_binary(places);
  EXPECT_EQ(node()->get("full"), binary);
  EXPECT_EQ(vexa_testing::read_file(binary), program);
  EXPECT_EQ(self_testing::mode_of(binary), 0700u);
  EXPECT_EQ(node()->get("partial"), "kept");
  EXPECT_EQ(node()->get("finished"), "1");
  EXPECT_EQ(node()->get("previous_updates_available"), "1");
  EXPECT_EQ(stored(k_update_available), "1");
  // The parts are kept beside the instance folder for the next download.
  EXPECT_EQ(self_testing::mode_of(w.file("cache")), 0700u);
  EXPECT_EQ(self_testing::mode_of(lumvar::upgrade_folder(places)), 0700u);
}

TEST_F(self_update, ProgramSignedWithAnotherKeyIsNotOffered) {
  const net_test::grid_process grid(self_testing::update_scenario(w.program_service("#!/bin/sh\n", false)));
  w.store_grid(office, grid);
  ASSERT_TRUE(check(office, false, 3));
  EXPECT_FALSE(has_value("full"));
  EXPECT_FALSE(vexa::file_exists(lumvar::update_binary(places)));
  EXPECT_EQ(stored(k_update_available), "0");
}

TEST_F(self_update, ClientKeepsWhatTheRunHandsOn) {
  struct Case {
    const char* name;
    std::vector<std::string> plugins;  // file names handed on
    bool translations;
    bool program;
    bool writable;
    std::vector<std::string> kept;  // files the upgrade folder then holds
    bool partial;
    bool available;
  };
  const Case cases[] = {
      {"only translations", {}, true, false, true, {"translations"}, true, true},
      {"a plug-in", {"a.plugin"}, false, false, true, {"a.plugin"}, true, true},
      {"names that leave the folder", {"", ".", "..", "x/y", std::string("a\0b", 3)}, false, false, true, {}, false,
       false},
      {"a program", {}, false, true, true, {"upgrade_binary.bin"}, false, true},
      {"nothing", {}, false, false, true, {}, false, false},
      {"failed writes", {"a.plugin"}, true, true, false, {}, false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string folder = lumvar::upgrade_folder(places);
    vexa_testing::run_tool("rm -rf " + vexa::quote_cmdline_unix(folder), "");
    if (test.writable) ::mkdir(folder.c_str(), 0700);
    node()->erase_value("");
    node()->set("full", "earlier");
    store(k_update_available, "");
    {
      vexa::refc_obj<vexa::i_upgrade_client> run = client();
      for (const std::string& name : test.plugins) run->plugin_data(name, buffer_of("PLUG"));
      if (test.translations) run->translations_data(buffer_of(self_testing::translations_package("9")));
      if (test.program) {
        EXPECT_FALSE(run->program_data(buffer_of("BIN")));
      }
    }
    std::vector<std::string> kept;
    if (test.writable) vexa::find_files(kept, folder + "/*");
    for (std::string& name : kept) name = vexa::basename(name);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, test.kept);
    for (const std::string& name : kept) {
      EXPECT_EQ(self_testing::mode_of(folder + "/" + name), name == "upgrade_binary.bin" ? 0700u : 0600u) << name;
    }
    EXPECT_EQ(node()->get("partial"), test.partial ? folder : "");
    EXPECT_EQ(node()->get("full"), test.program && test.writable ? lumvar::update_binary(places) : "earlier");
    EXPECT_EQ(stored(k_update_available), test.available ? "1" : "0");
    EXPECT_EQ(node()->get("previous_updates_available"), test.available ? "1" : "0");
  }
}

TEST_F(self_update, ClientAsksForWhatIsMissing) {
  vexa::refc_obj<vexa::i_upgrade_client> run = client();
  std::map<std::string, std::string> program = run->program_query();
  EXPECT_EQ(program, (std::map<std::string, std::string>{
                         {"later_than", std::string(quor_lumvar::lumvar_rdate()) + "|" + quor_lumvar::lumvar_version()},
                         {"my_md5", ""},
                         {"name", "Quor Lumvar"},
                         {"raw_executable", "1"}}));
  quor_lumvar::configuration_simple("config.options")->set("customization", "acme");
  EXPECT_EQ(run->program_query()["custom"], "acme");
  quor_lumvar::configuration_simple("config.options")->erase_value("customization");

  // The installed package's sequence, when it reads.
  std::map<std::string, std::string> asked = run->translations_query();
  EXPECT_EQ(asked.count("seq"), 0u);
  EXPECT_EQ(asked["module"], "Quor Lumvar");
  EXPECT_EQ(asked["program"], quor_lumvar::lumvar_trans_program());
  EXPECT_EQ(asked["tver"], quor_lumvar::lumvar_trans_version());
  vexa_testing::write_file(places.translations, self_testing::translations_package("seq-41"));
  EXPECT_EQ(run->translations_query()["seq"], "seq-41");
  vexa_testing::write_file(lumvar::upgrade_folder(places) + "/translations", "waiting");
  EXPECT_TRUE(run->translations_query().empty()) << "translations already waiting";

  EXPECT_EQ(run->plugins_query()["module"], "QUOR LUMVAR");
  EXPECT_FALSE(run->plugin_installed("a.plugin"));
  vexa_testing::write_file(places.installed + "/plugins/a.plugin", "A");
  vexa_testing::write_file(lumvar::upgrade_folder(places) + "/b.plugin", "B");
  EXPECT_TRUE(run->plugin_installed("a.plugin"));
  EXPECT_TRUE(run->plugin_installed("b.plugin"));
  EXPECT_TRUE(run->plugin_installed("../a.plugin")) << "never fetched";
  EXPECT_EQ(run->cache_folder(), w.file("cache"));
}

TEST_F(self_update, ClientShowsStatusAndProgress) {
  vexa::refc_obj<vexa::i_upgrade_client> run = client();
  struct Case {
    const char* call;
    int code;
    std::string argument;
    int group;  // progress when not negative
    std::string shown;
  };
  const Case cases[] = {
      {"start", 0, "", -1, "[output=html]Checking for update..."},
      {"download", 2, "Quor Lumvar", -1, "[output=html]Downloading updates..."},
      {"plug-in list", 6, "3", -1, "[output=html]Verifying <_arg _T=\"number\">3</_arg> plugins..."},
      {"program bytes", 0, "", 0, "[output=html]Downloading update: <_arg _T=\"progress\">40</_arg>%"},
      {"plug-in bytes", 0, "", 2, "[output=html]Downloading plugins: <_arg _T=\"progress\">40</_arg>%"},
      {"an unknown code keeps the last text", 9, "", -1,
       "[output=html]Downloading plugins: <_arg _T=\"progress\">40</_arg>%"},
      {"end", 8, "", -1, "[output=html]Finished"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.call);
    if (test.group >= 0)
      run->progress(test.group, 40);
    else
      run->status(test.code, test.argument);
    EXPECT_EQ(node()->get("status"), test.shown);
    EXPECT_EQ(node()->get("finished"), test.code == 8 ? "1" : "");
  }
}

TEST_F(self_update, PartialUpdateRunsTheProgramsOwnSetUp) {
  const std::string args = w.file("args");
  vexa_testing::write_file(places.executable, self_testing::argument_recorder(args));
  ::chmod(places.executable.c_str(), 0700);

  // Nothing waiting: nothing runs and no key changes.
  store(k_update_available, "1");
  node()->set("status", "shown");
  lumvar::upgrade(places, false);
  EXPECT_FALSE(vexa::file_exists(args));
  EXPECT_EQ(stored(k_update_available), "1");
  EXPECT_EQ(node()->get("status"), "shown");
  EXPECT_FALSE(has_value("finished"));

  node()->set("partial", lumvar::upgrade_folder(places));
  node()->set("finished", "1");
  node()->set("previous_updates_available", "1");
  vexa_testing::log_catcher log({"upgrade: "});
  lumvar::upgrade(places, false);
  EXPECT_EQ(vexa_testing::read_file(args), "--setup-upgrade\n" + lumvar::upgrade_folder(places) + "\n");
  EXPECT_TRUE(self_testing::logged(log.snapshot(), "partial upgrade done"));
  EXPECT_FALSE(has_value("partial"));
  EXPECT_FALSE(has_value("status"));
  EXPECT_EQ(node()->get("finished"), "0");
  EXPECT_EQ(node()->get("previous_updates_available"), "0");
  EXPECT_EQ(stored(k_update_available), "0");
}

TEST_F(self_update, FailedSetUpLeavesTheProgramRunning) {
  node()->set("partial", lumvar::upgrade_folder(places));
  vexa_testing::log_catcher log({"upgrade: "});
  lumvar::upgrade(places, false);  // no executable at all
  EXPECT_TRUE(self_testing::logged(log.snapshot(), "Error/cancelled applying the update"));
  EXPECT_FALSE(has_value("partial"));
}

TEST_F(self_update, FullUpdateRefusesABinaryThatCannotRun) {
  const std::string binary = lumvar::update_binary(places);
  struct Case {
    const char* name;
    bool present;
    unsigned mode;
  };
  const Case cases[] = {{"missing", false, 0}, {"not executable", true, 0600}, {"a folder", false, 0700}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    vexa_testing::run_tool("rm -rf " + vexa::quote_cmdline_unix(binary), "");
    if (test.present) {
      vexa_testing::write_file(binary, "#!/bin/sh\n");
      ::chmod(binary.c_str(), test.mode);
    } else if (test.mode) {
      ::mkdir(binary.c_str(), test.mode);
    }
    node()->set("full", binary);
    store(k_update_available, "1");
    vexa_testing::log_catcher log({"upgrade: "});
    lumvar::upgrade(places, true);
    EXPECT_TRUE(self_testing::logged(log.snapshot(), "Error/cancelled applying the update"));
    EXPECT_FALSE(has_value("full"));
    EXPECT_EQ(stored(k_update_available), "0");
  }
  // With nothing waiting there is nothing to refuse.
  vexa_testing::log_catcher log({"upgrade: "});
  lumvar::upgrade(places, true);
  EXPECT_FALSE(self_testing::logged(log.snapshot(), "Error/cancelled"));
}

TEST_F(self_update, FullUpdateStartsTheBinaryAndEnds) {
  // The dying child runs this test again from its start, in a program of
  // its own (a fork would wait for the parent's log writer forever); it
  // finds the parent's record file through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* inherited = std::getenv("SELF_UPDATE_ARGS_FILE");
  const std::string args = inherited ? inherited : w.file("args");
  ::setenv("SELF_UPDATE_ARGS_FILE", args.c_str(), 1);
  const std::string binary = lumvar::update_binary(places);
  vexa_testing::write_file(binary, self_testing::argument_recorder(args));
  ::chmod(binary.c_str(), 0700);
  node()->set("full", binary);
  EXPECT_EXIT(lumvar::upgrade(places, true), ::testing::ExitedWithCode(0), "");
  ::unsetenv("SELF_UPDATE_ARGS_FILE");
  // The binary runs on by itself.
  EXPECT_TRUE(vexa_testing::eventually([&] { return vexa::file_exists(args); }));
  EXPECT_EQ(vexa_testing::read_file(args), "--setup-silent-and-open\n");
}

}  // namespace
