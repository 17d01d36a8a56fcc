#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "common/config/configuration_init.h"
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

TEST(ConnectOptions, PolishAndUnpolishTable) {
  struct row {
    const char* name;
    string_map in;
    string_map unpolished;  // unpolish_connect_options_ports of in
    string_map polished;    // polish_connect_options of unpolished
  };
  const std::vector<row> rows = {
      {"blanks are separators, the ends are trimmed",
       {{"httpt_port", "  8080 ;443, 1 "}, {"connect", "c"}},
       {{"httpt_port", "1,8080"}, {"connect", "c"}},
       {{"httpt_port", "1,8080"}, {"connect", "c"}, {"original", "c"}}},
      {"only 80 and 443 without flags become the default",
       {{"httpt_port", "80,443"}, {"http", ""}, {"https", ""}},
       {{"httpt_port", ""}, {"http", ""}, {"https", ""}},
       {{"httpt_port", "7615,443,80"}, {"http", "1"}, {"https", "1"}, {"connect", ""}, {"original", ""}}},
      {"only 80 and 443 with flags stay",
       {{"httpt_port", "443,80"}, {"http", "1"}, {"https", "1"}},
       {{"httpt_port", "80,443"}, {"http", "1"}, {"https", "1"}},
       {{"httpt_port", "80,443"}, {"http", "1"}, {"https", "1"}, {"connect", ""}, {"original", ""}}},
      {"8080, 7615 and 80 with http",
       {{"httpt_port", "8080,7615,80"}, {"http", "1"}},
       {{"httpt_port", "7615,8080,80"}, {"http", "1"}},
       {{"httpt_port", "7615,8080,80"}, {"http", "1"}, {"connect", ""}, {"original", ""}}},
      {"empty list is the default; flags add their ports once",
       {{"connect", "h"}, {"https", "yes"}},
       {{"httpt_port", "7615,443"}, {"connect", "h"}, {"https", "yes"}},
       {{"httpt_port", "7615,443"}, {"connect", "h"}, {"original", "h"}, {"https", "1"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    string_map options = r.in;
    configuration_init::unpolish_connect_options_ports(options);
    EXPECT_EQ(options, r.unpolished);
    configuration_init::polish_connect_options(options);
    EXPECT_EQ(options, r.polished);
  }
}

TEST(ConnectOptions, PolishSetsOnlyTheFlagsOfPortsPresent) {
  string_map options = {{"httpt_port", " 80 8080 "}, {"https", "1"}, {"connect", "x"}, {"original", "old"}};
  configuration_init::polish_connect_options(options);
  EXPECT_EQ(options, (string_map{{"httpt_port", "80 8080"}, {"http", "1"}, {"connect", "x"}, {"original", "x"}}));
}

// Grid configurations stored for the user and for the machine, and the
// program's configuration ("config") cleared around each test.
class GridConfig : public ::testing::Test {
protected:
  GridConfig() : roots_(home_.file("user"), home_.file("machine")) { config_->erase_value(""); }
  ~GridConfig() override { config_->erase_value(""); }

  static void store(xstd::StorageLocation location, const std::string& name, const string_map& settings) {
    const vexa::connection_def grid("", name, "", location);
    for (const auto& [key, value] : settings) grid.set_grid_setting(key, value);
  }
  string_map params(const std::string& name, const std::string& product) {
    string_map options = {{"caller", "kept?"}};
    EXPECT_TRUE(configuration_init::grid_connect_params(name, product, options));
    return options;
  }

  vexa_testing::temp_folder home_;
  vexa_testing::config_roots roots_;
  vexa::refc_obj<configuration_i> config_ = configuration_simple("config");
};

TEST_F(GridConfig, GridReadListsEachNameOnceUserFirst) {
  store(xstd::storage_user, "both", {{"grid_id", "u1"}, {"Quor Lumvar::address", "a"}});
  store(xstd::storage_machine, "both", {{"grid_id", "m1"}, {"Quor Lumvar::address", "a"}});
  store(xstd::storage_machine, "machine only", {{"grid_id", "m2"}, {"API::address", "api"}});
  store(xstd::storage_user, "no id", {{"Quor Lumvar::address", "a"}});
  store(xstd::storage_user, "no address", {{"grid_id", "u3"}, {"Quor Lumvar::ports", "1"}});
  config_->set("platform_info.platform", "linux");
  configuration_init init(config_);
  init.grid_read();
  EXPECT_EQ(config_->get_size("grids"), 2u);
  EXPECT_EQ(config_->get("grids.both.grid_id"), "u1");
  EXPECT_EQ(config_->get("grids.machine+only.grid_conf"), "machine only");
  EXPECT_EQ(config_->get("grids.machine+only.grid_id"), "m2");
}

// The line is written for a grid id met before, in either location; a name
// not seen before is listed all the same.
TEST_F(GridConfig, GridReadLogsARepeatedGridId) {
  store(xstd::storage_user, "one", {{"grid_id", "7"}, {"Quor Lumvar::address", "a"}});
  store(xstd::storage_user, "two", {{"grid_id", "8"}, {"Quor Lumvar::address", "b"}});
  store(xstd::storage_machine, "one", {{"grid_id", "7"}, {"Quor Lumvar::address", "a"}});
  store(xstd::storage_machine, "other", {{"grid_id", "8"}, {"Quor Lumvar::address", "c"}});
  store(xstd::storage_machine, "new", {{"grid_id", "9"}, {"Quor Lumvar::address", "d"}});
  config_->set("platform_info.platform", "linux");
  configuration_init init(config_);
  vexa_testing::log_catcher log({"grid_read: "});
  init.grid_read();
  std::vector<std::string> lines = log.lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"grid_read: duplicate grid_id for conf: one",
                                             "grid_read: duplicate grid_id for conf: other"}));
  EXPECT_EQ(config_->get_size("grids"), 4u);
  EXPECT_EQ(config_->get("grids.other.grid_id"), "8");
}

