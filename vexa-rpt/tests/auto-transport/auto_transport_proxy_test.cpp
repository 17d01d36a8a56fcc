#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/auto-transport/httpt_password.h"
#include "vexa-rpt/relay-mux/connect_options.h"

namespace {

using vexa::AutoTransport;
using vexa::string_map;

const char k_lib_1196[] = "2021-08-03 LIB-1196 wininet http proxy bypass and force auth";

const char* const k_proxy_variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                                         "NO_PROXY"};

// Each test starts with none of the system's proxy variables set, keeps
// its settings in folders of its own, and leaves the environment as it
// found it.
class AutoTransportProxyTest : public ::testing::Test {
protected:
  AutoTransportProxyTest() : roots_(folder_.path() + "/user", folder_.path() + "/machine") {
    for (const char* name : k_proxy_variables) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }

  ~AutoTransportProxyTest() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(k_proxy_variables[i], saved_[i]->c_str(), 1);
      else
        unsetenv(k_proxy_variables[i]);
    }
  }

  // Saved connect options are read only when the test says so.
  AutoTransport& make(string_map options, bool read_saved = false) {
    options.emplace("connect", "relay.example:7615");
    if (!read_saved) options.emplace("noreadopt", "1");
    objects_.push_back(std::make_unique<AutoTransport>(options, last_success_, vexa::qexecutor{}, "conn "));
    return *objects_.back();
  }

  std::string last_success_;

private:
  vexa_testing::temp_folder folder_;
  vexa_testing::config_roots roots_;
  std::vector<std::optional<std::string>> saved_;
  std::vector<std::unique_ptr<AutoTransport>> objects_;
};

struct expected_record {
  std::string http_proxy;
  std::string https_proxy;
  std::string pac;
  std::string bypass;
  std::string user;
  std::string password;
  bool detected;
  bool force_auth;
};

void expect_record(const AutoTransport::proxy_record& got, const expected_record& want) {
  EXPECT_EQ(got.http_proxy, want.http_proxy);
  EXPECT_EQ(got.https_proxy, want.https_proxy);
  EXPECT_EQ(got.pac, want.pac);
  EXPECT_EQ(got.bypass, want.bypass);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.detected, want.detected);
  EXPECT_EQ(got.force_auth, want.force_auth);
}

TEST_F(AutoTransportProxyTest, RecordTakesConfiguredProxiesBeforeTheSystemOnes) {
  vexa_testing::flag_switch fix(k_lib_1196, true);
  struct Case {
    const char* name;
    string_map options;
    // The system's proxy, "" for none.
    const char* system_proxy;
    expected_record expected;
  };
  const Case cases[] = {
      {"only the HTTP proxy serves both", {{"http_proxy", "web:3128"}}, "http://sys:1/",
       {"web:3128", "web:3128", "", "", "", "", false, false}},
      {"only the HTTPS proxy serves both", {{"http_proxy_ssl", "secure:8443"}}, "http://sys:1/",
       {"secure:8443", "secure:8443", "", "", "", "", false, false}},
      {"two proxies stay apart", {{"http_proxy", "web:3128"}, {"http_proxy_ssl", "secure:8443"}}, "",
       {"web:3128", "secure:8443", "", "", "", "", false, false}},
      {"account, bypass and force-auth come from the options",
       {{"http_proxy", "web:3128"},
        {"http_proxy_user", "alice"},
        {"http_proxy_password", "s3cret"},
        {"http_proxy_bypass", "*.local"},
        {"http_proxy_force_auth", "1"}},
       "",
       {"web:3128", "web:3128", "", "*.local", "alice", "s3cret", false, true}},
      {"a configured PAC keeps the system's proxy out", {{"http_proxy_pac", "http://wpad.example/proxy.pac"}},
       "http://sys:1/", {"", "", "http://wpad.example/proxy.pac", "", "", "", false, false}},
      {"nothing configured: the system's proxy, without its credentials", {{"http_proxy_user", "alice"}},
       "http://u:p@sys:3128/", {"sys:3128", "sys:3128", "", "", "alice", "", true, false}},
      {"nothing configured and no system proxy", {}, "", {"", "", "", "", "", "", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.system_proxy)
      setenv("http_proxy", c.system_proxy, 1);
    else
      unsetenv("http_proxy");
    AutoTransport& at = make(c.options);
    expect_record(at.get_http_proxy_data("relay.example"), c.expected);
  }
}

TEST_F(AutoTransportProxyTest, BypassAndForceAuthAreIgnoredWithoutTheFix) {
  vexa_testing::flag_switch fix(k_lib_1196, false);
  AutoTransport& at = make({{"http_proxy", "web:3128"},
                            {"http_proxy_user", "alice"},
                            {"http_proxy_bypass", "*.local"},
                            {"http_proxy_force_auth", "1"}});
  expect_record(at.get_http_proxy_data("relay.example"),
                {"web:3128", "web:3128", "", "", "alice", "", false, false});
}

TEST_F(AutoTransportProxyTest, RecordIsMadeOncePerHostAndKeptForTheObjectsLife) {
  setenv("http_proxy", "first:3128", 1);
  AutoTransport& at = make({});
  const AutoTransport::proxy_record& first = at.get_http_proxy_data("a.example");
  EXPECT_EQ(first.http_proxy, "first:3128");

  // A later change of the system's configuration reaches new hosts only.
  setenv("http_proxy", "second:3128", 1);
  const AutoTransport::proxy_record& other = at.get_http_proxy_data("b.example");
  EXPECT_EQ(other.http_proxy, "second:3128");
  const AutoTransport::proxy_record& again = at.get_http_proxy_data("a.example");
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.http_proxy, "first:3128");

  // A new object looks again.
  EXPECT_EQ(make({}).get_http_proxy_data("a.example").http_proxy, "second:3128");
}

