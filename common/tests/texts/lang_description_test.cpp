// The user's texts of failed connects and server calls: the text of every
// error code, the two headings, and outside text escaped on its way into
// the HTML.

#include "common/texts/lang_description.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "common/session/control_rpc.h"

namespace {

using quor::control_rpc;
using quor_lumvar::get_lang_description;

// Marks what it translated, records the contexts, and gives the texts it
// was told to give in place of the marked sources.
class marking_translator : public vexa::tr_callback {
public:
  std::string translate(const char* context, const char* text) override {
    contexts.push_back(context);
    const auto given = replies.find(text);
    if (given != replies.end()) return given->second;
    return std::string("{") + text + "}";
  }
  std::string language() override { return "en"; }

  std::map<std::string, std::string> replies;
  std::vector<std::string> contexts;
};

const std::string server_heading = "{[output=html]Server <_arg _T=\"srv\">relay.example:443</_arg> reported error: <br/><br/>}";
const std::string connect_heading = "{[output=html]Error connecting to server <_arg _T=\"srv\">relay.example:443</_arg>!<br/><br/>}";

TEST(lang_description, every_code_gives_its_translated_text_under_the_server_heading) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {control_rpc::E_PROTOCOL, "Protocol/network error."},
      {control_rpc::E_ERROR, "General/server error."},
      {3, "General/server error."},
      {control_rpc::E_NOT_EXISTING, "User or host does not exist."},
      {control_rpc::E_RESOLVE, "Error resolving hostname."},
      {control_rpc::E_NOT_ALLOWED, "Only privileged users are allowed to log into proxy."},
      {control_rpc::E_ALREADY, "Privileged user with provided username already exists, password is needed."},
      {control_rpc::E_PASSWORD,
       "Provided username/password is wrong.\nNote that the username/password is case sensitive."},
      {control_rpc::E_WANT_TUNNEL, "Only tunneled connections are available."},
      {control_rpc::E_CONCURRENT, "Concurrent connections limit reached."},
      {control_rpc::E_NO_H225, "No local H.225 channel available."},
      {control_rpc::E_UNAVAILABLE, "Service unavailable."},
      {control_rpc::E_NO_ADMIN, "User 'admin' is not allowed to get the code. Please use valid user."},
      {control_rpc::E_MUST_LOGIN, "You must login first."},
      {control_rpc::E_DISABLED, "Your account is disabled. Please contact administrator."},
      {control_rpc::E_NO_SESSION, "Session does not exist or not in session."},
      {control_rpc::E_PAUSE_SESSION, "General/server error."},
      {0, "General/server error."},
      {-1, "General/server error."},
      {99, "General/server error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    marking_translator translator;
    // The server's own words never reach the text: only its code does.
    const control_rpc::exception e{c.code, "<script>server words</script>"};
    EXPECT_EQ(get_lang_description(e, "relay.example:443", translator),
              server_heading + "{[output=html]" + c.text + "}");
    EXPECT_EQ(translator.contexts, (std::vector<std::string>{"session", "session"}));
  }
}

TEST(lang_description, exception_texts) {
  struct Case {
    const char* name;
    std::string description;
    bool connecting;
    std::string expected;
  };
  const Case cases[] = {
      {"not connecting: the heading alone", "socket closed", false, server_heading},
      {"connecting: heading and description", "socket closed", true, connect_heading + "socket closed"},
      {"line breaks", "first\r\nsecond\nthird\r", true, connect_heading + "first<br/>second<br/>third"},
      {"markup in the description is escaped", "<b>\"x\" & 'y'</b>", true,
       connect_heading + "&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;"},
      {"no working transport is translated", "Could not find any working transport", true,
       connect_heading + "{[output=html]Could not find any working transport}"},
      {"only the exact no-transport text is translated", "Could not find any working transport!", true,
       connect_heading + "Could not find any working transport!"},
      {"empty description", "", true, connect_heading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    marking_translator translator;
    EXPECT_EQ(get_lang_description(vexa::exception(c.description), c.connecting, "relay.example:443", translator),
              c.expected);
    for (const std::string& context : translator.contexts) EXPECT_EQ(context, "session");
  }
}

TEST(lang_description, the_address_in_the_heading) {
  struct Case {
    const char* name;
    std::string heading;  // what the translator gives for the server heading
    std::string address;
    std::string expected;
  };
  const Case cases[] = {
      {"every placeholder filled", "%1% said no (%1%)", "relay:1", "relay:1 said no (relay:1)"},
      {"empty address", "Server <_arg>%1%</_arg>:", "", "Server <_arg></_arg>:"},
      {"address with markup is escaped", "Server %1%:", "<img src=x onerror=alert(1)>&\"",
       "Server &lt;img src=x onerror=alert(1)&gt;&amp;&quot;:"},
      {"an address holding the placeholder is not filled again", "%1%|%1%", "%1%", "%1%|%1%"},
      {"empty translation", "", "relay:1", "-"},
      {"a heading without placeholder", "Server error:", "relay:1", "Server error:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    marking_translator translator;
    translator.replies["[output=html]Server <_arg _T=\"srv\">%1%</_arg> reported error: <br/><br/>"] = c.heading;
    translator.replies["[output=html]General/server error."] = "";
    EXPECT_EQ(get_lang_description(control_rpc::exception{control_rpc::E_ERROR, ""}, c.address, translator),
              c.expected);
    EXPECT_EQ(get_lang_description(vexa::exception("ignored"), false, c.address, translator), c.expected);
  }
}

TEST(lang_description, an_empty_connect_heading_becomes_a_dash_before_the_description) {
  marking_translator translator;
  translator.replies["[output=html]Error connecting to server <_arg _T=\"srv\">%1%</_arg>!<br/><br/>"] = "";
  EXPECT_EQ(get_lang_description(vexa::exception("refused"), true, "relay:1", translator), "-refused");
}

}  // namespace
