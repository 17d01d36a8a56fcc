#include "daemon/launchd_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "daemon_testing/platform_root.h"
#include "job_clock.h"
#include "platform/system_programs.h"
#include "platform_testing/recording_stub.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using platform_testing::stub_answer;
using logins = std::map<uint32_t, std::string>;

const char k_skip_obsolete[] = "2021-11-17 LIB-1200 skip obsolete sessions";

// A process id that no process has: a child that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A platform root of the test's own with the login manager's folders.
struct login_records {
  login_records() : hook(root.path(), ::getuid()) {
    for (const char* folder : {"run/systemd/sessions", "run/systemd/users", "run/systemd/seats"}) {
      std::vector<std::string> made;
      vexa::create_directory_tree(root.file(folder), root.path().size(), &made);
    }
  }

  // A graphical session on seat0 of a user's.
  void login(const std::string& id, pid_t leader, const std::string& user, const std::string& extra = "") const {
    record(id, "UID=1000\nUSER=" + user + "\nTYPE=x11\nCLASS=user\nSEAT=seat0\nDISPLAY=:0\nLEADER=" +
                   std::to_string(leader) + "\n" + extra);
  }
  void record(const std::string& id, const std::string& content) const {
    vexa_testing::write_file(root.file("run/systemd/sessions/" + id), content);
  }

  vexa_testing::temp_folder root;
  daemon_testing::platform_root hook;
};

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// Who leads a session in a row: this test, a process that has ended, init
// (which only root may signal) or nobody named in the record.
enum class leader { self, gone, init, none };

