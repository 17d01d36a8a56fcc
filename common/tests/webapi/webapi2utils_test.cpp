#include "common/webapi/webapi2utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_outcome.h"
#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/timed_task.h"
#include "common/config/configuration.h"
#include "grid_process.h"
#include "testing/config_roots.h"
#include "testing/support.h"

namespace {

using quor_lumvar::webapi2utils::call;
using quor_lumvar::webapi2utils::call_with_fallback;
using quorjson::element;
using vexa::webapi2::i_client;
using answer_map = std::map<std::string, std::string>;

constexpr const char* k_newer = "quorlumvar/session/info/4";
constexpr const char* k_older = "quorlumvar/session/info/1";
constexpr const char* k_query = "utils/server/query/1";

// A client whose answers are scripted per method: a json text is the
// value, "fail:<text>" a failed future, "throw:<text>" a vexa::exception
// thrown by call itself and "throw-other" some other exception. Every call
// is recorded as "<method> <argument>".
class scripted_client final : public i_client {
 public:
  explicit scripted_client(answer_map answers) : answers_(std::move(answers)) {}

  void stop() override {}
  void set_headers(const vexa::webapi2::string_map&) override {}
  std::string get_session_token() override { return ""; }
  vexa::fut<element> call(const std::string& method, const element& arguments) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back(method + " " + arguments.to_javascript());
    }
    const std::string answer = answers_.count(method) ? answers_.at(method) : R"({"result":{"code":"OK"}})";
    if (answer.rfind("throw:", 0) == 0) throw vexa::exception(answer.substr(6));
    if (answer == "throw-other") throw std::runtime_error("not ours");
    vexa::fut<element> f;
    if (answer.rfind("fail:", 0) == 0) {
      f.set_exception(vexa::exception(answer.substr(5)));
    } else {
      f.set(parsed(answer));
    }
    return f;
  }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  const std::map<std::string, std::string> answers_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The remembered answer of a grid for the newer method.
std::string remembered(const std::string& encoded_grid) {
  return quor_lumvar::configuration_simple("config.grids." + encoded_grid + ".features.webapi2")->get(k_newer);
}
void remember(const std::string& encoded_grid, const std::string& answer) {
  quor_lumvar::configuration_simple("config.grids." + encoded_grid + ".features.webapi2")->set(k_newer, answer);
}

TEST(webapi2utils_call, exceptions_of_the_client_become_failed_futures) {
  vexa::refc_obj<scripted_client> client(new scripted_client(
      {{"a/1", R"({"x":1})"}, {"b/1", "fail:went wrong"}, {"c/1", "throw:refused"}, {"d/1", "throw-other"}}));
  const vexa::refc_obj<i_client> api(client.raw());
  EXPECT_EQ(outcome(call(api, "a/1", parsed("{}"))), R"({"x":1})");
  EXPECT_EQ(outcome(call(api, "b/1", parsed("{}"))), "failed: went wrong");
  EXPECT_EQ(outcome(call(api, "c/1", parsed("{}"))), "failed: refused");
  EXPECT_EQ(outcome(call(api, "d/1", parsed("{}"))), "failed: cannot create json element");
}

// Each case uses a grid name of its own, so that the process-wide
// configuration holds nothing of another case.
TEST(webapi2utils_fallback, the_newer_method_is_asked_for_once_per_grid_and_the_answer_is_remembered) {
  struct row {
    const char* name;
    const char* stored;  // before the call; "" = nothing
    const char* query_answer;
    std::vector<std::string> calls;  // methods, in order
    std::string result;              // the call's outcome
    const char* stored_after;
  };
  const std::string args = R"({"databaseId":"7","rights":"show"})";
  const std::string query = std::string(k_query) + " {\"method\":\"" + k_newer + "\"}";
  const std::string newer = std::string(k_newer) + " " + args;
  const std::string older = std::string(k_older) + " " + args;
  const std::string ok = R"({"result":{"code":"OK"}})";
  const std::string failed = std::string("failed: could not check if method available: ") + k_newer;
  const std::vector<row> rows = {
      {"stored true", "true", nullptr, {newer}, ok, "true"},
      {"stored false", "false", nullptr, {older}, ok, "false"},
      {"stored other text", "maybe", nullptr, {older}, ok, "maybe"},
      {"unknown, server has it", "", R"({"result":{"code":"OK"}})", {query, newer}, ok, "true"},
      {"unknown, server lacks it", "", R"({"result":{"code":"ERROR"}})", {query, older}, ok, "false"},
      {"unknown, code not a text", "", R"({"result":{"code":1}})", {query, older}, ok, "false"},
      {"query failed", "", "fail:broken", {query}, failed + " broken", ""},
      {"query thrown", "", "throw:no client", {query}, failed + " no client", ""},
      {"answer without a code", "", R"({"result":{}})", {query}, failed, ""},
      {"answer not an object", "", R"("OK")", {query}, failed, ""},
  };
  vexa::queued_executor executor(vexa::scheduler_pool());
  int number = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string grid = "grid " + std::to_string(++number) + ".x";
    const std::string encoded = "grid+" + std::to_string(number) + "%2ex";
    if (*r.stored) remember(encoded, r.stored);
    std::map<std::string, std::string> answers{{k_newer, R"({"result":{"code":"OK"}})"},
                                               {k_older, R"({"result":{"code":"OK"}})"}};
    if (r.query_answer) answers[k_query] = r.query_answer;
    vexa::refc_obj<scripted_client> client(new scripted_client(answers));
    const vexa::refc_obj<i_client> api(client.raw());
    const std::string got =
        outcome(call_with_fallback(grid, executor.as_executor(), api, k_newer, k_older, parsed(args)));
    EXPECT_EQ(got, r.result);
    EXPECT_EQ(client->calls(), r.calls);
    EXPECT_EQ(remembered(encoded), r.stored_after);
  }
}

