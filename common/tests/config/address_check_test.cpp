// The recheck of a grid's stored service addresses against a local grid
// that announces a Service-Address for each service asked for.

#include "common/config/address_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/config/config_store.h"
#include "base/host/instant_app.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "grid_process.h"
#include "net_test_support.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

using string_map = std::map<std::string, std::string>;

const char k_grid_conf[] = "Local Grid";
const char k_recheck_flag[] = "2022-10-10 QUORLUMVAR-6137 recheck address in configuration and registry";

// The text after "key": " up to the next quote in a record line.
std::string field(const std::string& line, const std::string& key) {
  const std::string start = "\"" + key + "\": \"";
  const size_t at = line.find(start);
  if (at == std::string::npos) return std::string();
  const size_t from = at + start.size();
  return line.substr(from, line.find('"', from) - from);
}

std::string number_field(const std::string& line, const std::string& key) {
  const std::string start = "\"" + key + "\": ";
  const size_t at = line.find(start);
  if (at == std::string::npos) return std::string();
  const size_t from = at + start.size();
  return line.substr(from, line.find_first_of(",}", from) - from);
}

// Each multiplexer request the grid took, as "<address it came to>
// <service it asked for>", in order.
std::vector<std::string> requests_of(const net_test::grid_process& grid) {
  std::map<std::string, std::string> local_of;
  std::vector<std::string> requests;
  for (const std::string& line : grid.record_lines()) {
    const std::string conn = number_field(line, "conn");
    if (line.find("\"event\": \"connect\"") != std::string::npos) local_of[conn] = field(line, "local");
    if (line.find("\"event\": \"request\"") == std::string::npos) continue;
    const std::string marker = "[\"Connection-Service\", \"";
    const size_t at = line.find(marker);
    std::string service = "-";
    if (at != std::string::npos) {
      const size_t from = at + marker.size();
      service = line.substr(from, line.find('"', from) - from);
    }
    requests.push_back(local_of[conn] + " " + service);
  }
  return requests;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " | ") + item;
  return text;
}

class address_check : public ::testing::Test {
protected:
  address_check() : roots_(home_.file("user"), home_.file("machine")) {}

  void start_grid(const std::string& scenario) {
    grid_ = std::make_unique<net_test::grid_process>(scenario);
    ASSERT_NE(grid_->port(), 0) << grid_->errors();
    port_ = std::to_string(grid_->port());
  }

  // The configuration file's section after read_conf normalised its ports,
  // with the grid's relay key embedded.
  string_map section() const {
    return {{"grid_conf", k_grid_conf},
            {"grid_id", "local-grid"},
            {"connect", "127.0.0.1"},
            {"httpt_port", port_},
            {"key_cs", grid_ ? grid_->relay_key() : ""}};
  }

  // The grid as read_conf leaves it, with the addresses stored before.
  void store(const string_map& settings) {
    grid_def_.set_grid_setting("grid_id", "local-grid");
    for (const auto& [key, value] : settings) grid_def_.set_grid_setting(key, value);
  }
  std::string stored(const std::string& key) const { return grid_def_.get_grid_setting(key); }

  // The check has ended once it stored the fingerprint of what it left.
  bool wait_for_end() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      if (stored("conf_check") == quor_lumvar::address_check::fingerprint(section(), k_grid_conf, grid_def_))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  vexa_testing::temp_folder home_;
  vexa_testing::config_roots roots_;
  vexa::connection_def grid_def_{std::string(), k_grid_conf, std::string(), xstd::storage_user};
  std::unique_ptr<net_test::grid_process> grid_;
  std::string port_;
};

