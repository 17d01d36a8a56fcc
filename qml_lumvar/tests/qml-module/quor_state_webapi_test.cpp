#include "qml_lumvar/qml-module/quor_state.h"

#include <gtest/gtest.h>

#include <QQmlEngine>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/quor_state_pages.h"
#include "common/webapi/webapi2.h"
#include "grid_process.h"
#include "testing/log_catcher.h"

// Pages call the web API of a local grid through a real client, handed to
// the element as the main view would hand it.

namespace {

using state_pages::page;

// The client the main view would give the page's grid.
vexa::refc_obj<vexa::webapi2::i_client> g_client;

vexa::refc_obj<vexa::webapi2::i_client> client_for(const std::string& grid, const std::string& method) {
  EXPECT_EQ(grid, "grid.test") << method;
  return g_client;
}

// The grid answers one method with a token of its own and an error code,
// and drops the connection of another. One for the program, ended at its
// exit: the transport keeps the keys of the grid it met in the program's
// store.
const net_test::grid_process& grid() {
  static const net_test::grid_process running(R"({"webapi": {"replies": {
      "utils/token/1": [{"result": {"result": {"code": "ERROR", "hs": "grid-token"}, "data": {"sid": "grid-sid"}}}],
      "utils/drop/1": [{"drop": true}]}}})");
  return running;
}

vexa::refc_obj<vexa::webapi2::i_client> client_of(int port) {
  return vexa::webapi2::create({{"connect", "127.0.0.1:" + std::to_string(port)},
                                {"force", "direct"},
                                {"key_cs", grid().relay_key()},
                                {"product", "Quor Lumvar"}},
                               vexa::refc_obj<vexa::webapi2::i_sink>());
}

class QuorStateWebApi : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(grid().port(), 0) << grid().errors();
    g_client = client_of(grid().port());
    lumvar_qml::g_get_client = &client_for;
  }
  void TearDown() override {
    lumvar_qml::g_get_client = nullptr;
    g_client->stop();
    g_client.reset();
  }

  const bool started_ = (state_pages::start(), true);
  QQmlEngine engine;
};

std::string call_body(const std::string& method) {
  return "page.callServer('" + method + "', {n: 1}, function(r) { note(r) }, function(e) { note(e) })";
}

TEST_F(QuorStateWebApi, AnswersReachThePageAndOnlyThoseNotOkAreLoggedMasked) {
  vexa_testing::log_catcher log({"call_result: "});
  page ok(engine, "", call_body("utils/echo/1"));
  ok.go();
  EXPECT_TRUE(ok.shows(R"({"data":{"n":1},"result":{"code":"OK"}})")) << ok.seen();
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{});

  page token(engine, "", call_body("utils/token/1"));
  token.go();
  EXPECT_TRUE(token.shows(R"({"data":{"sid":"grid-sid"},"result":{"code":"ERROR","hs":"grid-token"}})"))
      << token.seen();
  EXPECT_EQ(log.snapshot(),
            std::vector<std::string>{
                R"(call_result: got:ERROR data:{"data":{"sid":"***"},"result":{"code":"ERROR","hs":"***"}})"});
}

TEST_F(QuorStateWebApi, TransportFailuresGetTheirOwnUserTexts) {
  struct Case {
    const char* name;
    const char* method;
    bool closed_port;
    const char* seen;
  };
  const Case cases[] = {
      {"a dropped reply", "utils/drop/1", false,
       R"({"exception":"[output=html]Unable to connect to server. Please check your internet connection and try again.",)"
       R"("source":"broken"})"},
      {"nobody listening", "utils/echo/1", true,
       R"({"exception":"[output=html]Could not connect to server. Please check your internet connection and try again.",)"
       R"("source":"cannot connect"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.closed_port) {
      g_client->stop();
      g_client = client_of(1);
    }
    vexa_testing::log_catcher log({"call_result: "});
    page p(engine, "", call_body(c.method));
    p.go();
    EXPECT_TRUE(p.shows(c.seen)) << p.seen();
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("call_result: returning error: ") + (c.closed_port ? "cannot connect" : "broken")),
              lines.end());
  }
}

}  // namespace
