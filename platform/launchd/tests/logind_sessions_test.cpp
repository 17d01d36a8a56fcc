#include "launchd/logind_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support.h"

namespace {

using launchd::gui_session;
using launchd::read_gui_sessions;

std::string record(const std::string& uid, const std::string& type, const std::string& session_class,
                   const std::string& seat = "seat0", const std::string& state = "active") {
  return "UID=" + uid + "\nUSER=user" + uid + "\nACTIVE=1\nSTATE=" + state + "\nTYPE=" + type + "\nCLASS=" +
         session_class + "\nSEAT=" + seat + "\nDISPLAY=:" + uid + "\nLEADER=1\n";
}

TEST(LogindSessionsTest, TakesTheGraphicalSessionsOfTheFirstSeat) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;  // file name, content
    std::vector<gui_session> sessions;
  };
  const gui_session user_501{"c1", 501, "user501", "Aqua", ":501", "", ""};
  const Case cases[] = {
      {"an x11 user session", {{"c1", record("501", "x11", "user")}}, {user_501}},
      {"wayland and the greeter's",
       {{"c1", record("501", "x11", "user")}, {"c2", record("113", "wayland", "greeter")}},
       {user_501, {"c2", 113, "user113", "LoginWindow", ":113", "", ""}}},
      {"no display line", {{"c1", "UID=501\nUSER=user501\nTYPE=mir\nCLASS=user\nSEAT=seat0\n"}},
       {{"c1", 501, "user501", "Aqua", "", "", ""}}},
      {"a text console", {{"c1", record("501", "tty", "user")}}, {}},
      {"another seat", {{"c1", record("501", "x11", "user", "seat1")}}, {}},
      {"a closing session", {{"c1", record("501", "x11", "user", "seat0", "closing")}}, {}},
      {"a background session", {{"c1", record("501", "x11", "background")}}, {}},
      {"a bad user id", {{"c1", record("50x", "x11", "user")}, {"c2", record("-1", "x11", "user")}}, {}},
      {"no user id", {{"c1", "USER=a\nTYPE=x11\nCLASS=user\nSEAT=seat0\n"}}, {}},
      {"one per user, the first by id",
       {{"c3", record("501", "x11", "user")}, {"c1", record("501", "wayland", "user")}},
       {{"c1", 501, "user501", "Aqua", ":501", "", ""}}},
      {"a record still being written", {{".#c1abc", record("501", "x11", "user")}}, {}},
      {"garbage", {{"c1", std::string("\0\1\2=\n==\nUID\n", 12)}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::temp_folder logind;
    ::mkdir(logind.file("sessions").c_str(), 0755);
    for (const auto& [name, content] : c.records) vexa_testing::write_file(logind.file("sessions/" + name), content);
    EXPECT_EQ(read_gui_sessions(logind.path()), c.sessions);
  }
}

// A record that cannot be read as a file leaves the others standing and
// never holds the reader.
TEST(LogindSessionsTest, SkipsRecordsThatAreNoFiles) {
  const vexa_testing::temp_folder logind;
  EXPECT_EQ(read_gui_sessions(logind.path()), std::vector<gui_session>{});
  ::mkdir(logind.file("sessions").c_str(), 0755);
  ASSERT_EQ(::mkfifo(logind.file("sessions/c0").c_str(), 0644), 0);
  ::mkdir(logind.file("sessions/c1").c_str(), 0755);
  vexa_testing::write_file(logind.file("sessions/c2"), record("502", "x11", "user"));
  EXPECT_EQ(read_gui_sessions(logind.path()), (std::vector<gui_session>{{"c2", 502, "user502", "Aqua", ":502", "", ""}}));
}

// The user's record gives a job its run-time folder, and in test fixtures
// the home of a user the password database lacks.
TEST(LogindSessionsTest, CarriesTheUsersRecord) {
  const vexa_testing::temp_folder logind;
  ::mkdir(logind.file("sessions").c_str(), 0755);
  ::mkdir(logind.file("users").c_str(), 0755);
  vexa_testing::write_file(logind.file("sessions/c1"), record("501", "x11", "user"));
  vexa_testing::write_file(logind.file("sessions/c2"), record("502", "x11", "user"));
  vexa_testing::write_file(logind.file("sessions/c3"), record("503", "x11", "user"));
  vexa_testing::write_file(logind.file("users/501"), "NAME=a\nRUNTIME=/run/user/501\nHOME=/home/a\n");
  vexa_testing::write_file(logind.file("users/502"), "NAME=b\nRUNTIME=/run/user/502\n");
  EXPECT_EQ(read_gui_sessions(logind.path()),
            (std::vector<gui_session>{{"c1", 501, "user501", "Aqua", ":501", "/run/user/501", "/home/a"},
                                      {"c2", 502, "user502", "Aqua", ":502", "/run/user/502", ""},
                                      {"c3", 503, "user503", "Aqua", ":503", "", ""}}));
}

}  // namespace
