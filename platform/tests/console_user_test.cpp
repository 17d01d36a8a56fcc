#include "platform/console_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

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
