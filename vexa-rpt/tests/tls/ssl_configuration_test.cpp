/*
 * Pins down how OpenSSL-style cipher strings, built-in suite lists and protocol version bounds
 * become the numbers mbedTLS is given. Expected suite lists are mostly written as row ranges of
 * table_ids, so the order of that array carries the cipher string tests. evaluate() runs the
 * evaluator into a prefilled buffer and hands back the ids for an ordered comparison. The bounds
 * tests read the version fields back from a real mbedtls_ssl_config.
 */
#include "vexa-rpt/tls/ssl_configuration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

using ids = std::vector<int32_t>;
using vexa_testing::thrown_text;

constexpr const char* short_hex_suites = "2021-07-12 LIB-1189 use short explicit hex code cipher suites";

// The suite ids of the cipher table, strongest first.
constexpr int32_t table_ids[] = {0xC030, 0xC02C, 0xC028, 0xC024, 0xC014, 0xC00A, 0x009F, 0x006B, 0x0039, 0x0088, 0xC032,
                                 0xC02E, 0xC02A, 0xC026, 0xC00F, 0xC005, 0x009D, 0x003D, 0x0035, 0x0084, 0x008D, 0xC02F,
                                 0xC02B, 0xC027, 0xC023, 0xC013, 0xC009, 0x009E, 0x0067, 0x0033, 0x0045, 0xC031, 0xC02D,
                                 0xC029, 0xC025, 0xC00E, 0xC004, 0x009C, 0x003C, 0x002F, 0x0041, 0x008C, 0xC011, 0xC007,
                                 0xC00C, 0xC002, 0x0005, 0x0004, 0x008A, 0xC012, 0xC008, 0x0016, 0xC00D, 0xC003, 0x000A,
                                 0x008B, 0xC010, 0xC006, 0xC00B, 0xC001, 0x003B, 0x0002, 0x0001};
// The tests name rows by index, so a change in the number of table rows must stop the build here,
// before ranges such as rows(42, 48) slide onto other suites.
static_assert(std::size(table_ids) == vexa::ssl_cipher_table_rows);

// The ids of table rows first..last.
ids rows(size_t first, size_t last) { return ids(table_ids + first, table_ids + last + 1); }

