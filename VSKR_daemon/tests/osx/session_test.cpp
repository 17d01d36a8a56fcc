#include "daemon/osx_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/system/platform.h"
#include "daemon_testing/platform_root.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

constexpr uid_t k_nobody = 65534;

bool logged(const vexa_testing::log_catcher& log, const std::string& line) {
  const auto lines = log.snapshot();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A platform root of the test's own with the login manager's folders.
class SessionRecords : public testing::Test {
protected:
  SessionRecords() {
    for (const char* folder : {"/run", "/run/systemd", "/run/systemd/seats", "/run/systemd/sessions", "/etc"}) {
      ::mkdir((folder_.path() + folder).c_str(), 0755);
    }
  }

  void put(const std::string& name, const std::string& content) {
    vexa_testing::write_file(folder_.path() + "/run/systemd/" + name, content);
  }
  // seat0 with session c2 of uid in front.
  void console(uid_t uid) {
    put("seats/seat0", "ACTIVE=c2\nSESSIONS=c2\n");
    put("sessions/c2", "UID=" + std::to_string(uid) + "\nUSER=anna\nSEAT=seat0\nACTIVE=1\nTYPE=x11\n");
  }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), static_cast<unsigned>(::getuid())};
};

using OsVersion = SessionRecords;

TEST_F(OsVersion, ComparesMajorThenMinorOfTheRelease) {
  struct row {
    const char* release;
    int major;
    int minor;
    bool expected;
  };
  const row rows[] = {
      {"10.10.5", 10, 11, false}, {"10.11", 10, 11, true}, {"11.0", 10, 11, true},  {"10.9", 10, 10, false},
      {"10.10", 10, 10, true},    {"10.10.5", 10, 10, true}, {"12", 10, 11, true},  {"9.12", 10, 10, false},
      {"11.0", 11, 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.release) + " against " + std::to_string(r.major) + "." + std::to_string(r.minor));
    vexa_testing::write_file(folder_.file("etc/os-release"), std::string("VERSION_ID=\"") + r.release + "\"\n");
    EXPECT_EQ(osx::os_version_at_least(r.major, r.minor), r.expected);
  }
}

// A platform root that names no release keeps the system's, so that tests
// with a root of their own take the forms real runs take.
TEST_F(OsVersion, RootWithoutAReleaseKeepsTheSystems) {
  int major = 0;
  int minor = 0;
  vexa::os_version_osx(major, minor);
  EXPECT_EQ(osx::os_version_at_least(10, 11), major > 10 || (major == 10 && minor >= 11));
  EXPECT_EQ(osx::os_version_at_least(major, minor), true);
  EXPECT_EQ(osx::os_version_at_least(major, minor + 1), false);
}

// Runs f with the real and effective user ids switched, as root.
template <class F>
void as_ids(uid_t real, uid_t effective, F&& f) {
  ASSERT_EQ(::setresuid(real, effective, 0), 0);
  f();
  ASSERT_EQ(::setresuid(0, 0, 0), 0);
}

using GetConsole = SessionRecords;

TEST_F(GetConsole, NotRootLogsAndFailsAtOnce) {
  vexa_testing::log_catcher log({"get_console: "});
  // Without its seat records the call would wait for them on the clock,
  // which stands still: failing at once shows that it read nothing.
  vexa_testing::manual_clock clock;
  ::rmdir(folder_.file("run/systemd/seats").c_str());
  const auto call = [&] {
    EXPECT_EQ(vexa_testing::thrown_text_or_none([] { osx::get_console(); }), ":Error in 'get_console'");
  };
  if (::geteuid() == 0) {
    as_ids(0, k_nobody, call);
  } else {
    call();
  }
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"get_console: need to be admin"});
}

