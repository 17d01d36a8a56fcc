#include <gtest/gtest.h>

#include <string>

#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

TEST(LbServer, ExtractTakesOneLeadingPrefix) {
  struct Case {
    const char* target;
    bool found;
    int number;
    const char* rest;
  };
  const Case cases[] = {
      {"-12-.relay.test", true, 12, "relay.test"},
      {"-x-.relay.test", false, 0, "-x-.relay.test"},
      {"-3-.-4-.relay.test", true, 3, "-4-.relay.test"},
      {"--7-.relay.test", true, -7, "relay.test"},
      {"-5x-.relay.test", true, 5, "relay.test"},
      {"-1-.", true, 1, ""},
      {"-1-", false, 0, "-1-"},
      {"relay.test", false, 0, "relay.test"},
      {"-12.relay.test", false, 0, "-12.relay.test"},
      {"-99999999999-.relay.test", false, 0, "-99999999999-.relay.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    int number = 0;
    std::string target = c.target;
    EXPECT_EQ(vexa::extract_lb_server(number, target), c.found);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(target, c.rest);
  }
}

TEST(LbServer, SetLeavesExactlyOnePrefix) {
  struct Case {
    const char* target;
    int number;
    const char* result;
  };
  const Case cases[] = {
      {"relay.test", 5, "-5-.relay.test"},
      {"-3-.-4-.relay.test", 5, "-5-.relay.test"},
      {"-x-.relay.test", 0, "-0-.-x-.relay.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string target = c.target;
    vexa::set_lb_server(c.number, target);
    EXPECT_EQ(target, c.result);
  }
}

TEST(LbServer, ServerFieldNamesTheServer) {
  struct Case {
    const char* field;
    bool fourth;
    const char* server;
  };
  const Case cases[] = {
      {"relay grid server-7", false, "server-7"},
      {"relay grid server-7 post-3", false, "server-7"},
      {"relay grid server-7 post-3", true, "post-3"},
      {"relay grid server-7", true, "server-7"},
      {"relay  server-2", false, "server-2"},
      {"relay grid\tzone server-9", false, "server-9"},
      {"relay", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(vexa::get_server_from_serverfield(c.field, c.fourth), c.server);
  }
}

}  // namespace
