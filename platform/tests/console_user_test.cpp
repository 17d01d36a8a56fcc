#include "platform/console_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/support.h"

namespace {

using platform::console_user;

// A login manager's run-time folder of the test's own.
class ConsoleUser : public testing::Test {
protected:
  ConsoleUser() {
    for (const char* folder : {"/seats", "/sessions", "/users"}) ::mkdir((root_.path() + folder).c_str(), 0755);
  }

  void put(const std::string& name, const std::string& content) {
    vexa_testing::write_file(root_.path() + "/" + name, content);
  }

  std::optional<console_user> read() const { return platform::read_console_user(root_.path()); }

  vexa_testing::temp_folder root_;
};

const char* const k_seat =
    "# This is private data. Do not parse.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c1 c2\n";
const char* const k_session =
    "# This is private data. Do not parse.\nUID=1000\nUSER=alice\nACTIVE=1\nTYPE=x11\nDISPLAY=:0\nSEAT=seat0\n";

TEST_F(ConsoleUser, ActiveSessionOfSeat0GivesItsUserDisplayAndRuntimeFolder) {
  put("seats/seat0", k_seat);
  put("sessions/c1", "UID=1001\nUSER=bob\nDISPLAY=:1\n");
  put("sessions/c2", k_session);
  put("users/1000", "NAME=alice\nRUNTIME=/run/user/1000\n");
  EXPECT_EQ(read(), (console_user{1000, "alice", ":0", "/run/user/1000"}));
}

TEST_F(ConsoleUser, SessionWithoutDisplayOrUserRecordLeavesThemEmpty) {
  put("seats/seat0", k_seat);
  put("sessions/c2", "UID=1000\nUSER=alice\nTYPE=wayland\n");
  EXPECT_EQ(read(), (console_user{1000, "alice", "", ""}));
}

TEST_F(ConsoleUser, MissingOrMalformedRecordsGiveNobody) {
  struct Case {
    const char* what;
    const char* seat;     // null: no seat file
    const char* session;  // the content of sessions/c2; null: none
  };
  const Case cases[] = {
      {"no seat0", nullptr, k_session},
      {"no active session", "IS_SEAT0=1\nSESSIONS=\n", k_session},
      {"empty active session", "ACTIVE=\n", k_session},
      {"session id climbs out", "ACTIVE=../users/1000\n", k_session},
      {"session id is a dot", "ACTIVE=.\n", k_session},
      {"session file missing", k_seat, nullptr},
      {"no UID", k_seat, "USER=alice\n"},
      {"UID not a number", k_seat, "UID=10x\nUSER=alice\n"},
      {"UID negative", k_seat, "UID=-1\nUSER=alice\n"},
      {"UID too large", k_seat, "UID=99999999999\nUSER=alice\n"},
      {"no USER", k_seat, "UID=1000\n"},
      {"lines without =", k_seat, "UID 1000\nUSER alice\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((root_.path() + "/seats/seat0").c_str());
    ::unlink((root_.path() + "/sessions/c2").c_str());
    // A user record that would pass for a session, had the id climbed out.
    put("users/1000", "UID=1000\nUSER=mallory\nRUNTIME=/run/user/1000\n");
    if (c.seat) put("seats/seat0", c.seat);
    if (c.session) put("sessions/c2", c.session);
    EXPECT_EQ(read(), std::nullopt);
  }
}

// The manager keeps a pipe per session beside its records; a reader that
// opened one would wait for a writer that never comes.
TEST_F(ConsoleUser, PipesAmongTheRecordsAreNeverOpened) {
  put("seats/seat0", "ACTIVE=c2.ref\n");
  ASSERT_EQ(::mkfifo((root_.path() + "/sessions/c2.ref").c_str(), 0600), 0);
  put("sessions/c3", "UID=1001\nUSER=bob\nTYPE=x11\n");
  EXPECT_EQ(read(), std::nullopt);
  const auto sessions = platform::read_graphical_sessions(root_.path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, "c3");
}

TEST_F(ConsoleUser, GraphicalSessionsListEveryGraphicalRecordInIdOrder) {
  using platform::graphical_session;
  struct Record {
    const char* id;
    const char* content;
  };
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::vector<graphical_session> expected;
  };
  const std::string big = "UID=1000\nUSER=alice\nTYPE=x11\n" + std::string(70 * 1024, '#') + "\n";
  const Case cases[] = {
      {"user and greeter sessions with all their fields",
       {{"c2", "UID=1000\nUSER=alice\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\nDISPLAY=:0\nLEADER=812\n"},
        {"c1", "UID=114\nUSER=lightdm\nACTIVE=0\nTYPE=x11\nCLASS=greeter\nSEAT=seat0\nDISPLAY=:1\nLEADER=640\n"}},
       {{"c1", 640, 114, "lightdm", "x11", "greeter", "seat0", false, ":1", "", false, ""},
        {"c2", 812, 1000, "alice", "x11", "user", "seat0", true, ":0", "/run/user/1000", false, ""}}},
      {"wayland and mir count, text sessions do not",
       {{"3", "UID=1000\nUSER=alice\nTYPE=wayland\nLEADER=90\n"},
        {"4", "UID=1001\nUSER=bob\nTYPE=tty\nLEADER=91\n"},
        {"5", "UID=1002\nUSER=carol\nTYPE=mir\nLEADER=92\n"},
        {"6", "UID=1003\nUSER=dave\nTYPE=unspecified\nLEADER=93\n"}},
       {{"3", 90, 1000, "alice", "wayland", "", "", false, "", "/run/user/1000", false, ""},
        {"5", 92, 1002, "carol", "mir", "", "", false, "", "", false, ""}}},
      {"a leader missing or unreadable is 0",
       {{"a", "UID=1001\nUSER=bob\nTYPE=x11\n"},
        {"b", "UID=1001\nUSER=bob\nTYPE=x11\nLEADER=12x\n"},
        {"c", "UID=1001\nUSER=bob\nTYPE=x11\nLEADER=-5\n"}},
       {{"a", 0, 1001, "bob", "x11", "", "", false, "", "", false, ""},
        {"b", 0, 1001, "bob", "x11", "", "", false, "", "", false, ""},
        {"c", 0, 1001, "bob", "x11", "", "", false, "", "", false, ""}}},
      {"records without user, with a bad uid, empty or oversized are left out",
       {{"a", "USER=bob\nTYPE=x11\n"},
        {"b", "UID=1001\nTYPE=x11\n"},
        {"c", "UID=bob\nUSER=bob\nTYPE=x11\n"},
        {"d", ""},
        {"e", "\x01\x02garbage without lines"},
        {"f", big.c_str()}},
       {}},
      {"a record still being written", {{".#c1abc", "UID=1000\nUSER=alice\nTYPE=x11\n"}}, {}},
      {"a closing session, and a user record's HOME line",
       {{"c4", "UID=1000\nUSER=alice\nTYPE=x11\nSTATE=closing\n"}, {"c5", "UID=1004\nUSER=erin\nTYPE=x11\n"}},
       {{"c4", 0, 1000, "alice", "x11", "", "", false, "", "/run/user/1000", true, ""},
        {"c5", 0, 1004, "erin", "x11", "", "", false, "", "/run/user/1004", false, "/home/erin"}}},
      {"no records at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa_testing::temp_folder root;
    ::mkdir((root.path() + "/sessions").c_str(), 0755);
    ::mkdir((root.path() + "/users").c_str(), 0755);
    vexa_testing::write_file(root.path() + "/users/1000", "NAME=alice\nRUNTIME=/run/user/1000\n");
    vexa_testing::write_file(root.path() + "/users/1004", "NAME=erin\nRUNTIME=/run/user/1004\nHOME=/home/erin\n");
    for (const Record& record : c.records) vexa_testing::write_file(root.path() + "/sessions/" + record.id, record.content);
    EXPECT_EQ(platform::read_graphical_sessions(root.path()), c.expected);
  }
}

TEST(GraphicalSessions, MissingRecordsFolderGivesNone) {
  vexa_testing::temp_folder root;
  EXPECT_TRUE(platform::read_graphical_sessions(root.path() + "/absent").empty());
}

TEST(ConsoleUserOverride, AnswersInsteadOfTheSystemAndNestsBack) {
  const std::optional<console_user> live = platform::read_console_user();
  EXPECT_EQ(platform::find_console_user(), live);
  {
    platform::console_user_override outer(console_user{501, "carol", ":5", ""});
    EXPECT_EQ(platform::find_console_user(), (console_user{501, "carol", ":5", ""}));
    {
      platform::console_user_override inner(std::nullopt);
      EXPECT_EQ(platform::find_console_user(), std::nullopt);
    }
    EXPECT_EQ(platform::find_console_user(), (console_user{501, "carol", ":5", ""}));
  }
  EXPECT_EQ(platform::find_console_user(), live);
}

}  // namespace