// One check per row, each against its own grid: what it logs, the
// connections it makes (where to, for which service) and what it leaves
// stored.
TEST_F(address_check, each_product_is_checked_verified_and_stored_as_the_grid_announces) {
  const struct Case {
    const char* name;
    const char* scenario;
    string_map before;
    std::vector<std::string> lines;     // {port} is the grid's port
    std::vector<std::string> requests;  // where each connection went, for which service
    string_map after;
  } cases[] = {
      {"stored address is the file's",
       R"({"service_addresses": {"Quor Lumvar": {"address": "127.0.0.2", "here": 1}}})",
       {{"Quor Lumvar::address", "127.0.0.1"}, {"Quor Lumvar::ports", "7615"}},
       {},
       {},
       {{"Quor Lumvar::address", "127.0.0.1"}, {"Quor Lumvar::ports", "7615"}}},
      {"announced address already stored",
       R"({"service_addresses": {"Quor Lumvar": {"address": "127.0.0.2", "ports": "443", "here": 1}}})",
       {{"Quor Lumvar::address", "127.0.0.2"}, {"Quor Lumvar::ports", "7615"}},
       {"skip verify"},
       {"127.0.0.1 Quor Lumvar"},
       {{"Quor Lumvar::address", "127.0.0.2"}, {"Quor Lumvar::ports", "7615"}}},
      {"announced address is the file's",
       R"({"service_addresses": {"Quor Lumvar": {"address": "127.0.0.1"}}})",
       {{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}},
       {"skip verify", "updating server address for service Quor Lumvar: 127.0.0.1:{port}"},
       {"127.0.0.1 Quor Lumvar"},
       {{"Quor Lumvar::address", "127.0.0.1"}, {"Quor Lumvar::ports", "{port}"}}},
      {"new address verified, then the next product",
       R"({"service_addresses": {"Quor Lumvar": {"address": "127.0.0.2", "here": 1},
                                 "Quor Evrion": {"address": "127.0.0.1"}}})",
       {{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}, {"Quor Evrion::address", "127.0.0.6"}},
       {"verifying ...", "updating server address for service Quor Lumvar: 127.0.0.2:{port}", "skip verify",
        "updating server address for service Quor Evrion: 127.0.0.1:{port}"},
       {"127.0.0.1 Quor Lumvar", "127.0.0.2 Quor Lumvar", "127.0.0.1 Quor Evrion"},
       // No ports were stored for "Quor Evrion": none are written.
       {{"Quor Lumvar::address", "127.0.0.2"},
        {"Quor Lumvar::ports", "{port}"},
        {"Quor Evrion::address", "127.0.0.1"},
        {"Quor Evrion::ports", ""}}},
      // A grid that sends the connection on to the service's address: the
      // announced address is still verified by a connection of its own.
      {"connection sent on to the new address",
       R"({"service_addresses": {"Quor Lumvar": {"address": "127.0.0.2"}}})",
       {{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}},
       {"verifying ...", "updating server address for service Quor Lumvar: 127.0.0.2:{port}"},
       {"127.0.0.1 Quor Lumvar", "127.0.0.2 Quor Lumvar", "127.0.0.2 Quor Lumvar"},
       {{"Quor Lumvar::address", "127.0.0.2"}, {"Quor Lumvar::ports", "{port}"}}},
      {"verification announces other ports",
       R"({"service_addresses": {"Quor Lumvar": {"address": "127.0.0.2", "here": 1}},
           "by_address": {"127.0.0.2": {"service_addresses": {"Quor Lumvar":
               {"address": "127.0.0.2", "ports": "443,{port}", "here": 1}}}}})",
       {{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}, {"Quor Evrion::address", "127.0.0.6"}},
       {"verifying ...", "verify returned different address: 127.0.0.2:{port}"},
       {"127.0.0.1 Quor Lumvar", "127.0.0.2 Quor Lumvar"},
       {{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}, {"Quor Evrion::address", "127.0.0.6"}}},
      {"verification cannot connect",
       R"({"service_addresses": {"Quor Lumvar": {"address": "127.0.0.4", "here": 1, "listen": false}}})",
       {{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}, {"Quor Evrion::address", "127.0.0.6"}},
       {"verifying ...", "failed to verify address: 127.0.0.4:{port}"},
       {"127.0.0.1 Quor Lumvar"},
       {{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}, {"Quor Evrion::address", "127.0.0.6"}}},
      {"another grid answers",
       R"({"grid_name": "Other Grid", "service_addresses": {"Quor Lumvar": {"address": "127.0.0.1"}}})",
       {{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}},
       {"returned grid id does not match servers Local Grid"},
       {"127.0.0.1 Quor Lumvar"},
       {{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::temp_folder home;
    const vexa_testing::config_roots roots(home.file("user"), home.file("machine"));
    start_grid(c.scenario);
    const auto with_port = [&](std::string text) {
      const size_t at = text.find("{port}");
      if (at != std::string::npos) text.replace(at, 6, port_);
      return text;
    };
    store(c.before);
    const net_test::log_collector log("address_check: ");
    EXPECT_TRUE(quor_lumvar::address_check::start(section(), k_grid_conf));
    ASSERT_TRUE(wait_for_end());

    std::vector<std::string> lines;
    for (const std::string& line : c.lines) lines.push_back(with_port(line));
    EXPECT_EQ(log.starting(""), lines);
    EXPECT_EQ(requests_of(*grid_), c.requests) << joined(requests_of(*grid_));
    for (const auto& [key, value] : c.after) EXPECT_EQ(stored(key), with_port(value)) << key;
  }
}

// The stored fingerprint covers the file's section and the stored main
// address and ports: while none of them changes, no check runs.
TEST_F(address_check, an_unchanged_fingerprint_runs_no_check) {
  start_grid(R"({"service_addresses": {"Quor Lumvar": {"address": "127.0.0.1"}}})");
  store({{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}});
  EXPECT_TRUE(quor_lumvar::address_check::start(section(), k_grid_conf));
  ASSERT_TRUE(wait_for_end());
  ASSERT_EQ(requests_of(*grid_).size(), 1u);
  // The fingerprint was taken after the check stored the new address.
  EXPECT_EQ(stored("Quor Lumvar::address"), "127.0.0.1");
  EXPECT_FALSE(quor_lumvar::address_check::start(section(), k_grid_conf));

  // Another stored main address: checked again.
  grid_def_.set_grid_setting("Quor Lumvar::address", "127.0.0.3");
  EXPECT_TRUE(quor_lumvar::address_check::start(section(), k_grid_conf));
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(requests_of(*grid_).size(), 2u);
  EXPECT_FALSE(quor_lumvar::address_check::start(section(), k_grid_conf));

  // Another section: checked again; with nothing to connect for (the
  // stored address is the file's), the new fingerprint is stored at once.
  string_map other = section();
  other["httpt_port"] = port_ + ",443";
  other["https"] = "1";
  EXPECT_TRUE(quor_lumvar::address_check::start(other, k_grid_conf));
  EXPECT_EQ(stored("conf_check"), quor_lumvar::address_check::fingerprint(other, k_grid_conf, grid_def_));
  EXPECT_FALSE(quor_lumvar::address_check::start(other, k_grid_conf));
  EXPECT_EQ(requests_of(*grid_).size(), 2u);
}

// read_conf starts the check for an instant app with the fix flag on. A
// check with nothing to connect for ends at once, so whether it ran shows
// in the fingerprint right after read_conf.
TEST_F(address_check, read_conf_checks_only_for_an_instant_app_with_the_fix_flag_on) {
  const bool was_instant = vexa::instant_app;
  const struct Case {
    bool instant;
    bool flag;
    bool checked;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "instant " << c.instant << ", flag " << c.flag);
    const vexa_testing::temp_folder home;
    const vexa_testing::config_roots roots(home.file("user"), home.file("machine"));
    store({{"Quor Lumvar::address", "127.0.0.1"}, {"Quor Lumvar::ports", "7615"}});
    const std::string ini = home.file("configuration.ini");
    vexa_testing::write_file(ini, "[QuorLumvar]\ngrid_conf=Local Grid\ngrid_id=local-grid\nconnect=127.0.0.1\n");
    const vexa_testing::flag_switch flag(k_recheck_flag, c.flag);
    vexa::instant_app = c.instant;
    quor_lumvar::configuration_init init(quor_lumvar::configuration_simple("address_check_test_config"));
    init.read_conf(ini);
    vexa::instant_app = was_instant;
    EXPECT_EQ(!stored("conf_check").empty(), c.checked);
  }
}