TEST(webapi2utils_fallback, a_remembered_answer_holds_for_its_grid_only_and_a_failed_query_asks_again) {
  vexa::queued_executor executor(vexa::scheduler_pool());
  vexa::refc_obj<scripted_client> client(new scripted_client(answer_map{{k_query, R"({"result":{"code":"OK"}})"}}));
  const vexa::refc_obj<i_client> api(client.raw());
  const element args = parsed("{}");
  for (int i = 0; i < 3; ++i) outcome(call_with_fallback("Alpha", executor.as_executor(), api, k_newer, k_older, args));
  outcome(call_with_fallback("Beta", executor.as_executor(), api, k_newer, k_older, args));
  const std::string query = std::string(k_query) + " {\"method\":\"" + k_newer + "\"}";
  const std::string newer = std::string(k_newer) + " {}";
  EXPECT_EQ(client->calls(), (std::vector<std::string>{query, newer, newer, newer, query, newer}));

  vexa::refc_obj<scripted_client> failing(new scripted_client(answer_map{{k_query, "fail:broken"}}));
  const vexa::refc_obj<i_client> failing_api(failing.raw());
  for (int i = 0; i < 2; ++i)
    outcome(call_with_fallback("Gamma", executor.as_executor(), failing_api, k_newer, k_older, args));
  EXPECT_EQ(failing->calls(), (std::vector<std::string>{query, query}));
  EXPECT_EQ(remembered("Gamma"), "");
}

// Against the grid's web API: one grid offers the newer method, another
// one does not.
TEST(webapi2utils_grid, each_grid_gets_the_method_its_server_has) {
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "server with the newer method" : "server without it");
    vexa_testing::temp_folder home;
    vexa_testing::config_roots roots(home.file("user"), home.file("machine"));
    const net_test::grid_process grid(std::string(R"({"webapi": {"sessions": {"7": {"status": "active"}},
        "methods": [)") + (offered ? "\"quorlumvar/session/info/4\"" : "") +
                                      "]}}");
    ASSERT_NE(grid.port(), 0) << grid.errors();
    const vexa::refc_obj<i_client> api = vexa::webapi2::create(
        {{"connect", "127.0.0.1:" + std::to_string(grid.port())},
         {"force", "direct"},
         {"noping", ""},
         {"key_cs", grid.relay_key()}},
        vexa::refc_obj<vexa::webapi2::i_sink>());
    vexa::queued_executor executor(vexa::scheduler_pool());
    const std::string name = offered ? "Grid With" : "Grid Without";
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(outcome(call_with_fallback(name, executor.as_executor(), api, k_newer, k_older,
                                           parsed(R"({"rights":"show","databaseId":"7"})"))),
                R"({"data":{"info":{"status":"active"}},"result":{"code":"OK"}})");
    api->stop();
    std::vector<std::string> methods;
    for (const std::string& line : grid.record_lines()) {
      element e = parsed(line.find("\"webapi_request\"") != std::string::npos ? line : "null");
      if (!e.is_null()) methods.push_back(e.c_get_value_auto("method", nullptr, std::string()));
    }
    const std::string chosen = offered ? k_newer : k_older;
    EXPECT_EQ(methods, (std::vector<std::string>{k_query, chosen, chosen}));
    EXPECT_EQ(remembered(offered ? "Grid+With" : "Grid+Without"), offered ? "true" : "false");
  }
}

}  // namespace