TEST_F(GetConsole, OwnerOfSeat0sActiveSessionOrZero) {
  if (::geteuid() != 0) GTEST_SKIP() << "get_console needs root";
  struct row {
    const char* what;
    const char* seat;
    const char* session;
    unsigned expected;
  };
  const row rows[] = {
      {"active session", "ACTIVE=c2\n", "UID=501\nUSER=anna\n", 501},
      {"no active session", "SESSIONS=c2\n", "UID=501\nUSER=anna\n", 0},
      {"no seat0", nullptr, "UID=501\nUSER=anna\n", 0},
      {"session record without its user", "ACTIVE=c2\n", "UID=501\n", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ::unlink(folder_.file("run/systemd/seats/seat0").c_str());
    if (r.seat) put("seats/seat0", r.seat);
    put("sessions/c2", r.session);
    vexa_testing::log_catcher log({"get_console: "});
    EXPECT_EQ(osx::get_console(), r.expected);
    EXPECT_EQ(log.lines, std::vector<std::string>{"get_console: console is " + std::to_string(r.expected)});
  }
}

// While the seat records are missing, get_console tries again every 100 ms
// on the relative clock: it gives up once 101 tries took ten seconds, and
// answers as soon as the records come.
TEST_F(GetConsole, RetriesOnTheClockWhileTheSeatsAreMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "get_console needs root";
  const std::string seats = folder_.file("run/systemd/seats");
  for (bool records_come : {false, true}) {
    SCOPED_TRACE(records_come ? "records come" : "records never come");
    ::unlink((seats + "/seat0").c_str());
    ::rmdir(seats.c_str());
    vexa_testing::manual_clock clock;
    const int64_t start = clock.now();
    std::atomic<bool> ended{false};
    std::string outcome;
    std::thread call([&] {
      outcome = vexa_testing::thrown_text_or_none([] { EXPECT_EQ(osx::get_console(), 501u); });
      ended = true;
    });
    EXPECT_TRUE(vexa_testing::eventually([&] {
      if (ended) return true;
      if (records_come && clock.now() - start >= 500 && ::access(seats.c_str(), F_OK) != 0) {
        ::mkdir(seats.c_str(), 0755);
        console(501);
      }
      clock.advance(100);
      return false;
    }));
    call.join();
    if (records_come) {
      EXPECT_EQ(outcome, "no exception");
      EXPECT_LT(clock.now() - start, 10000);
    } else {
      EXPECT_EQ(outcome, ":Error in 'get_console'");
      EXPECT_GE(clock.now() - start, 10000);
    }
  }
}

TEST(IsLocalSystem, EitherIdRootIsTheLocalSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching user ids needs root";
  struct row {
    uid_t real;
    uid_t effective;
    bool expected;
  };
  const row rows[] = {{0, 0, true}, {0, k_nobody, true}, {k_nobody, 0, true}, {k_nobody, k_nobody, false}};
  for (const auto& r : rows) {
    const std::string ids = std::to_string(r.real) + "/" + std::to_string(r.effective);
    SCOPED_TRACE(ids);
    vexa_testing::log_catcher log({"is_local_system: "});
    bool local = !r.expected;
    as_ids(r.real, r.effective, [&] { local = osx::is_local_system(); });
    EXPECT_EQ(local, r.expected);
    EXPECT_EQ(log.lines, std::vector<std::string>{"is_local_system: user " + ids});
  }
}

using Attachment = SessionRecords;

// The caller is attached when a graphical session's leader is this process
// or one above it.
TEST_F(Attachment, GraphicalSessionLedByThisProcessOrAnAncestor) {
  struct row {
    const char* what;
    pid_t leader;
    const char* type;
    bool expected;
  };
  const row rows[] = {
      {"this process leads", ::getpid(), "x11", true},
      {"the parent leads", ::getppid(), "wayland", true},
      {"another process leads", 0x3ffffff0, "x11", false},
      {"this process leads a text session", ::getpid(), "tty", false},
  };
  const std::string sid = std::to_string(::getsid(0));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    put("sessions/c7", "UID=501\nUSER=anna\nTYPE=" + std::string(r.type) + "\nLEADER=" + std::to_string(r.leader) + "\n");
    vexa_testing::log_catcher log({"attached_to_console: "});
    EXPECT_EQ(osx::attached_to_console(), r.expected);
    const std::string bits = r.expected ? "16" : "0";
    EXPECT_EQ(log.lines, std::vector<std::string>{"attached_to_console: session " + sid + " - " + bits + " " +
                                                  (r.expected ? "true" : "false")});
    const auto flags = daemon_service::instance_flags();
    EXPECT_EQ(flags, (std::map<std::string, std::string>{
                         {"gui", bits},
                         {"session", sid},
                         {"system", ::getuid() == 0 || ::geteuid() == 0 ? "true" : "false"}}));
  }
}

TEST_F(Attachment, RunningAsTheConsoleUser) {
  struct row {
    const char* what;
    bool seat;
    uid_t uid;
    bool expected;
  };
  const row rows[] = {
      {"this user in front", true, ::getuid(), true},
      {"another user in front", true, ::getuid() + 1, false},
      {"nobody in front", false, ::getuid(), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ::unlink(folder_.file("run/systemd/seats/seat0").c_str());
    if (r.seat) console(r.uid);
    vexa_testing::log_catcher log({"running_as_console_user: "});
    EXPECT_EQ(osx::running_as_console_user(), r.expected);
    EXPECT_EQ(log.lines.empty(), r.seat);
    if (!r.seat) {
      EXPECT_TRUE(logged(log, "running_as_console_user: Unable to get session dictionary."));
    }
  }
}

}  // namespace
