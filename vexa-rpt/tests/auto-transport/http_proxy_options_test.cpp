#include "vexa-rpt/auto-transport/http_proxy_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/flag_switch.h"

namespace {

using string_map = std::map<std::string, std::string>;

const char k_lib_1196[] = "2021-08-03 LIB-1196 wininet http proxy bypass and force auth";

struct expected_settings {
  std::string user;
  std::string password;
  std::string pac;
  std::string bypass;
  std::string http_proxy;
  std::string http_proxy_ssl;
  bool force_auth;
};

void expect_settings(const vexa::http_proxy_options& got, const expected_settings& want) {
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.pac, want.pac);
  EXPECT_EQ(got.bypass, want.bypass);
  EXPECT_EQ(got.http_proxy, want.http_proxy);
  EXPECT_EQ(got.http_proxy_ssl, want.http_proxy_ssl);
  EXPECT_EQ(got.force_auth, want.force_auth);
}

const string_map k_full = {
    {"http_proxy_user", "alice"},        {"http_proxy_password", "s3cret"},
    {"http_proxy_pac", "http://wpad/x"}, {"http_proxy_bypass", "*.local;10.*"},
    {"http_proxy", "web:3128"},          {"http_proxy_ssl", "secure:8443"},
    {"http_proxy_force_auth", "0"},
};

TEST(http_proxy_options, reads_the_proxy_keys_and_lets_one_proxy_serve_both) {
  vexa_testing::flag_switch fix(k_lib_1196, false);
  struct Case {
    const char* name;
    string_map options;
    expected_settings expected;
  };
  const Case cases[] = {
      {"nothing given", {}, {"", "", "", "", "", "", false}},
      {"only the HTTP proxy", {{"http_proxy", "web:3128"}}, {"", "", "", "", "web:3128", "web:3128", false}},
      {"only the HTTPS proxy", {{"http_proxy_ssl", "secure:8443"}}, {"", "", "", "", "secure:8443", "secure:8443", false}},
      {"an empty value counts as absent",
       {{"http_proxy", ""}, {"http_proxy_ssl", "secure:8443"}},
       {"", "", "", "", "secure:8443", "secure:8443", false}},
      {"everything, bypass and force-auth ignored without the fix",
       k_full,
       {"alice", "s3cret", "http://wpad/x", "", "web:3128", "secure:8443", false}},
      {"unrelated keys are not read",
       {{"proxy", "x:1"}, {"https_proxy", "y:2"}, {"http_proxy_User", "bob"}},
       {"", "", "", "", "", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_settings(vexa::http_proxy_options(c.options), c.expected);
  }
}

TEST(http_proxy_options, bypass_and_force_auth_are_read_only_with_the_fix) {
  struct Case {
    const char* name;
    bool fix_on;
    string_map options;
    std::string bypass;
    bool force_auth;
  };
  const Case cases[] = {
      {"fix off", false, k_full, "", false},
      {"fix on, any non-empty value forces", true, k_full, "*.local;10.*", true},
      {"fix on, an empty value does not force",
       true,
       {{"http_proxy_bypass", "*.local"}, {"http_proxy_force_auth", ""}},
       "*.local",
       false},
      {"fix on, nothing given", true, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch fix(k_lib_1196, c.fix_on);
    EXPECT_EQ(vexa::http_proxy_options::bypass_and_force_auth_enabled(), c.fix_on);
    const vexa::http_proxy_options got(c.options);
    EXPECT_EQ(got.bypass, c.bypass);
    EXPECT_EQ(got.force_auth, c.force_auth);
    // The rest does not depend on the fix.
    EXPECT_EQ(got.user, c.options.count("http_proxy_user") ? "alice" : "");
  }
}

}  // namespace