void collect_report(void* context, std::string line) {
  static_cast<std::vector<std::string>*>(context)->push_back(std::move(line));
}

// The system's exceptions take the system's proxy out of the candidates of
// the hosts and ports they name; the proxy kinds of every other target
// still go through it.
TEST_F(AutoTransportProxyTest, NoProxyNamesTargetsReachedWithoutTheSystemsProxy) {
  // The four kinds on port 443, with and without the proxy of the system.
  const auto tls_kinds = [](const std::string& target, bool proxied) {
    std::vector<std::string> lines;
    if (proxied)
      lines.push_back("Secure WebSocket (permissive SSL) tunnel to " + target + " through web proxy sys:3128 (1000)");
    lines.push_back("Secure WebSocket (permissive SSL) connection to " + target + " (999)");
    if (proxied) lines.push_back("HTTPS (permissive) connection to " + target + " through web proxy sys:3128 (998)");
    lines.push_back("SSL (permissive) connection to " + target + " (997)");
    return lines;
  };
  const std::string relay = "relay.example:443";
  struct Case {
    const char* name;
    const char* lower;  // no_proxy; null: unset
    const char* upper;  // NO_PROXY
    string_map options;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no exceptions", nullptr, nullptr, {}, tls_kinds(relay, true)},
      {"the host itself", "relay.example", nullptr, {}, tls_kinds(relay, false)},
      {"its domain with a leading dot", ".example", nullptr, {}, tls_kinds(relay, false)},
      {"its domain without a dot", "example", nullptr, {}, tls_kinds(relay, false)},
      {"a name that only ends the same", "ay.example", nullptr, {}, tls_kinds(relay, true)},
      {"a host inside the target's domain", "sub.relay.example", nullptr, {}, tls_kinds(relay, true)},
      {"letter case and a trailing dot", "RELAY.Example.", nullptr, {}, tls_kinds(relay, false)},
      {"a list with blanks", " other.test ,\trelay.example , ", nullptr, {}, tls_kinds(relay, false)},
      {"a list without the host", "other.test,localhost,127.0.0.1", nullptr, {}, tls_kinds(relay, true)},
      {"a star", " * ", nullptr, {}, tls_kinds(relay, false)},
      {"a star among names is a name", "other.test,*", nullptr, {}, tls_kinds(relay, true)},
      {"the host on its port", "relay.example:443", nullptr, {}, tls_kinds(relay, false)},
      {"the host on another port", "relay.example:80", nullptr, {}, tls_kinds(relay, true)},
      {"a port that is none", "relay.example:https", nullptr, {}, tls_kinds(relay, true)},
      {"entries of no form", "[relay.example,relay.example:,.,:443,[::1]x,,", nullptr, {}, tls_kinds(relay, true)},
      {"upper case alone", nullptr, "relay.example", {}, tls_kinds(relay, false)},
      {"an empty lower case falls back", "", "relay.example", {}, tls_kinds(relay, false)},
      {"lower case wins", "other.test", "relay.example", {}, tls_kinds(relay, true)},
      {"an IPv4 address", "127.0.0.2", nullptr, {{"connect", "127.0.0.2:443"}}, tls_kinds("127.0.0.2:443", false)},
      {"another IPv4 address", "127.0.0.3", nullptr, {{"connect", "127.0.0.2:443"}}, tls_kinds("127.0.0.2:443", true)},
      {"an IPv4 address on its port", "127.0.0.2:443", nullptr, {{"connect", "127.0.0.2:443"}},
       tls_kinds("127.0.0.2:443", false)},
      {"a domain does not cover an address", "0.0.2", nullptr, {{"connect", "127.0.0.2:443"}},
       tls_kinds("127.0.0.2:443", true)},
      {"an IPv6 address written another way", "0:0::1", nullptr, {{"connect", "[::1]:443"}},
       tls_kinds("[::1]:443", false)},
      {"an IPv6 address in brackets on its port", "[::1]:443", nullptr, {{"connect", "[::1]:443"}},
       tls_kinds("[::1]:443", false)},
      {"an IPv6 address in brackets on another port", "[::1]:80", nullptr, {{"connect", "[::1]:443"}},
       tls_kinds("[::1]:443", true)},
      {"a proxy of the options is kept", "relay.example", nullptr, {{"http_proxy", "sys:3128"}},
       tls_kinds(relay, true)},
      {"each port of the target on its own", "relay.example:443", nullptr, {{"connect", "relay.example:443,80"}},
       {"Secure WebSocket (permissive SSL) connection to relay.example:443 (999)",
        "WebSocket tunnel to relay.example:80 through web proxy sys:3128 (998)",
        "HTTP tunnel to relay.example:80 through web proxy sys:3128 (997)",
        "WebSocket connection to relay.example:80 (996)", "HTTP tunnel to relay.example:80 (995)",
        "SSL (permissive) connection to relay.example:443 (993)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A configured proxy keeps the system's out, so the rows that name one
    // show it under the system's name.
    if (c.options.count("http_proxy"))
      unsetenv("http_proxy");
    else
      setenv("http_proxy", "http://sys:3128/", 1);
    for (const auto& [variable, value] : {std::pair{"no_proxy", c.lower}, std::pair{"NO_PROXY", c.upper}}) {
      if (value)
        setenv(variable, value, 1);
      else
        unsetenv(variable);
    }
    string_map options = c.options;
    options.emplace("connect", relay);
    AutoTransport& at = make(options);
    std::vector<std::string> lines;
    at.set_report(&collect_report, &lines);
    at.get_transports();
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(AutoTransportProxyTest, ProxyAccountIsTheTwoOptions) {
  struct Case {
    const char* name;
    string_map options;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"both", {{"http_proxy_user", "alice"}, {"http_proxy_password", "s3cret"}}, "alice", "s3cret"},
      {"user only", {{"http_proxy_user", "alice"}}, "alice", ""},
      {"none", {{"http_proxy", "web:3128"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user = "stale";
    std::string password = "stale";
    make(c.options).get_http_proxy_account(user, password);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }
}

TEST_F(AutoTransportProxyTest, SavedProxyOptionsReachTheRecordAndTheAccount) {
  vexa::store_connect_options(
      {{"http_proxy", "saved:3128"}, {"http_proxy_user", "saved-user"}, {"http_proxy_password", "saved-pass"}}, "");
  AutoTransport& at = make({}, true);
  at.init();
  expect_record(at.get_http_proxy_data("relay.example"),
                {"saved:3128", "saved:3128", "", "", "saved-user", "saved-pass", false, false});
  std::string user;
  std::string password;
  at.get_http_proxy_account(user, password);
  EXPECT_EQ(user, "saved-user");
  EXPECT_EQ(password, "saved-pass");
}

class nobody_prompt final : public vexa::httpt_password {
public:
  void get_credentials(bool, std::string, std::string&, std::string&) override {}
};

// Keeps the prompt the selection hands over when it configures its filter.
class prompt_catcher final : public vexa::AutoTransportFilter {
public:
  void configure(const string_map&, const std::string&, vexa::at_report_function, void*,
                 const vexa::object<vexa::httpt_password>& password) override {
    seen = password;
  }
  vexa::object<Sink> make_sink(const vexa::object<rptTransportSink>&) override { return {}; }

  vexa::object<vexa::httpt_password> seen;
};

TEST_F(AutoTransportProxyTest, InstalledPromptIsTheLastOneSet) {
  auto* first = new nobody_prompt;
  auto* second = new nobody_prompt;
  const vexa::object<vexa::httpt_password> first_handle(first);
  const vexa::object<vexa::httpt_password> second_handle(second);
  struct Case {
    const char* name;
    std::vector<vexa::object<vexa::httpt_password>> installed;
    vexa::httpt_password* expected;
  };
  const Case cases[] = {
      {"one prompt", {first_handle}, first},
      {"a later prompt replaces it", {first_handle, second_handle}, second},
      {"an empty handle removes it", {first_handle, vexa::object<vexa::httpt_password>()}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* filter = new prompt_catcher;
    const vexa::object<vexa::AutoTransportFilter> filter_handle(filter);
    AutoTransport& at = make({});
    for (const auto& prompt : c.installed) at.set_httpt_password(prompt);
    at.set_filter(filter_handle);
    at.init();
    EXPECT_EQ(filter->seen ? filter->seen.get() : nullptr, c.expected);
  }
}

}  // namespace
