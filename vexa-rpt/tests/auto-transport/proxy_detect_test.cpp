#include "vexa-rpt/auto-transport/proxy_detect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/log_catcher.h"

namespace {

const char* const proxy_variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                                       "NO_PROXY"};

// Each test starts with none of the proxy variables set and leaves the
// environment as it found it.
class proxy_detect : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : proxy_variables) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }

  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(proxy_variables[i], saved_[i]->c_str(), 1);
      else
        unsetenv(proxy_variables[i]);
    }
  }

  static void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

  struct answer {
    bool system_found = true;
    std::string http;
    std::string https;
    std::string pac;
  };

  static answer detect(const std::string& custom_setting, const std::string& custom_pac) {
    answer out;
    vexa::http_proxy_detect(out.system_found, out.http, out.https, out.pac, "target.example:443", custom_setting,
                            custom_pac);
    return out;
  }

private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(http_proxy_setting, joins_two_values_unless_equal) {
  struct Case {
    const char* http;
    const char* https;
    const char* expected;
  };
  const Case cases[] = {
      {"p:1", "p:1", "p:1"},
      {"a:1", "b:2", "http=a:1;https=b:2"},
      {"a:1", "", "http=a:1;https="},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.http) + "|" + c.https);
    EXPECT_EQ(vexa::http_proxy_setting(c.http, c.https), c.expected);
  }
}

TEST_F(proxy_detect, custom_setting_and_pac_win_over_the_system) {
  set("http_proxy", "system.example:3128");
  struct Case {
    std::string setting;
    const char* pac;
    const char* http;
    const char* https;
  };
  const Case cases[] = {
      {"proxy.local", "", "proxy.local:8080", "proxy.local:8080"},
      {"http=a:1;https=b:2", "", "a:1", "b:2"},
      {"http=a:1;http=c:3", "", "c:3", "c:3"},
      {"a:1;http=c", "", "c:8080", "c:8080"},
      {"https=b:2", "", "b:2", "b:2"},
      {"ftp=x:1;a=b=c;h:5", "", "h:5", "h:5"},
      {"http=;https=b:2", "", "b:2", "b:2"},
      {vexa::http_proxy_setting("p:1", "p:1"), "", "p:1", "p:1"},
      {vexa::http_proxy_setting("p:1", "q"), "", "p:1", "q:8080"},
      {"", "http://pac.example/proxy.pac", "", ""},
      {"a:1", "http://pac.example/proxy.pac", "a:1", "a:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " | " + c.pac);
    answer got = detect(c.setting, c.pac);
    EXPECT_FALSE(got.system_found);
    EXPECT_EQ(got.http, c.http);
    EXPECT_EQ(got.https, c.https);
    EXPECT_EQ(got.pac, c.pac);
  }
}

TEST_F(proxy_detect, environment_gives_the_system_proxies) {
  struct Case {
    const char* what;
    const char* http_lower;
    const char* http_upper;
    const char* https_lower;
    const char* https_upper;
    bool found;
    const char* http;
    const char* https;
  };
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, nullptr, false, "", ""},
      {"http only", "h:3128", nullptr, nullptr, nullptr, true, "h:3128", "h:3128"},
      {"https only", nullptr, nullptr, "s:443", nullptr, true, "s:443", "s:443"},
      {"both", "h:3128", nullptr, "s:443", nullptr, true, "h:3128", "s:443"},
      {"upper case", nullptr, "H:1", nullptr, "S:2", true, "H:1", "S:2"},
      {"lower case wins", "h:1", "H:1", nullptr, nullptr, true, "h:1", "h:1"},
      {"empty lower case falls back", "", "H:1", nullptr, nullptr, true, "H:1", "H:1"},
      {"URL with credentials", "http://user:pass@host:3128/", nullptr, nullptr, nullptr, true, "host:3128",
       "host:3128"},
      {"@ inside the password", "http://user:pa@ss@host:1/", nullptr, nullptr, nullptr, true, "host:1", "host:1"},
      {"https URL with path", nullptr, nullptr, "HTTPS://h:8443/path?q=1", nullptr, true, "h:8443", "h:8443"},
      {"URL without port", "http://host", nullptr, nullptr, nullptr, true, "host:8080", "host:8080"},
      {"port not a number", "host:abc", nullptr, nullptr, nullptr, true, "host:8080", "host:8080"},
      {"port out of range", "host:70000", nullptr, nullptr, nullptr, true, "host:8080", "host:8080"},
      {"IPv6", "http://[::1]:3128/", nullptr, nullptr, nullptr, true, "[::1]:3128", "[::1]:3128"},
      {"other scheme", "socks5://s:1080", nullptr, nullptr, nullptr, false, "", ""},
      {"no host", "http://user@:3128/", nullptr, nullptr, nullptr, false, "", ""},
      {"separator in the value", "a;https=evil:1", nullptr, "s:443", nullptr, true, "s:443", "s:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set("http_proxy", c.http_lower);
    set("HTTP_PROXY", c.http_upper);
    set("https_proxy", c.https_lower);
    set("HTTPS_PROXY", c.https_upper);
    answer got = detect("", "");
    EXPECT_EQ(got.system_found, c.found);
    EXPECT_EQ(got.http, c.http);
    EXPECT_EQ(got.https, c.https);
    EXPECT_EQ(got.pac, "");
  }
}

TEST_F(proxy_detect, no_proxy_alone_names_no_proxy) {
  set("no_proxy", "localhost,.example");
  answer got = detect("", "");
  EXPECT_FALSE(got.system_found);
  EXPECT_EQ(got.http, "");
  EXPECT_EQ(got.https, "");
}

TEST_F(proxy_detect, logs_under_auto_transport_without_credentials) {
  struct Case {
    const char* what;
    const char* environment;
    const char* setting;
    const char* pac;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"environment URL", "http://user:secret@host:3128/", "", "",
       {"AutoTransport: Resolving HTTP proxy setting: [http=host:3128]", "AutoTransport: HTTP proxy: host:3128",
        "AutoTransport: HTTPS proxy: host:3128"}},
      {"custom setting and PAC", "http://user:secret@host:3128/", "a:1", "http://pac/",
       {"AutoTransport: custom HTTP proxy [a:1]", "AutoTransport: custom PAC [http://pac/]",
        "AutoTransport: Resolving HTTP proxy setting: [a:1]", "AutoTransport: HTTP proxy: a:1",
        "AutoTransport: HTTPS proxy: a:1"}},
      {"PAC only", nullptr, "", "http://pac/", {"AutoTransport: custom PAC [http://pac/]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set("http_proxy", c.environment);
    std::vector<std::string> lines;
    {
      vexa_testing::log_catcher catcher({"AutoTransport"});
      detect(c.setting, c.pac);
      lines = catcher.lines;
    }
    EXPECT_EQ(lines, c.expected);
    for (const std::string& line : lines)
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

}  // namespace