TEST(launchd_sessions, console_logins_from_the_login_records) {
  const pid_t gone_pid = ended_pid();
  const auto pid_of = [&](leader who) -> uint32_t {
    switch (who) {
      case leader::self: return static_cast<uint32_t>(::getpid());
      case leader::gone: return static_cast<uint32_t>(gone_pid);
      case leader::init: return 1;
      case leader::none: break;
    }
    return 0;
  };
  struct Session {
    const char* id;
    leader who;
    const char* user;
    const char* fields;  // TYPE, CLASS and SEAT lines
  };
  struct Login {
    leader who;
    const char* user;
  };
  struct Case {
    const char* what;
    std::vector<Session> sessions;
    std::vector<Login> flag_off;
    std::vector<Login> flag_on;
    std::vector<leader> skipped;  // logged as obsolete with the flag on
  };
  const char* const user_on_seat0 = "TYPE=x11\nCLASS=user\nSEAT=seat0\n";
  const Case cases[] = {
      {"one login per graphical session on seat0",
       {{"c1", leader::self, "anna", user_on_seat0}, {"c2", leader::init, "bert", "TYPE=wayland\nSEAT=seat0\n"}},
       {{leader::self, "anna"}, {leader::init, "bert"}},
       {{leader::self, "anna"}, {leader::init, "bert"}},
       {}},
      {"two sessions of one leader give the later",
       {{"c1", leader::self, "anna", user_on_seat0}, {"c2", leader::self, "bert", user_on_seat0}},
       {{leader::self, "bert"}},
       {{leader::self, "bert"}},
       {}},
      {"login screens, lock screens, text logins and other seats are nobody's login",
       {{"c1", leader::self, "lightdm", "TYPE=x11\nCLASS=greeter\nSEAT=seat0\n"},
        {"c2", leader::self, "lightdm", "TYPE=x11\nCLASS=lock-screen\nSEAT=seat0\n"},
        {"c3", leader::self, "anna", "TYPE=tty\nCLASS=user\nSEAT=seat0\n"},
        {"c4", leader::self, "anna", "TYPE=x11\nCLASS=user\nSEAT=seat1\n"},
        {"c5", leader::self, "anna", "TYPE=x11\nCLASS=user\n"}},
       {},
       {},
       {}},
      {"an ended leader is obsolete only with the flag on",
       {{"c1", leader::gone, "anna", user_on_seat0}, {"c2", leader::self, "bert", user_on_seat0}},
       {{leader::gone, "anna"}, {leader::self, "bert"}},
       {{leader::self, "bert"}},
       {leader::gone}},
      {"a session without a leader is obsolete with the flag on, without a probe",
       {{"c1", leader::none, "anna", user_on_seat0}},
       {{leader::none, "anna"}},
       {},
       {leader::none}},
      // As root the probe reaches every process; otherwise init refuses it,
      // which still counts as alive.
      {"a leader that may not be signalled lives",
       {{"c1", leader::init, "anna", user_on_seat0}},
       {{leader::init, "anna"}},
       {{leader::init, "anna"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    login_records records;
    for (const Session& session : c.sessions) {
      std::string content = std::string("UID=1000\nUSER=") + session.user + "\n" + session.fields;
      if (session.who != leader::none) content += "LEADER=" + std::to_string(pid_of(session.who)) + "\n";
      records.record(session.id, content);
    }
    for (const bool flag : {false, true}) {
      SCOPED_TRACE(flag ? "flag on" : "flag off");
      vexa_testing::flag_switch skip(k_skip_obsolete, flag);
      vexa_testing::log_catcher log({"launchd: "});
      logins expected;
      for (const Login& login : flag ? c.flag_on : c.flag_off) expected[pid_of(login.who)] = login.user;
      EXPECT_EQ(osx::launchd::console_logins(), expected);
      std::vector<std::string> expected_skips;
      if (flag) {
        for (const leader who : c.skipped)
          expected_skips.push_back("launchd: skip obsolete logon: " + std::to_string(pid_of(who)));
      }
      EXPECT_EQ(lines_with(log.snapshot(), "skip obsolete logon"), expected_skips);
    }
  }
}

TEST(launchd_sessions, missing_or_corrupt_records_give_no_logins) {
  struct Case {
    const char* what;
    void (*spoil)(const login_records&);
  };
  const Case cases[] = {
      {"no records folder", [](const login_records& r) { vexa::delete_recursive(r.root.file("run/systemd")); }},
      {"records without a number for the user, without a user id, or binary",
       [](const login_records& r) {
         r.record("c1", "UID=anna\nUSER=anna\nTYPE=x11\nSEAT=seat0\nLEADER=" + std::to_string(::getpid()));
         r.record("c2", "USER=anna\nTYPE=x11\nSEAT=seat0\n");
         r.record("c3", std::string("\0\1\2\3UID=1\n", 9));
       }},
      {"a session pipe beside the records",
       [](const login_records& r) {
         ASSERT_EQ(::mkfifo(r.root.file("run/systemd/sessions/c4.ref").c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    login_records records;
    c.spoil(records);
    EXPECT_EQ(osx::launchd::console_logins(), logins());
  }
}

void give_release(const login_records& records, const char* version) {
  std::vector<std::string> made;
  vexa::create_directory_tree(records.root.file("etc"), records.root.path().size(), &made);
  vexa_testing::write_file(records.root.file("etc/os-release"), std::string("ID=test\nVERSION_ID=\"") + version + "\"\n");
}

TEST(launchd_sessions, user_sessions_per_release) {
  if (::geteuid() != 0) GTEST_SKIP() << "job manager folders of several users need root";
  struct Entry {
    const char* name;  // below <root>/tmp
    uid_t owner;
    bool folder;
  };
  struct Case {
    const char* what;
    const char* release;
    std::vector<Entry> entries;
    std::map<uint32_t, std::string> expected;  // texts below <root>/tmp, or the user's name from 10.10 on
  };
  const Case cases[] = {
      {"from 10.10 on the console logins", "10.10", {{"launchd-a", 501, true}}, {{1, "anna"}}},
      {"on 11 too", "11.0", {{"launchd-a", 501, true}}, {{1, "anna"}}},
      {"before 10.10 each user's job manager folder",
       "10.9",
       {{"launchd-a", 501, true}, {"launchd-b", 502, true}, {"launchdx", 503, true}, {"other", 504, true}},
       {{501, "launchd-a"}, {502, "launchd-b"}}},
      {"a later folder of one owner wins; files are no folders",
       "10.9.5",
       {{"launchd-a", 501, true}, {"launchd-b", 501, true}, {"launchd-c", 502, false}},
       {{501, "launchd-b"}}},
      {"no folders at all", "10.9", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    login_records records;
    give_release(records, c.release);
    records.login("c1", 1, "anna");
    std::vector<std::string> made;
    vexa::create_directory_tree(records.root.file("tmp"), records.root.path().size(), &made);
    for (const Entry& entry : c.entries) {
      const std::string path = records.root.file(std::string("tmp/") + entry.name);
      if (entry.folder) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      } else {
        vexa_testing::write_file(path, "");
      }
      ASSERT_EQ(::chown(path.c_str(), entry.owner, 20), 0);
    }
    std::map<uint32_t, std::string> expected;
    const bool per_user = std::string(c.release).rfind("10.9", 0) == 0;
    for (const auto& [key, text] : c.expected) expected[key] = per_user ? records.root.file("tmp/" + text) : text;
    EXPECT_EQ(osx::launchd::user_sessions(), expected);
  }
}

TEST(launchd_sessions, a_candidate_that_cannot_be_examined_fails_the_listing) {
  login_records records;
  give_release(records, "10.9");
  std::vector<std::string> made;
  vexa::create_directory_tree(records.root.file("tmp/launchd-a"), records.root.path().size(), &made);
  ASSERT_EQ(::symlink("absent", records.root.file("tmp/launchd-b").c_str()), 0);
  const std::string thrown = vexa_testing::thrown_text([] { osx::launchd::user_sessions(); });
  EXPECT_NE(thrown.find("'stat' (called in 'user_sessions')"), std::string::npos) << thrown;
}

TEST(launchd_sessions, touch_replaces_the_content_and_resets_mode_and_owner) {
  const bool root = ::getuid() == 0;
  login_records records;
  const std::string path = records.root.file("agentstart");
  vexa_testing::write_file(path, "an older and much longer content than a time stamp\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 501, 20), 0);
  }

  osx::launchd::touch_file(path);

  EXPECT_TRUE(std::regex_match(vexa_testing::read_file(path), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << vexa_testing::read_file(path);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0664u);
  if (root) {
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
  } else {
    std::cout << "owner 0:0 not checked: not running as root\n";
  }

  EXPECT_NE(vexa_testing::thrown_text([&] { osx::launchd::touch_file(records.root.file("absent/agentstart")); }),
            "");
}

TEST(launchd_sessions, wake_logon_restarts_the_login_window_only_for_nobody_and_always_touches) {
  enum class restart { none_here, exits_0, exits_1, stays };
  struct Case {
    const char* what;
    bool logged_in;
    restart program;
    bool folder_exists;
    std::vector<std::string> lines;  // the wake's own lines, in order
    bool restart_ran;
    std::vector<int64_t> pauses;
  };
  const char* const nobody = "launchd: no sessions alive - restarting loginwindow";
  const Case cases[] = {
      {"somebody logged in", true, restart::exits_0, true, {}, false, {}},
      {"nobody, and no login window here", false, restart::none_here, true, {nobody, "launchd: no login window restart"},
       false, {}},
      {"nobody, restart ends well", false, restart::exits_0, true, {nobody}, true, {300}},
      {"nobody, restart fails: its status is not judged", false, restart::exits_1, true, {nobody}, true, {300}},
      {"nobody, restart hangs past its 5 seconds and is killed", false, restart::stays, true, {nobody}, true, {}},
      {"the start file cannot be written", true, restart::exits_0, false, {"launchd: unable to touch: @file"}, false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    login_records records;
    if (c.logged_in) records.login("c1", ::getpid(), "anna");
    vexa_testing::temp_folder stubs;
    platform_testing::recording_stub killall(stubs.path(), "killall");
    if (c.program == restart::exits_1) killall.script({stub_answer::exit(1)});
    if (c.program == restart::stays) killall.script({stub_answer::stay_running()});
    std::optional<platform::system_program_override> program;
    if (c.program != restart::none_here) program.emplace("/usr/bin/killall", killall.command());
    const std::string start_file = records.root.file(c.folder_exists ? "agentstart" : "absent/agentstart");

    vexa_testing::manual_clock clock;
    vexa_testing::log_catcher log({"launchd: "});
    std::vector<jobs_testing::staying_run> stays;
    if (c.program == restart::stays) stays.push_back({&killall, 1, 5000});
    const jobs_testing::clocked_outcome outcome =
        jobs_testing::run_clocked(clock, log, [&] { osx::launchd::wake_logon(start_file); }, stays);

    EXPECT_EQ(outcome.thrown, "no exception");
    EXPECT_EQ(outcome.pauses, c.pauses);
    std::vector<std::string> expected = c.lines;
    for (std::string& line : expected)
      if (line.ends_with("@file")) line = line.substr(0, line.size() - 5) + start_file;
    std::vector<std::string> own;
    for (const std::string& line : log.snapshot())
      if (line.find("pause ") == std::string::npos) own.push_back(line);
    EXPECT_EQ(own, expected);
    if (c.restart_ran) {
      ASSERT_EQ(killall.calls().size(), 1u);
      EXPECT_EQ(killall.calls()[0].args(), (std::vector<std::string>{"loginwindow"}));
    } else {
      EXPECT_TRUE(killall.calls().empty());
    }
    EXPECT_EQ(vexa::file_exists(start_file), c.folder_exists);
  }
}

}  // namespace
