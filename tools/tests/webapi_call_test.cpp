#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "grid_process.h"
#include "testing/support.h"

namespace {

struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with a home of the test's own (the transport keeps the
// grid's keys there).
run_result run_webapi_call(const vexa_testing::temp_folder& home, const std::string& arguments) {
  const std::string err_file = home.file("stderr");
  const std::string command =
      "HOME='" + home.file("") + "' '" + WEBAPI_CALL_PATH + "' " + arguments + " 2>'" + err_file + "'";
  run_result r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buffer;
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) r.out.append(buffer.data(), n);
  const int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = vexa_testing::read_file(err_file);
  return r;
}

quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::element::parse_json(e, text.data(), static_cast<int32_t>(text.size()));
  return e;
}

class webapi_call : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(grid.port(), 0) << grid.errors(); }
  // The grid, reached directly, with its relay key embedded (a PEM text,
  // which holds no quote).
  std::string target() const {
    return "--connect 127.0.0.1:" + std::to_string(grid.port()) + " --option force=direct --option 'key_cs=" +
           grid.relay_key() + "' ";
  }

  // The server query hands out a token of its own, as any reply may.
  net_test::grid_process grid{
      R"({"webapi": {"replies": {"utils/server/query/1": [{"result": {"result": {"code": "OK", "hs": "given"}}}]}}})"};
  vexa_testing::temp_folder home;
};

TEST_F(webapi_call, call_prints_the_result) {
  const run_result r = run_webapi_call(home, target() + "call utils/echo/1 '{}'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"data\":{},\"result\":{\"code\":\"OK\"}}\n");
}

TEST_F(webapi_call, a_login_hands_its_token_to_the_call_after_it_and_the_token_is_not_shown) {
  const run_result r = run_webapi_call(
      home, target() + "login u p call utils/echo/1 '{\"after\":\"login\"}' logout call utils/echo/1 '{}'");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = net_test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "{\"data\":{\"sid\":\"***\"},\"result\":{\"code\":\"OK\"}}");
  EXPECT_EQ(lines[1], "{\"data\":{\"after\":\"login\"},\"result\":{\"code\":\"OK\"}}");
  // What the grid handed out and what came back with the next requests.
  std::string token;
  std::vector<std::string> sent;
  for (const std::string& line : grid.record_lines()) {
    if (line.find("\"webapi_") == std::string::npos) continue;
    const quorjson::element e = json(line);
    const std::string event = e.c_get_value_auto("event", nullptr, std::string());
    if (event == "webapi_reply" && e.c_get_value_auto("method", nullptr, std::string()) == "utils/login/1")
      token = e.c_get_value_auto("result.data.sid", nullptr, std::string());
    if (event == "webapi_request") {
      const quorjson::element* hs = e.c_get("hs");
      sent.push_back(e.c_get_value_auto("method", nullptr, std::string()) + " " +
                     (hs ? hs->to_javascript() : "(none)"));
    }
  }
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(sent, (std::vector<std::string>{"utils/login/1 null", "utils/echo/1 \"" + token + "\"",
                                            "utils/logout/1 \"" + token + "\"", "utils/echo/1 null"}));
}

TEST_F(webapi_call, tokens_are_masked_in_every_result_that_carries_one) {
  const run_result r = run_webapi_call(
      home, target() + R"(call utils/login/1 '{"username":"u","password":"p"}' call utils/server/query/1 '{}')");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"data\":{\"sid\":\"***\"},\"result\":{\"code\":\"OK\"}}\n"
            "{\"result\":{\"code\":\"OK\",\"hs\":\"***\"}}\n");
}

TEST_F(webapi_call, bad_command_lines_are_refused_and_a_failed_call_ends_the_run) {
  struct row {
    const char* name;
    std::string arguments;
    int status;
    const char* error;
  };
  const std::vector<row> rows = {
      {"no connect", "call utils/echo/1 '{}'", 2, "--connect is missing"},
      {"no command", target(), 2, "no command"},
      {"argument not json", target() + "call utils/echo/1 '{'", 2, "is not JSON"},
      {"incomplete login", target() + "login u", 2, "unknown or incomplete command login"},
      {"bad option", target() + "--option =x call a/1 '{}'", 2, "--option takes KEY=VALUE"},
      {"bad timeout", target() + "--timeout 0 call a/1 '{}'", 2, "--timeout takes 1 to 3600 seconds"},
      {"nobody listening", "--connect 127.0.0.1:1 --option force=direct call utils/echo/1 '{}' call b/1 '{}'", 1,
       "webapi_call: utils/echo/1: cannot connect"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const run_result got = run_webapi_call(home, r.arguments);
    EXPECT_EQ(got.status, r.status);
    EXPECT_NE(got.err.find(r.error), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "");
  }
}

}  // namespace
