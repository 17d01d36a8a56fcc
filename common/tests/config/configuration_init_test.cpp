#include "common/config/configuration_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/config/config_store.h"
#include "base/host/instant_app.h"
#include "common/config/build_info.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

using quor_lumvar::configuration_i;
using quor_lumvar::configuration_init;
using quor_lumvar::configuration_simple;
using string_map = std::map<std::string, std::string>;

const char* const k_read_once = "2020-06-29 QUORLUMVAR-5536 read network interfaces only once";
const char* const k_send_hostname = "2019-01-23 QUORLUMVAR-5241 send hostname to zpx";

bool has_line(const vexa_testing::log_catcher& log, const std::string& line) {
  return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

void expect_address_list(const std::vector<std::string>& addresses) {
  const std::regex hardware_address("([0-9A-F]{2}:){5}[0-9A-F]{2}");
  for (const std::string& address : addresses) EXPECT_TRUE(std::regex_match(address, hardware_address)) << address;
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
}

TEST(ConfigurationInitNics, BothFlagSettingsListTheSameInterfaces) {
  std::vector<std::string> read_each_time;
  {
    vexa_testing::flag_switch each_time(k_read_once, false);
    read_each_time = configuration_init::nics();
  }
  expect_address_list(read_each_time);
  vexa_testing::flag_switch once(k_read_once, true);
  EXPECT_EQ(configuration_init::nics(), read_each_time);
}

TEST(ConfigurationInitNics, ConcurrentCallsAgree) {
  vexa_testing::flag_switch once(k_read_once, true);
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (auto& result : seen) threads.emplace_back([&result] { result = configuration_init::nics(); });
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : seen) EXPECT_EQ(result, seen.front());
  expect_address_list(seen.front());
}

// A machine of fixture files: two Ethernet interfaces (one written in
// lower case), a loopback and an interface of another kind.
class machine_root {
public:
  machine_root() {
    add("proc/sys/kernel/hostname", "fixture-host\n");
    add("proc/sys/kernel/arch", "x86_64\n");
    add("etc/os-release", "NAME=Debian\nVERSION_ID=\"12.4\"\n");
    add_interface("eth1", "1", "0a:00:00:00:00:02");
    add_interface("eth0", "1", "0A:00:00:00:00:01");
    add_interface("lo", "772", "00:00:00:00:00:00");
    add_interface("wg0", "65534", "");
  }
  const std::string& path() const { return folder_.path(); }

private:
  void add(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(folder_.file(name)).parent_path());
    vexa_testing::write_file(folder_.file(name), content);
  }
  void add_interface(const std::string& name, const std::string& type, const std::string& address) {
    add("sys/class/net/" + name + "/type", type + "\n");
    add("sys/class/net/" + name + "/address", address + "\n");
  }
  vexa_testing::temp_folder folder_;
};

// Each test works on a view of its own and on a configuration store of its
// own.
class ConfigurationInit : public ::testing::Test {
protected:
  ConfigurationInit() : roots_(home_.file("user"), home_.file("machine")) { view_->erase_value(""); }
  ~ConfigurationInit() override { view_->erase_value(""); }

  std::string write(const std::string& name, const std::string& content) {
    vexa_testing::write_file(home_.file(name), content);
    return home_.file(name);
  }
  std::string grid_setting(const std::string& grid, const std::string& key) {
    return vexa::connection_def("", grid, "", xstd::storage_user).get_grid_setting(key);
  }
  // A configuration_init over the view whose platform information is
  // already there, so that only the step under test writes.
  configuration_init prepared() {
    view_->set("platform_info.platform", "linux");
    return configuration_init(view_);
  }

  vexa_testing::temp_folder home_;
  vexa_testing::config_roots roots_;
  vexa::refc_obj<configuration_i> view_ = configuration_simple("configuration_init_test");
};

TEST_F(ConfigurationInit, PlatformInfoFromTheMachineRoot) {
  const machine_root machine;
  vexa_testing::flag_switch hostname(k_send_hostname, true);
  vexa_testing::log_catcher log({"configuration: "});
  configuration_init init(view_, machine.path());
  const string_map expected = {
      {"platform", "linux"},
      {"flavor", ""},
      {"os_version", "0xc0400"},
      {"os_arch", "x86_64"},
      {"product", "Quor Lumvar"},
      {"version", quor_lumvar::lumvar_version()},
      {"agent", quor_lumvar::lumvar_agent()},
      {"mac_address", "0A:00:00:00:00:01,0A:00:00:00:00:02"},
      {"plugin_interface", "121-126"},
      {"hostname", "fixture-host"},
  };
  EXPECT_EQ(view_->get_map("platform_info"), expected);
  std::vector<std::string> lines;
  for (const auto& [key, value] : expected) lines.push_back("configuration:   " + key + " : " + value);
  EXPECT_EQ(log.lines, lines);
}