// Without a connect option of the command line, the address that the
// grid's entry in the configuration holds comes before the stored ones.
TEST_F(GridConfig, ConnectParamsTakeTheGridEntrysAddress) {
  store(xstd::storage_user, "my grid", {{"Quor Lumvar::address", "stored"}, {"Quor Lumvar::ports", "1"}});
  config_->set("grids.my+grid.address", "entry");
  EXPECT_EQ(params("my grid", "Quor Lumvar"), (string_map{{"connect", "entry"},
                                                          {"original", "entry"},
                                                          {"httpt_port", "1"},
                                                          {"query_address", "Quor Lumvar"}}));
}

TEST_F(GridConfig, AutomaticAdditionalServerOnlyWithItsFlag) {
  const char* const use_additional = "2019-11-05 QUORLUMVAR-5392 use additional";
  store(xstd::storage_user, "g", {{"Quor Lumvar::address", "lv"}, {"Quor Lumvar::ports", "1"}});
  {
    vexa_testing::flag_switch on(use_additional, true);
    EXPECT_EQ(params("g", "Quor Lumvar")["additional"], "0:Quor Lumvar/");
    EXPECT_EQ(params("g", "").count("additional"), 0u);
    config_->set("app_on.load.connect.additional", "given");
    EXPECT_EQ(params("g", "Quor Lumvar")["additional"], "given");
    config_->erase_value("app_on");
  }
  vexa_testing::flag_switch off(use_additional, false);
  EXPECT_EQ(params("g", "Quor Lumvar").count("additional"), 0u);
}

