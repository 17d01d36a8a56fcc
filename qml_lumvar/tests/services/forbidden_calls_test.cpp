#include "qml_lumvar/services/forbidden_calls.h"

#include <gtest/gtest.h>

#include <QQmlEngine>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/quor_state_pages.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

// The forbidden list is read once per process: this program sets the
// customization before its first web API call and keeps it.

namespace {

using state_pages::json;
using state_pages::page;
using state_pages::root;

constexpr const char* k_ignore_forbidden = "2022-01-13 QUORLUMVAR-5940 ignore forbidden calls api";

void customize(const char* key, const char* value) {
  ASSERT_TRUE(root().settings_set(std::string("customization.") + key, json(value),
                                  plugin_abi::settings_origin::RegistryCurrentUser));
}

// What the page's error function receives for a call: the main view's
// client service is not there in this program, so a call that passed the
// check fails for want of a client.
const std::string k_checked = ":Error in 'check'";
const std::string k_passed = ":Error in 'getClient'";

TEST(ForbiddenCalls, ACustomizedBuildForbidsItsMethodsUnlessThePageMayIgnoreTheCheck) {
  state_pages::start();
  customize("disable_signup", "1");
  QQmlEngine engine;
  struct Case {
    const char* name;
    const char* method;
    bool ignore_flag;
    bool check;
    std::string source;
  };
  const Case cases[] = {
      {"a forbidden prefix is checked by default", "utils/signup/1", false, true, k_checked},
      {"without the flag the page cannot skip the check", "utils/signup/1", false, false, k_checked},
      {"with the flag a checking page is still refused", "utils/signup/1", true, true, k_checked},
      {"with the flag a page may skip the check", "utils/signup/1", true, false, k_passed},
      {"a method beside the prefix passes", "utils/signup", false, true, k_passed},
      {"a prefix whose setting is not true passes", "utils/password/forgot/1", false, true, k_passed},
      {"the third prefix's setting is unset as well", "quorevrion/computer/search/1", false, true, k_passed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch flag(k_ignore_forbidden, c.ignore_flag);
    vexa_testing::log_catcher log({"qml_state: forbidden call: "});
    page p(engine, "",
           std::string("page.callServer('") + c.method + "', {}, function(r) { note('value') }, " +
               "function(e) { note(e.source) }, " + (c.check ? "true" : "false") + ")");
    p.go();
    EXPECT_TRUE(p.shows(c.source)) << p.seen();
    EXPECT_EQ(log.snapshot().size(), c.source == k_checked ? 1u : 0u);
  }

  // Later changes of the settings are not seen.
  customize("disable_signup", "0");
  customize("disable_forgot_password", "1");
  EXPECT_TRUE(lumvar_qml::forbidden_call("utils/signup/1"));
  EXPECT_FALSE(lumvar_qml::forbidden_call("utils/password/forgot/1"));
  customize("disable_forgot_password", "0");
}

}  // namespace
