#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "daemon/launchd_jobs.h"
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
using args = std::vector<std::string>;

const char k_label[] = "com.vskr_daemon.helper_agent";
// Stand for the job file's path, the label and the launchctl command's words
// in the expected calls and lines.
const char k_job[] = "@job";
const char k_launchctl_words[] = "@launchctl";

const char k_fix[] = "2022-10-30 LIB-1292 fix user id detection";
const char k_wait_exit[] = "2022-11-25 LIB-1300 wait exit";
const char k_touch_first[] = "2021-08-17 LIB-1197 osx create agent file before installing launchd agent";
const char k_wake_first[] = "2021-11-17 LIB-1200 update osx wake logon user";
const char k_wake_after[] = "2021-08-17 LIB-1200 osx wake logon user";
const char k_delete_in_process[] = "2022-11-25 LIB-1300 delete launchd file in process";
// The status of "id" is its exit status only once the runner waits for it.
const char k_wait_child[] = "2020-02-04 LIB-1076 wait for child process in process immediate";

// A graphical login on seat0 as the login manager records it.
struct login {
  const char* id;
  int leader;
  const char* user;
  int uid;
};

// A platform root of the test's own on a given release, with the job
// folders, the login manager's records and the system programs recorded.
struct agent_host {
  explicit agent_host(const std::string& release)
      : hook(root.path(), ::getuid()),
        launchctl(root.path(), "launchctl"),
        id(root.path(), "id"),
        sudo(root.path(), "sudo"),
        killall(root.path(), "killall") {
    for (const char* folder : {"etc/quoronline/launchd/LaunchAgents", "etc/quoronline/launchd/LaunchDaemons",
                               "run/systemd/sessions", "run/systemd/seats", "run/systemd/users"}) {
      std::vector<std::string> made;
      vexa::create_directory_tree(root.file(folder), root.path().size(), &made);
    }
    vexa_testing::write_file(root.file("etc/os-release"), "NAME=\"test\"\nVERSION_ID=\"" + release + "\"\n");
  }

  void add(const login& l) {
    vexa_testing::write_file(root.file(std::string("run/systemd/sessions/") + l.id),
                             "UID=" + std::to_string(l.uid) + "\nUSER=" + l.user +
                                 "\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\nDISPLAY=:0\nLEADER=" +
                                 std::to_string(l.leader) + "\n");
  }

  std::string start_file() const { return root.file("agentstart"); }

  // The expected words with the place-holders filled in.
  std::vector<args> filled(const std::vector<args>& calls) const {
    std::vector<args> out;
    for (const args& call : calls) {
      args words;
      for (const std::string& word : call) {
        if (word == k_launchctl_words) {
          const args command = launchctl.command();
          words.insert(words.end(), command.begin(), command.end());
        } else {
          words.push_back(filled(word));
        }
      }
      out.push_back(words);
    }
    return out;
  }
  std::string filled(std::string text) const {
    std::string launchctl_line;
    for (const std::string& word : launchctl.command()) launchctl_line += (launchctl_line.empty() ? "" : ",") + word;
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{k_job, osx::launchd::agent_job_file(k_label)},
          {"@label", k_label}, {"@start", start_file()}, {k_launchctl_words, launchctl_line}}) {
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  }

  vexa_testing::temp_folder root;
  daemon_testing::platform_root hook;
  platform_testing::recording_stub launchctl;
  platform_testing::recording_stub id;
  platform_testing::recording_stub sudo;
  platform_testing::recording_stub killall;
};

// Every line of expected (place-holders filled in) appears in the log, in
// that order.
void expect_in_order(const vexa_testing::log_catcher& log, const agent_host& host,
                     const std::vector<std::string>& expected) {
  const std::vector<std::string> lines = log.snapshot();
  auto from = lines.begin();
  for (const std::string& line : expected) {
    from = std::find(from, lines.end(), host.filled(line));
    if (from == lines.end()) {
      ADD_FAILURE() << "missing in its place: " << host.filled(line) << "\nlines:\n"
                    << ::testing::PrintToString(lines);
      return;
    }
    ++from;
  }
}