TEST_F(ConfigurationInit, HostnameOnlyWithItsFlag) {
  const machine_root machine;
  vexa_testing::flag_switch hostname(k_send_hostname, false);
  configuration_init init(view_, machine.path());
  EXPECT_EQ(view_->get_map("platform_info").count("hostname"), 0u);
  EXPECT_EQ(view_->get("platform_info.mac_address"), "0A:00:00:00:00:01,0A:00:00:00:00:02");
}

TEST_F(ConfigurationInit, SecondInstanceLeavesPlatformInfoAlone) {
  const machine_root machine;
  configuration_init first(view_, machine.path());
  view_->set("platform_info.os_arch", "changed");
  vexa_testing::log_catcher log({"configuration: "});
  configuration_init second(view_);
  EXPECT_EQ(view_->get("platform_info.os_arch"), "changed");
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ConfigurationInit, ReadConfTable) {
  struct row {
    const char* name;
    std::string file;
    string_map stored_section;  // below "config"
    bool used;                  // grid entries and stored settings made
    bool cut = false;           // the reading ended early
  };
  const std::vector<row> rows = {
      {"slash in grid_conf sanitised",
       "[QuorLumvar]\ngrid_conf=my/grid\ngrid_id=77\nconnect=relay.example\n",
       {{"grid_conf", "my grid"}, {"grid_id", "77"}, {"connect", "relay.example"}},
       true},
      {"empty connect",
       "[QuorLumvar]\ngrid_conf=g\ngrid_id=77\nconnect=\n",
       {{"grid_conf", "g"}, {"grid_id", "77"}, {"connect", ""}},
       false},
      {"no grid_conf key",
       "[QuorLumvar]\ngrid_id=77\nconnect=relay.example\n",
       {{"grid_conf", ""}, {"grid_id", "77"}, {"connect", "relay.example"}},
       false},
      {"byte-order mark, stray line, other section",
       "\xEF\xBB\xBF[QuorLumvar]\nnot a pair\ngrid_conf=g\ngrid_id=77\nconnect=c\n[Other]\nx=1\n",
       {{"grid_conf", "g"}, {"grid_id", "77"}, {"connect", "c"}},
       true},
      {"missing section", "[Other]\ngrid_conf=g\n", {{"grid_conf", ""}}, false},
      {"a line without key in another section plays no part",
       "[Aardvark]\n=x\n[QuorLumvar]\ngrid_conf=g\ngrid_id=77\nconnect=c\n",
       {{"grid_conf", "g"}, {"grid_id", "77"}, {"connect", "c"}},
       true},
      {"empty key ends the reading, lines before it stay",
       "[QuorLumvar]\ngrid_conf=g\n=x\ngrid_id=77\nconnect=c\n",
       {{"grid_conf", "g"}},
       false,
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    view_->erase_value("");
    xstd::delete_config_storage(xstd::storage_user, "Grid");
    vexa_testing::log_catcher log({"configuration_init: "});
    configuration_init init = prepared();
    const std::string path = write("configuration.ini", r.file);
    init.read_conf(path);
    EXPECT_EQ(view_->get_map("config"), r.stored_section);
    EXPECT_EQ(has_line(log, "configuration_init: not using configuration from file"), !r.used);
    EXPECT_TRUE(has_line(log, "configuration_init: reading " + path));
    EXPECT_EQ(has_line(log, "configuration_init: " + path + ": reading ends at a line without key"), r.cut);
    EXPECT_EQ(view_->get_size("grids"), r.used ? 1u : 0u);
    if (r.used) {
      const std::string grid = r.stored_section.at("grid_conf");
      const std::string segment = quor_lumvar::grid_path_segment(grid);
      EXPECT_EQ(view_->get("grids." + segment + ".grid_conf"), grid);
      EXPECT_EQ(view_->get("grids." + segment + ".grid_id"), "77");
      EXPECT_EQ(grid_setting(grid, "grid_id"), "77");
      EXPECT_EQ(grid_setting(grid, "Quor Lumvar::address"), r.stored_section.at("connect"));
      EXPECT_EQ(grid_setting(grid, "Quor Lumvar::ports"), "7615");  // no http or https in the file
    }
  }
}

TEST_F(ConfigurationInit, MissingFileStoresAnEmptySection) {
  configuration_init init = prepared();
  init.read_conf(home_.file("absent.ini"));
  EXPECT_EQ(view_->get_map("config"), (string_map{{"grid_conf", ""}}));
}

TEST_F(ConfigurationInit, StoredPortsFollowTheFilesPortKeys) {
  struct row {
    const char* ports_lines;
    const char* stored_ports;
  };
  const row rows[] = {
      {"tcp_ports=5938\nhttpt_port=1,2\nhttp=1\nhttps=1\n", "5938"},
      {"httpt_port=8080,7615\nhttp=1\n", "7615,8080,80"},
      {"httpt_port=80,443\n", "7615,443,80"},
      {"", "7615"},
      {"http=1\nhttps=1\n", "7615,80,443"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ports_lines);
    xstd::delete_config_storage(xstd::storage_user, "Grid");
    configuration_init init = prepared();
    init.read_conf(write("c.ini", std::string("[QuorLumvar]\ngrid_conf=g\ngrid_id=1\nconnect=c\n") + r.ports_lines));
    EXPECT_EQ(grid_setting("g", "Quor Lumvar::ports"), r.stored_ports);
  }
}

TEST_F(ConfigurationInit, StoredGridKeepsItsAddressAndPorts) {
  const vexa::connection_def grid("9", "g", "", xstd::storage_user);
  grid.set_grid_setting("Quor Lumvar::address", "kept.example");
  grid.set_grid_setting("Quor Lumvar::ports", "1234");
  configuration_init init = prepared();
  init.read_conf(write("c.ini", "[QuorLumvar]\ngrid_conf=g\ngrid_id=1\nconnect=new.example\n"));
  EXPECT_EQ(grid_setting("g", "grid_id"), "9");
  EXPECT_EQ(grid_setting("g", "Quor Lumvar::address"), "kept.example");
  EXPECT_EQ(grid_setting("g", "Quor Lumvar::ports"), "1234");

  grid.set_grid_setting("Quor Lumvar::address", "");
  init.read_conf(write("c.ini", "[QuorLumvar]\ngrid_conf=g\ngrid_id=1\nconnect=new.example\n"));
  EXPECT_EQ(grid_setting("g", "Quor Lumvar::address"), "new.example");
}

// The recheck of the grid's addresses runs for an instant app only; with
// nothing to recheck (the stored address is the file's) it just records
// the fingerprint of what it saw.
TEST_F(ConfigurationInit, AddressCheckOnlyForAnInstantAppWithItsFlag) {
  struct row {
    bool instant;
    bool flag;
  };
  const row rows[] = {{true, true}, {true, false}, {false, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.instant) + std::to_string(r.flag));
    xstd::delete_config_storage(xstd::storage_user, "Grid");
    vexa_testing::flag_switch recheck("2022-10-10 QUORLUMVAR-6137 recheck address in configuration and registry",
                                      r.flag);
    vexa::instant_app = r.instant;
    configuration_init init = prepared();
    init.read_conf(write("c.ini", "[QuorLumvar]\ngrid_conf=g\ngrid_id=1\nconnect=c\n"));
    vexa::instant_app = false;
    EXPECT_EQ(grid_setting("g", "conf_check").size(), r.instant && r.flag ? 32u : 0u);
  }
}