TEST_F(GridConfig, ConnectParamsTable) {
  struct row {
    const char* name;
    string_map user;
    string_map machine;
    string_map command_line;  // app_on.load.connect
    std::string product;
    string_map expected;
  };
  const std::vector<row> rows = {
      {"own product address",
       {{"Quor Lumvar::address", "lv"}, {"Quor Lumvar::ports", "9000"}},
       {},
       {},
       "Quor Lumvar",
       {{"connect", "lv"}, {"original", "lv"}, {"httpt_port", "9000"}}},
      {"another product's address sets query_address",
       {{"Quor Lumvar::address", "lv"}},
       {},
       {},
       "Quor Evrion",
       {{"connect", "lv"},
        {"original", "lv"},
        {"httpt_port", "7615,443,80"},
        {"http", "1"},
        {"https", "1"},
        {"query_address", "Quor Evrion"}}},
      {"command line connect wins; hint dropped for another product",
       {{"Quor Lumvar::address", "lv"}, {"API::ports", "81"}},
       {},
       {{"connect", "cli"}, {"hint", "h"}},
       "API",
       {{"connect", "cli"}, {"original", "cli"}, {"httpt_port", "81"}, {"query_address", "API"}}},
      {"command line hint kept for the program's own product",
       {{"Quor Lumvar::address", "lv"}},
       {},
       {{"connect", "cli"}, {"hint", "h"}, {"httpt_port", "7"}},
       "Quor Lumvar",
       {{"connect", "cli"}, {"original", "cli"}, {"hint", "h"}, {"httpt_port", "7"}, {"query_address", "Quor Lumvar"}}},
      {"empty command line connect falls back to the stored address",
       {{"Quor Lumvar::address", "lv"}, {"Quor Lumvar::ports", "1"}},
       {},
       {{"connect", ""}},
       "Quor Lumvar",
       {{"connect", "lv"}, {"original", "lv"}, {"httpt_port", "1"}}},
      {"user grid without address uses the machine's",
       {{"grid_id", "1"}},
       {{"Quor Evrion::address", "ev"}, {"API::ports", "443"}},
       {},
       "Quor Lumvar",
       {{"connect", "ev"}, {"original", "ev"}, {"httpt_port", "443"}, {"https", "1"}, {"query_address", "Quor Lumvar"}}},
      {"machine grid alone",
       {},
       {{"Quor Lumvar::address", "m"}, {"Quor Lumvar::ports", "5"}},
       {},
       "Quor Lumvar",
       {{"connect", "m"}, {"original", "m"}, {"httpt_port", "5"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    xstd::delete_config_storage(xstd::storage_user, "Grid");
    xstd::delete_config_storage(xstd::storage_machine, "Grid");
    config_->erase_value("");
    if (!r.user.empty()) store(xstd::storage_user, "g", r.user);
    if (!r.machine.empty()) store(xstd::storage_machine, "g", r.machine);
    config_->set_map("app_on.load.connect", r.command_line);
    EXPECT_EQ(params("g", r.product), r.expected);
  }
}

TEST_F(GridConfig, ConnectParamsFailures) {
  string_map options = {{"caller", "kept"}};
  EXPECT_FALSE(configuration_init::grid_connect_params("nowhere", "Quor Lumvar", options));
  EXPECT_EQ(options, (string_map{{"caller", "kept"}}));

  store(xstd::storage_user, "g", {{"grid_id", "1"}});
  store(xstd::storage_machine, "g", {{"grid_id", "1"}});
  EXPECT_EQ(vexa_testing::thrown_text([&] { configuration_init::grid_connect_params("g", "Quor Lumvar", options); }),
            ":Error in 'grid_connect_params'");
}

TEST_F(GridConfig, GridConfFromAddress) {
  store(xstd::storage_machine, "a machine", {{"grid_id", "1"}, {"Quor Lumvar::address", "x"}});
  store(xstd::storage_user, "b user", {{"grid_id", "2"}, {"API::address", "x"}, {"API::ports", "443"}});
  store(xstd::storage_user, "c user", {{"grid_id", "3"}, {"Quor Evrion::address", "y"}});
  store(xstd::storage_user, "a no id", {{"Quor Lumvar::address", "x"}});
  struct row {
    const char* address;
    const char* ports;
    const char* expected;
  };
  const row rows[] = {
      {"x", "", "b user"},       // the user location before the machine's
      {"x", "443", "b user"},    // equal ports
      {"x", "80", "a machine"},  // "b user" differs, the machine's stores none
      {"y", "80", "c user"},     // another product's address
      {"z", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.address) + " " + r.ports);
    EXPECT_EQ(configuration_init::grid_conf_from_address(r.address, r.ports), r.expected);
  }
}

}  // namespace