// Installs the helper agent, started by the host's start file, or removes
// it, on the clock.
jobs_testing::clocked_outcome load_or_unload(vexa_testing::manual_clock& clock, const vexa_testing::log_catcher& log,
                                             const agent_host& host, bool install,
                                             const std::vector<jobs_testing::staying_run>& stays) {
  return jobs_testing::run_clocked(clock, log, [&] {
    if (install) {
      osx::launchd::install_agent(k_label, {"/daemon/vskr_daemon", "--service-agent"}, host.start_file(), false);
    } else {
      osx::launchd::remove_agent(k_label);
    }
  }, stays);
}

const login k_anna{"c2", 88, "anna", 501};
const login k_bob{"c3", 90, "bob", 502};

TEST(agent_jobs, loading_and_unloading_in_each_session) {
  const args bootstrap_501{"bootstrap", "gui/501/", k_job};
  const args bootstrap_502{"bootstrap", "gui/502/", k_job};
  struct Case {
    const char* name;
    const char* release;
    bool fix;
    bool wait_exit;
    bool install;  // else removal
    std::vector<login> logins;
    std::vector<stub_answer> id_answers;
    std::vector<stub_answer> launchctl_answers;
    // The launchctl call (from 1) that stays until the clock passes 10 s; 0
    // for none.
    size_t staying_call;
    std::vector<args> id_calls;
    std::vector<args> launchctl_calls;
    std::vector<int64_t> pauses;
    bool job_file_left;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"11: the user id's line end is trimmed and the target ends in a slash",
       "11.0", true, true, true, {k_anna}, {stub_answer::exit(0, "501\n")}, {stub_answer::exit(0)}, 0,
       {{"-u", "anna"}}, {bootstrap_501}, {100}, true,
       {"launchd: agent in 88 update (start=1) for @label", "launchd: starting: bootstrap,gui/501/,@job"}},
      {"11: removal boots the label out of the user's domain, then waits 3 s",
       "11.0", true, true, false, {k_anna}, {stub_answer::exit(0, "501\n")}, {stub_answer::exit(0)}, 0,
       {{"-u", "anna"}}, {{"bootout", "gui/501/@label"}}, {100, 3000}, false,
       {"launchd: stopping @job...", "launchd: agent in 88 update (start=0) for @label", "launchd: del: @job"}},
      {"11 with the older targets",
       "11.0", false, true, true, {k_anna}, {stub_answer::exit(0, "501")}, {stub_answer::exit(0)}, 0,
       {{"-u", "anna"}}, {{"bootstrap", "gui/501", k_job}}, {100}, true, {}},
      {"11 with the older targets, removal",
       "11.0", false, true, false, {k_anna}, {stub_answer::exit(0, "501")}, {stub_answer::exit(0)}, 0,
       {{"-u", "anna"}}, {{"bootout", "gui/501", k_job}}, {100, 3000}, false, {}},
      {"untrimmed, a line end is no user id and the session is skipped",
       "11.0", false, true, true, {k_anna}, {stub_answer::exit(0, "501\n")}, {}, 0, {{"-u", "anna"}}, {}, {100},
       true, {"launchd: failed to retrieve effective user id, will not load for user anna"}},
      {"empty output is an empty user",
       "11.0", true, true, true, {k_anna}, {stub_answer::exit(0, " \n")}, {}, 0, {{"-u", "anna"}}, {}, {100}, true,
       {"launchd: empty user", "launchd: failed to retrieve effective user id, will not load for user anna"}},
      {"garbage from id is logged and the next session still loads",
       "11.0", true, true, true, {k_anna, k_bob}, {stub_answer::exit(0, "uid=501(anna)\n"), stub_answer::exit(0, "502\n")},
       {stub_answer::exit(0)}, 0, {{"-u", "anna"}, {"-u", "bob"}}, {bootstrap_502}, {200}, true,
       {"launchd: not a user id: uid=501(anna)",
        "launchd: failed to retrieve effective user id, will not load for user anna",
        "launchd: starting: bootstrap,gui/502/,@job"}},
      {"a failing id is logged and the next session still loads",
       "11.0", true, true, true, {k_anna, k_bob}, {stub_answer::exit(1), stub_answer::exit(0, "502\n")},
       {stub_answer::exit(0)}, 0, {{"-u", "anna"}, {"-u", "bob"}}, {bootstrap_502}, {200}, true,
       {"launchd: err: 1", "launchd: failed to retrieve effective user id, will not load for user anna"}},
      {"a failing launchctl is logged and the next session still loads",
       "11.0", true, true, true, {k_anna, k_bob}, {stub_answer::exit(0, "501\n"), stub_answer::exit(0, "502\n")},
       {stub_answer::exit(3, "garbage\n"), stub_answer::exit(0)}, 0, {{"-u", "anna"}, {"-u", "bob"}},
       {bootstrap_501, bootstrap_502}, {200}, true,
       {"launchd: launchctl ended with 3", "launchd: starting: bootstrap,gui/502/,@job"}},
      {"a launchctl still running past 10 s is killed and started again detached",
       "11.0", true, true, true, {k_anna}, {stub_answer::exit(0, "501\n")},
       {stub_answer::stay_running(), stub_answer::exit(0)}, 1, {{"-u", "anna"}}, {bootstrap_501, bootstrap_501},
       {100}, true, {"launchd: failed to run launctl: :Error in 'system'"}},
      {"without waiting launchctl starts detached",
       "11.0", true, false, true, {k_anna}, {stub_answer::exit(0, "501\n")}, {stub_answer::exit(3)}, 0,
       {{"-u", "anna"}}, {bootstrap_501}, {100}, true, {}},
      {"10.10: the login's namespace runs sudo, which runs launchctl as its user",
       "10.10", true, true, true, {k_anna}, {}, {stub_answer::exit(0)}, 0, {},
       {{"bsexec", "88", "/usr/bin/sudo", "-u", "anna", k_launchctl_words, "load", k_job}}, {100}, true,
       {"launchd: starting: bsexec,88,/usr/bin/sudo,-u,anna,@launchctl,load,@job"}},
      {"10.10: unloading",
       "10.10", true, true, false, {k_anna}, {}, {stub_answer::exit(0)}, 0, {},
       {{"bsexec", "88", "/usr/bin/sudo", "-u", "anna", k_launchctl_words, "unload", k_job}}, {100, 3000}, false, {}},
      {"removal with no session still waits 3 s before deleting the file",
       "11.0", true, true, false, {}, {}, {}, 0, {}, {}, {3000}, false, {"launchd: del: @job"}},
      {"installing with no session loads nothing and does not pause",
       "11.0", true, true, true, {}, {}, {}, 0, {}, {}, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_host host(c.release);
    for (const login& l : c.logins) host.add(l);
    if (!c.install) vexa_testing::write_file(osx::launchd::agent_job_file(k_label), "a job file\n");
    host.id.script(c.id_answers.empty() ? std::vector<stub_answer>{stub_answer::exit(0)} : c.id_answers);
    host.launchctl.script(c.launchctl_answers.empty() ? std::vector<stub_answer>{stub_answer::exit(0)}
                                                      : c.launchctl_answers);
    const platform::system_program_override launchctl("/bin/launchctl", host.launchctl.command());
    const platform::system_program_override id("id", host.id.command());
    const vexa_testing::flag_switch fix(k_fix, c.fix);
    const vexa_testing::flag_switch wait_exit(k_wait_exit, c.wait_exit);
    const vexa_testing::flag_switch touch_first(k_touch_first, false);
    const vexa_testing::flag_switch in_process(k_delete_in_process, true);
    const vexa_testing::flag_switch wait_child(k_wait_child, true);
    vexa_testing::manual_clock clock;
    const vexa_testing::log_catcher log({"launchd: "});
    std::vector<jobs_testing::staying_run> stays;
    if (c.staying_call != 0) stays.push_back({&host.launchctl, c.staying_call, 10000});

    const jobs_testing::clocked_outcome outcome = load_or_unload(clock, log, host, c.install, stays);

    EXPECT_EQ(outcome.thrown, "no exception");
    EXPECT_EQ(jobs_testing::recorded_args(host.id, c.id_calls.size()), host.filled(c.id_calls));
    EXPECT_EQ(jobs_testing::recorded_args(host.launchctl, c.launchctl_calls.size()), host.filled(c.launchctl_calls));
    EXPECT_EQ(outcome.pauses, c.pauses);
    EXPECT_EQ(vexa::file_exists(osx::launchd::agent_job_file(k_label)), c.job_file_left);
    EXPECT_EQ(vexa::file_exists(host.start_file()), c.install);
    expect_in_order(log, host, c.lines);
  }
}

