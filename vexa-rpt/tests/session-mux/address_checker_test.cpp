// The background address check against a grid of the test's own and
// against addresses where nothing answers.

#include "vexa-rpt/session-mux/address_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../src/auto-transport/autotransport_record.h"
#include "../support/grid_process.h"
#include "../support/net_test_support.h"
#include "base/threads/locks.h"
#include "testing/config_roots.h"
#include "testing/support.h"

namespace {

using vexa::refc_obj;

// What the caller's object saw: the options it gave and every result,
// with the facts of a connected handle read during the call.
class recording_checker final : public vexa::i_address_checker {
public:
  explicit recording_checker(std::map<std::string, std::string> options) : options_(std::move(options)) {}

  void get_options(std::map<std::string, std::string>& options) override { options = options_; }

  void check_result(autotransport* handle) override {
    std::vector<std::string> facts;
    if (handle) {
      const char* text = nullptr;
      int32_t length = 0;
      uint32_t def_length = 0;
      const char* ports = nullptr;
      int32_t ports_length = 0;
      auto read = [&](const char* name, int32_t ok) {
        facts.push_back(std::string(name) + (ok ? "=" + std::string(text ? text : "", text ? length : 0) : " failed"));
      };
      read("original", autotransport_get_original(handle, &text, &length));
      read("connect options", autotransport_get_connect_options(handle, &text, &length));
      read("server", autotransport_get_server(handle, &text, &length));
      facts.push_back(autotransport_get_service_address(handle, &text, &length, &ports, &ports_length)
                          ? "service address read"
                          : "service address failed");
      facts.push_back(autotransport_get_service_reconnect(handle, &text, &length, &ports, &ports_length)
                          ? "service reconnect read"
                          : "service reconnect failed");
      facts.push_back(autotransport_get_connection_def(handle, &text, &def_length) ? "connection def read"
                                                                                   : "connection def failed");
      // The relay's key given with the options went with the handle.
      if (options_.count("key_cs")) {
        const vexa::library_lock hold;
        const std::map<std::string, std::string>& given = vexa::record_of(handle)->options;
        const auto key = given.find("key_cs");
        facts.push_back(key != given.end() && key->second == options_.at("key_cs") ? "key embedded" : "key missing");
      }
    }
    std::lock_guard<std::mutex> hold(mutex_);
    results_.push_back({handle != nullptr, facts});
    changed_.notify_all();
  }

  struct result {
    bool connected;
    std::vector<std::string> facts;
  };
  bool wait_result() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, net_test::generous, [&] { return !results_.empty(); });
  }
  std::vector<result> results() {
    std::lock_guard<std::mutex> hold(mutex_);
    return results_;
  }

private:
  const std::map<std::string, std::string> options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<result> results_;
};

// Runs one check to its end: its result, and the log lines that follow
// up to "done" or the failure's line.
struct check_run {
  std::vector<recording_checker::result> results;
  std::vector<std::string> lines;
};

check_run check(const std::map<std::string, std::string>& options, const std::string& last_line) {
  net_test::log_collector log("address_checker: ");
  const refc_obj<recording_checker> checker(new recording_checker(options));
  vexa::start_address_checker(checker);
  EXPECT_TRUE(checker->wait_result());
  EXPECT_TRUE(log.wait_for(last_line));
  // A second report, were there one, would come when the check ends, which
  // is right after its last line.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return {checker->results(), log.starting("")};
}

TEST(address_checker, without_an_address_nothing_is_tried_and_the_result_is_a_failure) {
  const check_run run = check({{"product", "quor"}}, "empty address was given");
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_FALSE(run.results[0].connected);
  EXPECT_EQ(run.lines, std::vector<std::string>{"empty address was given"});
}

TEST(address_checker, an_address_where_nothing_answers_fails_once) {
  const int refused = net_test::free_port();
  const check_run run =
      check({{"connect", "127.0.0.1"}, {"httpt_port", std::to_string(refused)}}, "invalid address was provided");
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_FALSE(run.results[0].connected);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"starting check", "invalid address was provided"}));
}

TEST(address_checker, an_empty_port_list_checks_the_usual_ports) {
  net_test::log_collector lines("");
  const refc_obj<recording_checker> checker(new recording_checker({{"connect", "127.0.0.1"}, {"httpt_port", ""}}));
  vexa::start_address_checker(checker);
  ASSERT_TRUE(checker->wait_result());
  bool usual = false;
  for (const std::string& line : lines.starting(""))
    if (line.find("destination: [127.0.0.1:7615,443,80]") != std::string::npos) usual = true;
  EXPECT_TRUE(usual);
}

TEST(address_checker, a_relay_that_answers_lends_its_connected_handle_once) {
  // The grid's keys are new on every run: nothing of an earlier run may be
  // pinned for it.
  const vexa_testing::temp_folder store;
  const vexa_testing::config_roots roots(store.file("user"), store.file("machine"));
  const net_test::grid_process grid("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const check_run run =
      check({{"connect", "127.0.0.1"},
             {"httpt_port", std::to_string(grid.port())},
             {"product", "quor"},
             {"key_cs", grid.relay_key()}},
            "done");
  ASSERT_EQ(run.results.size(), 1u);
  ASSERT_TRUE(run.results[0].connected);
  const std::vector<std::string>& facts = run.results[0].facts;
  ASSERT_EQ(facts.size(), 7u);
  EXPECT_EQ(facts[0], "original=127.0.0.1");
  // The connect info: URL-encoded pairs, the success options among them.
  EXPECT_NE(facts[1].find("info%3a%3areproduce="), std::string::npos) << facts[1];
  EXPECT_NE(facts[1].find("force%3ddirect"), std::string::npos) << facts[1];
  EXPECT_EQ(facts[2], "server=local-grid-01");
  EXPECT_EQ(facts[3], "service address read");
  EXPECT_EQ(facts[4], "service reconnect read");
  EXPECT_EQ(facts[5], "connection def read");
  EXPECT_EQ(facts[6], "key embedded");
  EXPECT_EQ(run.lines, (std::vector<std::string>{"starting check", "we have connection", "done"}));
}

// The service asks the relay for a servicereconnect to it, and without a
// reverse proxy when the check says so: the request the grid recorded
// shows both.
TEST(address_checker, a_service_asks_for_its_servicereconnect_with_or_without_a_reverse_proxy) {
  const vexa_testing::temp_folder store;
  const vexa_testing::config_roots roots(store.file("user"), store.file("machine"));
  const net_test::grid_process grid("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  for (const bool no_rproxy : {false, true}) {
    SCOPED_TRACE(no_rproxy ? "no reverse proxy" : "reverse proxy allowed");
    std::map<std::string, std::string> options{
        {"connect", "127.0.0.1"},
        {"httpt_port", std::to_string(grid.port())},
        {"service", "svc.example"},
        {"key_cs", grid.relay_key()}};
    if (no_rproxy) options["service_disable_rproxy"] = "yes";
    const check_run run = check(options, "done");
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_TRUE(run.results[0].connected);
  }
  std::vector<std::string> requests;
  for (const std::string& line : grid.record_lines())
    if (line.find("\"event\": \"request\"") != std::string::npos) requests.push_back(line);
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& request : requests)
    EXPECT_NE(request.find("Service-Address: svc.example"), std::string::npos) << request;
  EXPECT_EQ(requests[0].find("Connection-No-Reverse-Proxy: 1"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("Connection-No-Reverse-Proxy: 1"), std::string::npos) << requests[1];
}

}  // namespace