ids operator+(ids a, const ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What mbedtls_openssl_ciphers writes before its terminator, read from an
// area of exactly the documented size, so that the sanitizer sees a write
// past it.
ids evaluate(const char* text) {
  auto out = std::make_unique<int32_t[]>(vexa::ssl_cipher_list_room);
  // With -1 in each slot a missing terminator cannot go unseen: the loop below runs to the end, i
  // equals the room and the EXPECT_LT fails. The zeros that make_unique leaves would hide it.
  std::fill_n(out.get(), vexa::ssl_cipher_list_room, -1);
  mbedtls_openssl_ciphers(out.get(), text);
  ids result;
  size_t i = 0;
  for (; i < vexa::ssl_cipher_list_room && out[i] != 0; ++i) result.push_back(out[i]);
  EXPECT_LT(i, vexa::ssl_cipher_list_room) << "no terminator";
  return result;
}

// Table order with rows left out: !SSLv3 removes rows 4 and 5 (0xC014, 0xC00A) among others, so
// 0xC024 in row 3 is followed by 0x009F in row 6.
const ids default_suites = {0xC030, 0xC02C, 0xC028, 0xC024, 0x009F, 0x006B, 0xC032, 0xC02E,
                            0xC02A, 0xC026, 0x009D, 0x003D, 0xC02F, 0xC02B, 0xC027, 0xC023,
                            0x009E, 0x0067, 0xC031, 0xC02D, 0xC029, 0xC025, 0x009C, 0x003C};
// Every row of "ALL" but the RC4 ones, in table order.
const ids all_without_rc4 = rows(0, 41) + rows(49, 55);
const ids rc4_rows = rows(42, 48);

// Words act from left to right on a growing list. A class adds its rows in table order and skips
// those already there, !X bars rows for good, -X removes them until a later word names them, a
// leading + moves selected rows to the end, and a + between names keeps the rows that belong to
// both.
TEST(mbedtls_openssl_ciphers, evaluates_cipher_strings) {
  struct Case {
    const char* text;
    ids expected;
  };
  // In "ALL:+kRSA+RC4" the rows in both classes are 46 and 47 (0x0005, 0x0004), so these two move
  // behind row 55. In the last case -kRSA drops 0x003D, and naming AES256-SHA256 afterwards brings
  // it back at the end.
  const Case cases[] = {
      {"HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!SSLv3:@STRENGTH", default_suites},
      // Words that name no class are suite names that select nothing.
      {"HIGH:MEDIUM:!eNULL:!SSLv3:@STRENGTH", default_suites},
      {"HIGH:MEDIUM:!SSLv3", default_suites},
      {"HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!RC4:!MD5:@STRENGTH", all_without_rc4},
      {"ALL:!RC4:RC4-SHA", all_without_rc4},
      {"ALL:-RC4:RC4-SHA", all_without_rc4 + ids{0x0005}},
      {"AES128-SHA:AES256-SHA:@STRENGTH", {0x0035, 0x002F}},
      {"AES128-SHA:AES256-SHA", {0x002F, 0x0035}},
      {"AES128-SHA, AES256-SHA", {0x002F, 0x0035}},
      {"ALL:+RC4", all_without_rc4 + rc4_rows},
      {"ALL:+kRSA+RC4", rows(0, 45) + rows(48, 55) + ids{0x0005, 0x0004}},
      {"+RC4", {}},
      {"kEECDH+AESGCM", {0xC030, 0xC02C, 0xC02F, 0xC02B}},
      {"AES+", {}},
      {"AES++SHA", {}},
      {"aes", {}},
      {"", {}},
      {"::, ,", {}},
      {"@FOO", {}},
      {"!", {}},
      {"RC4-SHA:RC4-SHA:RC4", {0x0005, 0xC011, 0xC007, 0xC00C, 0xC002, 0x0004, 0x008A}},
      {"COMPLEMENTOFALL", rows(56, 62)},
      {"eNULL:@STRENGTH", rows(56, 62)},
      {"NULL-MD5:ALL:COMPLEMENTOFALL:@STRENGTH", rows(0, 62)},
      {"TLSv1.2+HIGH:!AESGCM:-kRSA:AES256-SHA256",
       {0xC028, 0xC024, 0x006B, 0xC02A, 0xC026, 0xC027, 0xC023, 0x0067, 0xC029, 0xC025, 0x003D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, evaluate(c.text));
  }
}

TEST(mbedtls_openssl_ciphers, never_writes_past_room_for_every_row) {
  // The 56 rows of ALL and the 7 of COMPLEMENTOFALL make all 63, and the second ALL adds none.
  // This is the longest list there can be, and the terminator must still fit.
  EXPECT_EQ(rows(0, 62), evaluate("ALL COMPLEMENTOFALL ALL"));
  EXPECT_EQ(vexa::ssl_cipher_list_room, vexa::ssl_ciphersuites_from_string("ALL:COMPLEMENTOFALL").size());
}

// The result keeps its full length whatever the selection, so a reader has to stop at the first
// zero and not at size().
TEST(ssl_ciphersuites_from_string, pads_the_selection_with_zeros) {
  ids expected(vexa::ssl_cipher_list_room, 0);
  expected[0] = 0x002F;
  EXPECT_EQ(expected, vexa::ssl_ciphersuites_from_string("AES128-SHA"));
}

ids list_of(const int32_t* list) {
  ids result;
  while (*list) result.push_back(*list++);
  return result;
}

// The lists build on each other: the three ids of tls13 head the other two, and tls10 keeps the
// order of tls12 while adding seven ids, from 0xC00A to 0x000A.
TEST(ssl_cipher_lists, hold_the_built_in_suites_in_preference_order) {
  const ids tls13 = {0x1302, 0x1301, 0x1303};
  const ids tls12 = tls13 + ids{0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC024,
                                0xC023, 0xC028, 0xC027, 0x009D, 0x009C, 0x003D, 0x003C};
  const ids tls10 = tls13 + ids{0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC024, 0xC023, 0xC028, 0xC027, 0xC00A,
                                0xC009, 0xC014, 0xC013, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x000A};
  EXPECT_EQ(tls10, list_of(vexa::ssl_ciphers_tls10));
  EXPECT_EQ(tls12, list_of(vexa::ssl_ciphers_tls12));
  EXPECT_EQ(tls13, list_of(vexa::ssl_ciphers_tls13));
}

TEST(ssl_configuration_common, defaults_follow_the_short_hex_suites_fix) {
  {
    // The switch has to come before config, whose cipher members take their defaults from the flag
    // when it is built.
    vexa_testing::flag_switch on(short_hex_suites, true);
    vexa::ssl_configuration_common config;
    EXPECT_EQ(0x0301, config.minimum_protocol);
    EXPECT_EQ(-1, config.maximum_protocol);
    EXPECT_EQ(vexa::ssl_ciphers_tls10, config.cipher_ids);
    EXPECT_TRUE(config.cipher_string.empty());
  }
  vexa_testing::flag_switch off(short_hex_suites, false);
  vexa::ssl_configuration_common config;
  EXPECT_EQ(0x0301, config.minimum_protocol);
  EXPECT_EQ(-1, config.maximum_protocol);
  EXPECT_EQ(nullptr, config.cipher_ids);
  EXPECT_EQ("HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!SSLv3:@STRENGTH", config.cipher_string);
  EXPECT_EQ(49u, config.cipher_string.size());
}

// Both ends of the range are allowed: 0x0300 and 0x0303 pass, 0x02FF and 0x0304 do not. With check
// false even 0xFFFF goes through.
TEST(check_ssl_protocol_version, refuses_only_versions_outside_ssl3_to_tls12_while_checking) {
  struct Case {
    bool check;
    const char* name;
    int32_t value;
    std::string outcome;
  };
  const Case cases[] = {
      {true, "minimum_protocol", 0x0304, "invalid SSL minimum_protocol: 0x304"},
      {true, "maximum_protocol", 0x0304, "invalid SSL maximum_protocol: 0x304"},
      {true, "minimum_protocol", 0x02FF, "invalid SSL minimum_protocol: 0x2ff"},
      {true, "maximum_protocol", 0x0403, "invalid SSL maximum_protocol: 0x403"},
      {true, "minimum_protocol", 0, "invalid SSL minimum_protocol: 0x0"},
      {true, "minimum_protocol", 0x0300, "no exception"},
      {true, "maximum_protocol", 0x0303, "no exception"},
      {false, "minimum_protocol", 0x0304, "no exception"},
      {false, "maximum_protocol", 0xFFFF, "no exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.outcome,
              vexa_testing::thrown_text_or_none([&] { vexa::check_ssl_protocol_version(c.check, c.name, c.value); }));
  }
}

class protocol_bounds : public ::testing::Test {
protected:
  protocol_bounds() {
    // Init must come first: it clears the raw struct that the defaults call then fills in.
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  }
  ~protocol_bounds() override { mbedtls_ssl_config_free(&conf); }

  std::pair<int, int> minimum() const { return {conf.min_major_ver, conf.min_minor_ver}; }
  std::pair<int, int> maximum() const { return {conf.max_major_ver, conf.max_minor_ver}; }

  mbedtls_ssl_config conf;
};

TEST_F(protocol_bounds, reach_the_library_as_major_and_minor) {
  vexa::apply_ssl_protocol_bounds(conf, 0x0301, 0x0302, true);
  EXPECT_EQ(std::make_pair(3, 1), minimum());
  EXPECT_EQ(std::make_pair(3, 2), maximum());
}

TEST_F(protocol_bounds, unchecked_bound_reaches_the_library_unchanged) {
  vexa::apply_ssl_protocol_bounds(conf, 0x0304, 0x0304, false);
  EXPECT_EQ(std::make_pair(3, 4), minimum());
  EXPECT_EQ(std::make_pair(3, 4), maximum());
}

// Checking is on, so the lack of an exception for -1 and -5 shows that negative values in general,
// not just -1, stand for no bound.
TEST_F(protocol_bounds, negative_bound_is_neither_checked_nor_applied) {
  const auto library_minimum = minimum();
  const auto library_maximum = maximum();
  vexa::apply_ssl_protocol_bounds(conf, -1, -5, true);
  EXPECT_EQ(library_minimum, minimum());
  EXPECT_EQ(library_maximum, maximum());
}

TEST_F(protocol_bounds, refused_maximum_leaves_it_as_it_was) {
  const auto library_maximum = maximum();
  EXPECT_EQ("invalid SSL maximum_protocol: 0x304",
            thrown_text([&] { vexa::apply_ssl_protocol_bounds(conf, 0x0300, 0x0304, true); }));
  // The minimum is applied before the maximum is refused, so the exception leaves conf half
  // changed: 0x0300 is already in.
  EXPECT_EQ(std::make_pair(3, 0), minimum());
  EXPECT_EQ(library_maximum, maximum());
}

TEST(known_ssl_ciphersuites, drops_ids_the_library_does_not_know) {
  const int32_t list[] = {0x1301, 0x002F, 0x0002, 0x7777, 0x000A, 0x0005, 0};
  // Order and terminator survive, while 0x1301, 0x0002 and 0x7777 go. The extra parentheses keep
  // the macro from splitting the braces at their commas.
  EXPECT_EQ((ids{0x002F, 0x000A, 0x0005, 0}), vexa::known_ssl_ciphersuites(list));
  const int32_t empty[] = {0};
  EXPECT_EQ(ids{0}, vexa::known_ssl_ciphersuites(empty));
}

}  // namespace