TEST(agent_jobs, job_file_and_start_file) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "<key>Label</key>\n<string>com.vskr_daemon.helper_agent</string>\n"
      "<key>LimitLoadToSessionType</key>\n<array>\n\t<string>Aqua</string>\n\t<string>LoginWindow</string>\n</array>\n"
      "<key>ProgramArguments</key>\n<array>\n\t<string>/daemon/vskr_daemon</string>\n"
      "\t<string>--service-agent</string>\n</array>\n";
  struct Case {
    const char* name;
    bool with_start_file;
    bool touch_first;
    bool folder_writable;
    // The start file is there beforehand with this content; null for none.
    const char* old_start_file;
    std::string document;  // empty when no job file is expected
    bool start_file_made;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"kept alive without a start file, which is not touched", false, false, true, nullptr,
       head + "<key>KeepAlive</key>\n<true/>\n<key>RunAtLoad</key>\n<true/>\n</dict>\n</plist>", false,
       {"launchd: writing pinfo: @job"}},
      {"started by the watched start file, touched after loading", true, false, true, nullptr,
       head + "<key>KeepAlive</key>\n<false/>\n<key>RunAtLoad</key>\n<false/>\n<key>Debug</key>\n<true/>\n"
              "<key>WatchPaths</key>\n<array>\n\t<string>@start</string>\n</array>\n</dict>\n</plist>",
       true, {"launchd: writing pinfo: @job"}},
      {"an old start file is replaced", true, false, true, "old",
       head + "<key>KeepAlive</key>\n<false/>\n<key>RunAtLoad</key>\n<false/>\n<key>Debug</key>\n<true/>\n"
              "<key>WatchPaths</key>\n<array>\n\t<string>@start</string>\n</array>\n</dict>\n</plist>",
       true, {}},
      {"an unwritable job folder loads nothing and touches nothing", true, false, false, nullptr, "", false,
       {"launchd: writing pinfo: @job", "launchd: unable to write pinfo"}},
      {"touched first, the start file is there though the job file is not", true, true, false, nullptr, "", true,
       {"launchd: writing pinfo: @job", "launchd: unable to write pinfo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_host host("11.0");
    host.add(k_anna);
    host.id.script({stub_answer::exit(0, "501\n")});
    const platform::system_program_override launchctl("/bin/launchctl", host.launchctl.command());
    const platform::system_program_override id("id", host.id.command());
    const vexa_testing::flag_switch fix(k_fix, true);
    const vexa_testing::flag_switch wait_exit(k_wait_exit, true);
    const vexa_testing::flag_switch touch_first(k_touch_first, c.touch_first);
    const vexa_testing::flag_switch wait_child(k_wait_child, true);
    const std::string path = osx::launchd::agent_job_file(k_label);
    if (!c.folder_writable) vexa::remove_directory(vexa::dirname(path));
    if (c.old_start_file) vexa_testing::write_file(host.start_file(), c.old_start_file);
    vexa_testing::manual_clock clock;
    const vexa_testing::log_catcher log({"launchd: "});

    const jobs_testing::clocked_outcome outcome = jobs_testing::run_clocked(clock, log, [&] {
      osx::launchd::install_agent(k_label, {"/daemon/vskr_daemon", "--service-agent"},
                                  c.with_start_file ? host.start_file() : std::string(), false);
    });

    EXPECT_EQ(outcome.thrown, "no exception");
    if (c.document.empty()) {
      EXPECT_FALSE(vexa::file_exists(path));
      EXPECT_TRUE(host.id.calls().empty());
      EXPECT_TRUE(host.launchctl.calls().empty());
    } else {
      EXPECT_EQ(vexa_testing::read_file(path), host.filled(c.document));
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
    EXPECT_EQ(vexa::file_exists(host.start_file()), c.start_file_made);
    if (c.start_file_made) {
      EXPECT_NE(vexa_testing::read_file(host.start_file()), "old");
    }
    expect_in_order(log, host, c.lines);
  }
}

TEST(agent_jobs, login_window_restart_when_nobody_is_logged_in) {
  struct Case {
    const char* name;
    bool wake_first;
    bool wake_after;
    bool wake;
    bool with_login;
    bool killall_here;
    std::vector<args> killall_calls;
    std::vector<std::string> lines;
    bool restart_logged;
  };
  const Case cases[] = {
      {"the older restart starts killall detached after loading", false, true, false, false, true,
       {{"loginwindow"}}, {"launchd: no sessions alive - restarting loginwindow"}, true},
      {"without a login window here the older restart only logs", false, true, false, false, false, {},
       {"launchd: no sessions alive - restarting loginwindow", "launchd: no login window restart"}, true},
      {"a login present restarts nothing", false, true, false, true, true, {}, {}, false},
      {"the newer restart, when asked to wake, takes the older one's place", true, true, true, false, false, {},
       {"launchd: writing pinfo: @job", "launchd: no sessions alive - restarting loginwindow",
        "launchd: no login window restart"},
       true},
      {"the newer restart does not wake unless asked, nor lets the older one run", true, true, false, false, true,
       {}, {}, false},
      {"both off", false, false, true, false, true, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_host host("11.0");
    if (c.with_login) host.add(k_anna);
    host.id.script({stub_answer::exit(0, "501\n")});
    const platform::system_program_override launchctl("/bin/launchctl", host.launchctl.command());
    const platform::system_program_override id("id", host.id.command());
    const platform::system_program_override killall(
        "/usr/bin/killall", c.killall_here ? host.killall.command() : std::vector<std::string>{});
    const vexa_testing::flag_switch fix(k_fix, true);
    const vexa_testing::flag_switch wake_first(k_wake_first, c.wake_first);
    const vexa_testing::flag_switch wake_after(k_wake_after, c.wake_after);
    const vexa_testing::flag_switch wait_child(k_wait_child, true);
    vexa_testing::manual_clock clock;
    const vexa_testing::log_catcher log({"launchd: "});

    const jobs_testing::clocked_outcome outcome = jobs_testing::run_clocked(clock, log, [&] {
      osx::launchd::install_agent(k_label, {"/daemon/vskr_daemon", "--service-agent"}, host.start_file(), c.wake);
    });

    EXPECT_EQ(outcome.thrown, "no exception");
    EXPECT_EQ(jobs_testing::recorded_args(host.killall, c.killall_calls.size()), c.killall_calls);
    expect_in_order(log, host, c.lines);
    const std::vector<std::string> logged = log.snapshot();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "launchd: no sessions alive - restarting loginwindow"),
              c.restart_logged ? 1 : 0)
        << ::testing::PrintToString(logged);
    EXPECT_TRUE(vexa::file_exists(host.start_file()));
  }
}

