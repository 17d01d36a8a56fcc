/*
 * Checks how launchctl's argument lists become requests, and how requests and replies are turned
 * into bytes and back. The first test follows each accepted form through parse_request and
 * request_arguments and back again. The second holds the refused forms with a fragment of the
 * message each must give. The last one covers the encoding alone, which carries words without
 * judging whether they form a valid request.
 */
#include "launchd/control.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

using launchd::domain_target;
using launchd::parse_request;
using launchd::request;
using verb = launchd::request::verb;

// Builds the request a case expects. Fields not named here keep their defaults, so comparing whole
// requests also shows that the parser left them alone. change sets the rarer fields and is a plain
// function pointer, so its lambdas cannot capture anything.
request made(verb action, std::optional<domain_target> domain, std::string label, std::string path = "",
             void (*change)(request&) = nullptr) {
  request expected;
  expected.action = action;
  expected.domain = domain;
  expected.label = std::move(label);
  expected.path = std::move(path);
  if (change) change(expected);
  return expected;
}

// The first member marks the system domain, the second is the user id of a gui domain.
const domain_target k_system{true, 0};
const domain_target k_gui_501{false, 501};

// Every form the daemon runs, and the form each is sent on in.
TEST(ControlTest, ReadsTheVerbsTheDaemonRuns) {
  // sent is what request_arguments makes of the parsed request, which can differ from arguments
  // where several spellings mean the same.
  struct Case {
    std::vector<std::string> arguments;
    request parsed;
    std::vector<std::string> sent;
  };
  // Two spellings change on the way: "gui/501/" is sent as "gui/501", and "system/" as "system". A
  // relative job path such as "jobs/d.plist" is passed on as it stands. bootout takes either a
  // service target or a domain with a path, and the request then holds a label or a path, not
  // both.
  const Case cases[] = {
      {{"list"}, made(verb::list, {}, ""), {"list"}},
      {{"list", "com.example.helper"}, made(verb::list, {}, "com.example.helper"), {"list", "com.example.helper"}},
      {{"enable", "system/com.example.helper"}, made(verb::enable, k_system, "com.example.helper"),
       {"enable", "system/com.example.helper"}},
      {{"bootout", "system/com.example.helper"}, made(verb::bootout, k_system, "com.example.helper"),
       {"bootout", "system/com.example.helper"}},
      {{"bootout", "gui/501/com.example.agent"}, made(verb::bootout, k_gui_501, "com.example.agent"),
       {"bootout", "gui/501/com.example.agent"}},
      {{"bootout", "gui/501", "/jobs/a.plist"}, made(verb::bootout, k_gui_501, "", "/jobs/a.plist"),
       {"bootout", "gui/501", "/jobs/a.plist"}},
      {{"kickstart", "-k", "system/com.example.helper"},
       made(verb::kickstart, k_system, "com.example.helper", "", [](request& r) { r.kill_first = true; }),
       {"kickstart", "-k", "system/com.example.helper"}},
      {{"kickstart", "system/x"}, made(verb::kickstart, k_system, "x"), {"kickstart", "system/x"}},
      {{"bootstrap", "system", "/jobs/d.plist"}, made(verb::bootstrap, k_system, "", "/jobs/d.plist"),
       {"bootstrap", "system", "/jobs/d.plist"}},
      {{"bootstrap", "gui/501/", "/jobs/a.plist"}, made(verb::bootstrap, k_gui_501, "", "/jobs/a.plist"),
       {"bootstrap", "gui/501", "/jobs/a.plist"}},
      {{"bootstrap", "gui/501", "/jobs/a.plist"}, made(verb::bootstrap, k_gui_501, "", "/jobs/a.plist"),
       {"bootstrap", "gui/501", "/jobs/a.plist"}},
      {{"bootstrap", "system/", "jobs/d.plist"}, made(verb::bootstrap, k_system, "", "jobs/d.plist"),
       {"bootstrap", "system", "jobs/d.plist"}},
      {{"load", "-w", "/jobs/d.plist"},
       made(verb::load, {}, "", "/jobs/d.plist", [](request& r) { r.override_disabled = true; }),
       {"load", "-w", "/jobs/d.plist"}},
      {{"unload", "-w", "/jobs/d.plist"},
       made(verb::unload, {}, "", "/jobs/d.plist", [](request& r) { r.override_disabled = true; }),
       {"unload", "-w", "/jobs/d.plist"}},
      {{"load", "-S", "Aqua", "/jobs/a.plist"},
       made(verb::load, {}, "", "/jobs/a.plist", [](request& r) { r.session_type = "Aqua"; }),
       {"load", "-S", "Aqua", "/jobs/a.plist"}},
      {{"unload", "-S", "Aqua", "-w", "/jobs/a.plist"},
       made(verb::unload, {}, "", "/jobs/a.plist", [](request& r) {
         // The options may come in either order but are sent in a fixed one: "-S Aqua -w" goes out
         // as "-w -S Aqua".
         r.session_type = "Aqua";
         r.override_disabled = true;
       }),
       {"unload", "-w", "-S", "Aqua", "/jobs/a.plist"}},
      {{"load", "/jobs/d.plist"}, made(verb::load, {}, "", "/jobs/d.plist"), {"load", "/jobs/d.plist"}},
      {{"job-pids"}, made(verb::job_pids, {}, ""), {"job-pids"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const request parsed = parse_request(c.arguments);
    EXPECT_EQ(parsed, c.parsed);
    EXPECT_EQ(launchd::request_arguments(parsed), c.sent);
    // Reading the sent form again must give the same request, so nothing is lost when one side
    // parses and the other parses once more.
    EXPECT_EQ(parse_request(c.sent), parsed);
  }
}

// Each case must make parse_request throw, with a message that contains the given fragment. The
// rest of the wording is free to change.
TEST(ControlTest, RefusesOtherForms) {
  struct Case {
    std::vector<std::string> arguments;
    const char* reason;
  };
  // User ids are plain digits, so "-1" and "+5" are refused although common number parsers take a
  // sign. 4294967295 fits 32 bits but equals (uid_t)-1, which system calls such as chown read as
  // "leave unchanged", and 99999999999 does not fit at all. For load and unload the last word is
  // the job file, so "-S /a.plist" has no room for a session type and -S is reported as unknown.
  const Case cases[] = {
      {{}, "no verb"},
      {{"remove", "x"}, "unknown verb \"remove\""},
      {{"bsexec", "88", "/bin/launchctl"}, "unknown verb"},
      {{"list", "a", "b"}, "wrong number"},
      {{"enable"}, "wrong number"},
      {{"enable", "system"}, "is no service"},
      {{"enable", "system/"}, "is no service"},
      {{"enable", "gui/501"}, "is no service"},
      {{"enable", "gui/501/a/b"}, "is no service"},
      {{"enable", "user/501/a"}, "is no service"},
      {{"enable", "gui/abc/a"}, "is no service"},
      {{"enable", "gui/-1/a"}, "is no service"},
      {{"enable", "gui/+5/a"}, "is no service"},
      {{"enable", "gui/4294967295/a"}, "is no service"},
      {{"enable", "gui/99999999999/a"}, "is no service"},
      {{"enable", "gui//a"}, "is no service"},
      {{"bootstrap", "system"}, "wrong number"},
      {{"bootstrap", "gui/501/x", "/a.plist"}, "is no domain"},
      {{"bootstrap", "systemd", "/a.plist"}, "is no domain"},
      {{"bootstrap", "system", ""}, "path is empty"},
      {{"bootout", "gui/501", ""}, "path is empty"},
      {{"bootout", "gui/501/x", "/a.plist"}, "is no domain"},
      {{"kickstart", "-p", "system/x"}, "unknown option -p"},
      {{"kickstart", "-k"}, "is no service"},
      {{"load"}, "no job file"},
      {{"load", "-w"}, "no job file"},
      {{"load", "-S", "/a.plist"}, "unknown option -S"},
      {{"load", "-x", "/a.plist"}, "unknown option -x"},
      {{"load", "-w", "-w", "/a.plist"}, "unknown option -w"},
      {{"unload", "/a.plist", "/b.plist"}, "unknown option /a.plist"},
      {{"job-pids", "x"}, "wrong number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const std::string reason = vexa_testing::thrown_text([&] { parse_request(c.arguments); });
    // The full message is printed on failure, which shows what was said instead of the fragment.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(ControlTest, CarriesRequestsAndReplies) {
  // Empty words must survive at the end and in the middle, and a blank within a path must not
  // split it. "gui/501/" keeps its slash here, and "x" passes though it is no verb, because only
  // parse_request looks at the meaning.
  const std::vector<std::vector<std::string>> requests = {
      {"list"}, {"bootstrap", "gui/501/", "/a b/c.plist"}, {"list", ""}, {"x", "", "y"}};
  for (const auto& arguments : requests) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(launchd::decode_request(launchd::encode_request(arguments)), arguments);
  }
  // No bytes at all mean a request without words, which is different from an unreadable one.
  EXPECT_EQ(launchd::decode_request(""), std::vector<std::string>{});
  // The length is given because a string made from the bare literal would stop at the NUL. The six
  // bytes end in "x" instead of a NUL, and the result is nullopt rather than a request with a
  // doubtful last word.
  EXPECT_EQ(launchd::decode_request(std::string("list\0x", 6)), std::nullopt);

  // Texts with line ends of their own, even "\n\n", must come back whole, so only the first line
  // end may part the code from the text. 0 and 255 are the bounds of the code.
  const launchd::reply replies[] = {{0, ""}, {113, "no job\n"}, {0, "PID\tStatus\tLabel\n-\t0\ta\n"}, {255, "\n\n"}};
  for (const launchd::reply& answer : replies) {
    SCOPED_TRACE(answer.code);
    EXPECT_EQ(launchd::decode_reply(launchd::encode_reply(answer)), answer);
  }
  // A reply needs a code of digits from 0 to 255 and a line end after it. "0" lacks the line end,
  // "\n" lacks the code, and "256\n" is one above the range.
  for (const char* garbled : {"", "0", "\n", "x\n", "-1\n", "256\n", "12345\n", "1x\n"}) {
    SCOPED_TRACE(garbled);
    EXPECT_EQ(launchd::decode_reply(garbled), std::nullopt);
  }
}

}  // namespace