TEST_F(ConfigurationInit, CopiedKeysOnlyFillEmptyTargets) {
  const std::string file = write("c.ini", "[QuorLumvar]\nlanguage=de\nDisableTopMostWindow=1\ncustomization=\n");
  {
    configuration_init init = prepared();
    init.read_conf(file);
    EXPECT_EQ(view_->get("platform_info.language"), "de");
    EXPECT_EQ(view_->get("options.DisableTopMostWindow"), "1");
    EXPECT_EQ(view_->get("options.customization"), "");
  }
  view_->set("platform_info.language", "fr");
  view_->set("options.DisableTopMostWindow", "0");
  view_->set("options.customization", "mine");
  configuration_init init = prepared();
  init.read_conf(file);
  EXPECT_EQ(view_->get("platform_info.language"), "fr");
  EXPECT_EQ(view_->get("options.DisableTopMostWindow"), "0");
  EXPECT_EQ(view_->get("options.customization"), "mine");
}

TEST_F(ConfigurationInit, BranchPairsLandTwice) {
  struct row {
    const char* name;
    const char* content;
    string_map pairs;
  };
  const row rows[] = {
      {"two pairs", "branch=beta&channel=x%20y\n", {{"branch", "beta"}, {"channel", "x y"}}},
      {"short escape ends its value", "a=1&b=x%2", {{"a", "1"}, {"b", "x"}}},
      {"a key holding a dot is refused", "plain=1&a.b=2", {{"plain", "1"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    view_->erase_value("");
    configuration_init init = prepared();
    init.read_branch(write("branch.txt", r.content));
    string_map info = view_->get_map("platform_info");
    info.erase("platform");
    EXPECT_EQ(view_->get_map("branch"), r.pairs);
    EXPECT_EQ(info, r.pairs);
  }
}

TEST_F(ConfigurationInit, MissingBranchFileWritesAndLogsNothing) {
  configuration_init init = prepared();
  vexa_testing::log_catcher log;
  init.read_branch(home_.file("absent.txt"));
  EXPECT_EQ(view_->get_size(""), 1u);  // platform_info only
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