// The same through read_conf against the grid: the file's address is
// asked for the main product's service and the announced address stored.
TEST_F(address_check, read_conf_of_an_instant_app_rechecks_the_stored_address) {
  start_grid(R"({"service_addresses": {"Quor Lumvar": {"address": "127.0.0.1"}}})");
  // A configuration file holds no certificate: the grid's key is stored,
  // as a connection made before would have stored it.
  store({{"Quor Lumvar::address", "127.0.0.3"}, {"Quor Lumvar::ports", "7615"}, {"key_cs", grid_->relay_key()}});
  const std::string ini = home_.file("configuration.ini");
  vexa_testing::write_file(ini, "[QuorLumvar]\ngrid_conf=Local Grid\ngrid_id=local-grid\nconnect=127.0.0.1\n"
                                "httpt_port=" + port_ + "\n");
  const vexa_testing::flag_switch flag(k_recheck_flag, true);
  const bool was_instant = vexa::instant_app;
  vexa::instant_app = true;
  quor_lumvar::configuration_init init(quor_lumvar::configuration_simple("address_check_test_config"));
  init.read_conf(ini);
  vexa::instant_app = was_instant;

  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stored("conf_check").empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stored("Quor Lumvar::address"), "127.0.0.1");
  EXPECT_EQ(stored("Quor Lumvar::ports"), port_);
  EXPECT_EQ(requests_of(*grid_), std::vector<std::string>{"127.0.0.1 Quor Lumvar"});
}

TEST(address_check_fingerprint, is_the_md5_of_the_packet_of_section_grid_and_main_address) {
  const vexa_testing::temp_folder home;
  const vexa_testing::config_roots roots(home.file("user"), home.file("machine"));
  const vexa::connection_def grid(std::string(), "G", std::string(), xstd::storage_user);
  grid.set_grid_setting("Quor Lumvar::address", "h");
  grid.set_grid_setting("Quor Lumvar::ports", "7");
  // The packet, written out: "k" "v" (each its bytes, its length and the
  // length's count byte), the pair count 1, "G", "h", "7".
  const std::string packet = std::string("k\x01\x01v\x01\x01\x01\x01G\x01\x01h\x01\x01" "7\x01\x01", 17);
  EXPECT_EQ(quor_lumvar::address_check::fingerprint({{"k", "v"}}, "G", grid), xstd::hexcode(xstd::get_md5(packet)));
  EXPECT_EQ(quor_lumvar::address_check::fingerprint({}, "G", grid).size(), 32u);
  EXPECT_NE(quor_lumvar::address_check::fingerprint({{"k", "v"}}, "G", grid),
            quor_lumvar::address_check::fingerprint({{"k", "w"}}, "G", grid));
}

}  // namespace
