/*
 * Checks how conn_ssl_params turns option text into TLS version bounds and cipher suite ids, and
 * how load copies the options and logs the result. The parser tests walk tables of text and
 * expected result. The fixture holds the feature flag on for its tests, while the last test stands
 * outside the fixture so that it can hold the same flag off.
 */
#include "vexa-rpt/tls/conn_ssl_params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

using bounds = std::pair<int32_t, int32_t>;
using ids = std::vector<uint32_t>;

constexpr const char* protocol_ciphers = "2021-07-05 LIB-1188 at ssl protocol ciphers";

class conn_ssl_params_on : public ::testing::Test {
protected:
  vexa_testing::flag_switch fix{protocol_ciphers, true};
};

TEST_F(conn_ssl_params_on, parse_protocol_gives_one_interval_or_nothing) {
  struct Case {
    const char* text;
    bounds expected;
  };
  // Reversed bounds come back in ascending order, and once the text starts with 0x the second
  // bound may be decimal: 771 is 0x0303. A bound above 0xFFFF becomes -1 on its own, so
  // "0x0301-0x10000" still keeps its lower bound.
  const Case cases[] = {
      {"0x0301-0x0303", {0x0301, 0x0303}},
      {"0x0303-0x0301", {0x0301, 0x0303}},
      {"0x0303", {0x0303, 0x0303}},
      {"0x0301-771", {0x0301, 0x0303}},
      {"0x0301,0x0303", {-1, -1}},
      {"0x10000-0x20000", {-1, -1}},
      {"0x0301-0x10000", {0x0301, -1}},
      {"0xFFFFFFFFFFFFFFFF", {-1, -1}},
      {"0x0301-0x0302-0x0303", {-1, -1}},
      {"0x", {0, 0}},
      {"0X0301", {-1, -1}},
      {"769-771", {-1, -1}},
      {"", {-1, -1}},
      {"*", {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, vexa::conn_ssl_params::parse_protocol(c.text));
  }
}

// The context must point to an ids vector, because the cast is unchecked.
void record(void* context, uint32_t id) { static_cast<ids*>(context)->push_back(id); }

TEST_F(conn_ssl_params_on, parse_ciphers_reads_hex_ids_in_text_order) {
  struct Case {
    const char* text;
    bool is_list;
    ids expected;
  };
  // A leading 0x alone decides that the text is a list, so "0x" is a list without ids and " 0x2f"
  // is none. Unreadable entries are skipped without ending the list, and 0x100000000 is dropped
  // because it needs 33 bits.
  const Case cases[] = {
      {"0xc02f, 0xc030;0x009e", true, {0xc02f, 0xc030, 0x009e}},
      {"0xC02F\t0x2f\r\n0x35:0x0A", true, {0xc02f, 0x2f, 0x35, 0x0a}},
      {"0x2f,,AES128-SHA,0x,0xzz,0x35", true, {0x2f, 0x35}},
      {"0x2fzz", true, {0x2f}},
      {"0x100000000,0xffffffff", true, {0xffffffff}},
      {"0x", true, {}},
      {"ECDHE-RSA-AES128-GCM-SHA256", false, {}},
      {" 0x2f", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ids seen;
    EXPECT_EQ(c.is_list, vexa::conn_ssl_params::parse_ciphers(c.text, record, &seen));
    EXPECT_EQ(c.expected, seen);
  }
}

TEST_F(conn_ssl_params_on, load_takes_the_options_that_are_given_and_logs_them) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string protocol;
    std::string ciphers;
  };
  const Case cases[] = {
      {{{"ssl_protocol", "0x0303"}, {"ssl_ciphers", "0xc02f"}, {"other", "x"}}, "0x0303", "0xc02f"},
      {{{"ssl_protocol", ""}, {"ssl_ciphers", "HIGH"}}, "kept", "HIGH"},
      {{}, "kept", "kept too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.ciphers);
    // Preset values show whether load left a field alone; an option given as empty text counts as
    // not given.
    vexa::conn_ssl_params params;
    params.protocol = "kept";
    params.ciphers = "kept too";
    vexa_testing::log_catcher catcher({"[conn 7] SSL params"});
    params.load("[conn 7] ", c.options);
    EXPECT_EQ(c.protocol, params.protocol);
    EXPECT_EQ(c.ciphers, params.ciphers);
    // One line is expected even when no option was given, and stopping here keeps lines[0] in
    // range.
    ASSERT_EQ(1u, catcher.lines.size());
    EXPECT_NE(std::string::npos,
              catcher.lines[0].find("SSL params: protocol=[" + c.protocol + "] ciphers=[" + c.ciphers + "]"))
        << catcher.lines[0];
  }
}

TEST(conn_ssl_params, with_the_fix_off_nothing_is_taken_or_given) {
  vexa_testing::flag_switch fix(protocol_ciphers, false);
  vexa::conn_ssl_params params;
  vexa_testing::log_catcher catcher;
  params.load("[conn 7] ", {{"ssl_protocol", "0x0303"}, {"ssl_ciphers", "0xc02f"}});
  EXPECT_TRUE(params.protocol.empty());
  EXPECT_TRUE(params.ciphers.empty());
  EXPECT_TRUE(catcher.lines.empty());
  EXPECT_EQ(bounds(-1, -1), vexa::conn_ssl_params::parse_protocol("0x0301-0x0303"));
  ids seen;
  EXPECT_FALSE(vexa::conn_ssl_params::parse_ciphers("0xc02f", record, &seen));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