// Before 10.10 each user has a job manager of its own; the one at the
// console is also reached through sudo. Only root may ask who that is.
TEST(agent_jobs, before_10_10_each_users_job_manager) {
  if (::geteuid() != 0) GTEST_SKIP() << "the console owner is told to root only";
  const args sudo_load{"-u", "#501", k_launchctl_words, "load", "-S", "Aqua", k_job};
  const args sudo_unload{"-u", "#501", k_launchctl_words, "unload", "-S", "Aqua", k_job};
  const args sudo_remove{"-u", "#501", k_launchctl_words, "remove", "@label"};
  struct Case {
    const char* name;
    bool install;
    // The console session's leader is this process (attached) or another.
    bool attached;
    std::vector<stub_answer> sudo_answers;
    size_t staying_call;
    std::vector<args> sudo_calls;
    std::vector<uid_t> submitted;  // the users whose job manager got a submission
    std::vector<int64_t> pauses;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the console user gets sudo and the submission, the other user the submission", true, true,
       {stub_answer::exit(0)}, 0, {sudo_load}, {501, 502}, {},
       {"launchd: agent in 501 update (start=1) for @label 1", "launchd: trying in session",
        "launchd: agent in 501 update (start=1) for @label 0", "launchd: agent in 502 update (start=1) for @label 0"}},
      {"unloading at the console runs sudo unload and remove, and submits nothing there", false, true,
       {stub_answer::exit(0)}, 0, {sudo_unload, sudo_remove}, {502}, {3000},
       {"launchd: agent in 501 update (start=0) for @label 1", "launchd: trying in session",
        "launchd: calling remove", "launchd: agent in 502 update (start=0) for @label 0"}},
      {"not attached to the console, every user only gets the submission", true, false, {stub_answer::exit(0)}, 0,
       {}, {501, 502}, {}, {"launchd: agent in 501 update (start=1) for @label 0"}},
      {"a sudo still running past 5 s is killed and logged", true, true,
       {stub_answer::stay_running(), stub_answer::exit(0)}, 1, {sudo_load}, {501, 502}, {},
       {"launchd: failed to run launctl: :Error in 'system'", "launchd: agent in 501 update (start=1) for @label 0"}},
      {"a failing remove is logged", false, true, {stub_answer::exit(0), stub_answer::stay_running(),
       stub_answer::exit(0)}, 2, {sudo_unload, sudo_remove}, {502}, {3000},
       {"launchd: failed to run launctl remove: :Error in 'system'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_host host("10.9");
    for (const auto& [folder, uid] : {std::pair<const char*, uid_t>{"tmp/launchd-a", 501}, {"tmp/launchd-b", 502}}) {
      std::vector<std::string> made;
      vexa::create_directory_tree(host.root.file(folder), host.root.path().size(), &made);
      ASSERT_EQ(::chown(host.root.file(folder).c_str(), uid, uid), 0);
    }
    vexa_testing::write_file(host.root.file("run/systemd/seats/seat0"), "IS_SEAT0=1\nACTIVE=c1\nSESSIONS=c1\n");
    host.add({"c1", c.attached ? static_cast<int>(::getpid()) : 999999, "anna", 501});
    if (!c.install) vexa_testing::write_file(osx::launchd::agent_job_file(k_label), "a job file\n");
    host.sudo.script(c.sudo_answers);
    const platform::system_program_override launchctl("/bin/launchctl", host.launchctl.command());
    const platform::system_program_override sudo("/usr/bin/sudo", host.sudo.command());
    const vexa_testing::flag_switch touch_first(k_touch_first, false);
    const vexa_testing::flag_switch in_process(k_delete_in_process, true);
    vexa_testing::manual_clock clock;
    const vexa_testing::log_catcher log({"launchd: "});
    std::vector<jobs_testing::staying_run> stays;
    if (c.staying_call != 0) stays.push_back({&host.sudo, c.staying_call, 5000});

    const jobs_testing::clocked_outcome outcome = load_or_unload(clock, log, host, c.install, stays);

    EXPECT_EQ(outcome.thrown, "no exception");
    EXPECT_EQ(jobs_testing::recorded_args(host.sudo, c.sudo_calls.size()), host.filled(c.sudo_calls));
    EXPECT_TRUE(host.launchctl.calls().empty());
    EXPECT_EQ(outcome.pauses, c.pauses);
    expect_in_order(log, host, c.lines);
    const std::vector<std::string> logged = log.snapshot();
    for (const auto& [folder, uid] : {std::pair<const char*, uid_t>{"tmp/launchd-a", 501}, {"tmp/launchd-b", 502}}) {
      const bool submitted = std::find(c.submitted.begin(), c.submitted.end(), uid) != c.submitted.end();
      const std::string rpc = "launchd: rpc to " + host.root.file(folder) + "/sock";
      EXPECT_EQ(std::find(logged.begin(), logged.end(), rpc) != logged.end(), submitted) << uid;
    }
  }
}

TEST(agent_jobs, before_10_10_not_root_fails_the_call) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may ask for the console owner";
  agent_host host("10.9");
  const vexa_testing::log_catcher log;
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              osx::launchd::install_agent(k_label, {"/daemon/vskr_daemon"}, host.start_file(), false);
            }),
            ":Error in 'get_console'");
}

}  // namespace
