// The supervisor as a program, as root, under a platform root of the
// test's own with the fixture's sessions of uids 501 and 502.
#include "launchd_testing/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "launchd/control.h"
#include "launchd/locations.h"
#include "testing/support.h"

namespace {

using launchd_testing::job_process;
using launchd_testing::run_launchctl;
using launchd_testing::running_supervisor;

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}

std::string job_plist(const std::string& label, const std::vector<std::string>& arguments, const std::string& extra = "") {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>Label</key>\n\t<string>" +
                     escaped(label) + "</string>\n\t<key>ProgramArguments</key>\n\t<array>\n";
  for (const std::string& argument : arguments) text += "\t\t<string>" + escaped(argument) + "</string>\n";
  return text + "\t</array>\n" + extra + "</dict>\n</plist>";
}

const char k_run_at_load[] = "\t<key>RunAtLoad</key>\n\t<true/>\n";
const std::vector<std::string> k_sleep = {"/bin/sleep", "1000"};

std::string field_of(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) {
      const size_t start = line.find_first_not_of(" \t", name.size() + 1);
      const size_t end = line.find_last_not_of(" \t");
      return start == std::string::npos ? "" : line.substr(start, end + 1 - start);
    }
  return "";
}


std::set<std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> variables;
  std::string variable;
  while (std::getline(in, variable, '\0')) variables.insert(variable);
  return variables;
}

// Between the fork and the exec a job's process shows the supervisor's
// environment, and early in the exec none.
bool runs(pid_t pid, const std::string& program) {
  return vexa_testing::eventually([&] {
    std::error_code ended;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ended) == program &&
           !environment_of(pid).empty();
  });
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Every process whose process group is one of groups.
std::vector<pid_t> members_of(const std::vector<pid_t>& groups) {
  std::vector<pid_t> members;
  DIR* processes = ::opendir("/proc");
  while (const dirent* entry = processes ? ::readdir(processes) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid > 0 && std::count(groups.begin(), groups.end(), ::getpgid(pid))) members.push_back(pid);
  }
  if (processes) ::closedir(processes);
  return members;
}

class SupervisorTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the job supervisor runs as root only";
    for (const std::string& folder : {daemons(), agents(), root() + "/out", root() + "/staging", root() + "/jobs"})
      ASSERT_TRUE(std::filesystem::create_directories(folder));
    ::chmod((root() + "/out").c_str(), 0777);
  }

  const std::string& root() const { return folder_.path(); }
  std::string daemons() const { return launchd::locations(root()).daemons_folder(); }
  std::string agents() const { return launchd::locations(root()).agents_folder(); }
  std::string daemon_file(const std::string& label) const { return daemons() + "/" + label + ".plist"; }
  std::string agent_file(const std::string& label) const { return agents() + "/" + label + ".plist"; }
  std::string out(const std::string& name) const { return root() + "/out/" + name; }

  // Writes the file with its owner and mode, then moves it in whole, so a
  // watcher sees it only as it is meant to be.
  void install(const std::string& path, const std::string& content, uid_t owner = 0, mode_t mode = 0644) {
    const std::string staged = root() + "/staging/" + path.substr(path.rfind('/') + 1);
    vexa_testing::write_file(staged, content);
    ASSERT_EQ(::chown(staged.c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(staged.c_str(), mode), 0);
    ASSERT_EQ(::rename(staged.c_str(), path.c_str()), 0);
  }

  void start() { supervisor_ = std::make_unique<running_supervisor>(root()); }
  running_supervisor& supervisor() { return *supervisor_; }

  std::vector<job_process> jobs_of(const std::string& label) {
    std::vector<job_process> found;
    for (const job_process& job : supervisor().jobs())
      if (job.label == label) found.push_back(job);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.domain < b.domain; });
    return found;
  }

  // The domains the label runs in, once that many run.
  std::vector<std::string> wait_for_domains(const std::string& label, size_t count) {
    std::vector<job_process> found;
    vexa_testing::eventually([&] { return (found = jobs_of(label)).size() == count; });
    std::vector<std::string> domains;
    for (const job_process& job : found) domains.push_back(job.domain);
    return domains;
  }

  pid_t wait_for_pid(const std::string& label) {
    std::vector<job_process> found;
    vexa_testing::eventually([&] { return !(found = jobs_of(label)).empty(); });
    return found.empty() ? 0 : found.front().pid;
  }

  std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  bool wait_for_lines(const std::string& path, size_t count) {
    return vexa_testing::eventually([&] { return lines_of(path).size() >= count; });
  }

  void TearDown() override {
    if (supervisor_ && supervisor_->running()) {
      EXPECT_TRUE(supervisor_->stop()) << supervisor_->log();
    }
  }

private:
  vexa_testing::temp_folder folder_;
  std::unique_ptr<running_supervisor> supervisor_;
};

TEST_F(SupervisorTest, LoadsJobFilesAtStartAndOnChange) {
  install(daemon_file("com.test.early"), job_plist("com.test.early", k_sleep, k_run_at_load));
  install(agent_file("com.test.agent"), job_plist("com.test.agent", k_sleep, k_run_at_load));
  start();
  EXPECT_EQ(wait_for_domains("com.test.early", 1), std::vector<std::string>{"system"});
  EXPECT_EQ(wait_for_domains("com.test.agent", 2), (std::vector<std::string>{"gui/501", "gui/502"}));

  const pid_t early = wait_for_pid("com.test.early");
  ASSERT_TRUE(runs(early, "/usr/bin/sleep"));
  EXPECT_EQ(field_of(early, "Uid"), "0\t0\t0\t0");
  EXPECT_EQ(::getpgid(early), early);
  // None of the supervisor's sockets, watches or pipes; the program may
  // hold files of its own for a moment as it starts.
  std::vector<std::string> leaked;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(early) + "/fd")) {
    std::error_code closed;
    const std::string target = std::filesystem::read_symlink(entry.path(), closed).string();
    if (target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0 || target.rfind("pipe:", 0) == 0)
      leaked.push_back(entry.path().filename().string() + " " + target);
  }
  EXPECT_EQ(leaked, std::vector<std::string>{});
  EXPECT_TRUE(environment_of(early).count("VSKR_DAEMON_TEST_ROOT=" + root()));

  struct Session {
    uid_t uid;
    const char* display;
  };
  const std::vector<job_process> agents = jobs_of("com.test.agent");
  ASSERT_EQ(agents.size(), 2u);
  for (const Session& session : {Session{501, ":0"}, Session{502, ":1"}}) {
    SCOPED_TRACE(session.uid);
    const pid_t pid = agents[session.uid - 501].pid;
    ASSERT_TRUE(runs(pid, "/usr/bin/sleep"));
    const std::string id = std::to_string(session.uid);
    EXPECT_EQ(field_of(pid, "Uid"), id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_EQ(field_of(pid, "Gid"), id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_EQ(field_of(pid, "Groups"), "");
    EXPECT_EQ(::getpgid(pid), pid);
    const std::set<std::string> variables = environment_of(pid);
    EXPECT_TRUE(variables.count("HOME=" + launchd_testing::fixture_home(root(), session.uid)));
    EXPECT_TRUE(variables.count("XDG_RUNTIME_DIR=" + launchd_testing::fixture_runtime_dir(root(), session.uid)));
    EXPECT_TRUE(variables.count(std::string("DISPLAY=") + session.display));
    EXPECT_TRUE(variables.count("VSKR_DAEMON_TEST_ROOT=" + root()));
  }

  install(daemon_file("com.test.late"), job_plist("com.test.late", k_sleep, k_run_at_load));
  EXPECT_EQ(wait_for_domains("com.test.late", 1), std::vector<std::string>{"system"});
  // A job without RunAtLoad is loaded and waits.
  install(daemon_file("com.test.idle"), job_plist("com.test.idle", k_sleep));
  EXPECT_TRUE(vexa_testing::eventually(
      [&] { return run_launchctl(root(), {"list", "com.test.idle"}).code == launchd::exit_ok; }));
  EXPECT_TRUE(jobs_of("com.test.idle").empty());

  // A removed file's job is unloaded and its program ended.
  ASSERT_EQ(::unlink(daemon_file("com.test.early").c_str()), 0);
  EXPECT_TRUE(vexa_testing::eventually([&] { return gone(early); })) << supervisor().log();
  EXPECT_EQ(run_launchctl(root(), {"list", "com.test.early"}).code, launchd::exit_not_loaded);
  ASSERT_EQ(::unlink(agent_file("com.test.agent").c_str()), 0);
  EXPECT_TRUE(vexa_testing::eventually([&] { return gone(agents[0].pid) && gone(agents[1].pid); }));
}

TEST_F(SupervisorTest, DomainsFollowTheSessionRecords) {
  const std::string login_window_only = "\t<key>LimitLoadToSessionType</key>\n\t<string>LoginWindow</string>\n";
  const std::string both = "\t<key>LimitLoadToSessionType</key>\n\t<array><string>Aqua</string><string>LoginWindow</string></array>\n";
  install(agent_file("com.test.user"), job_plist("com.test.user", k_sleep, k_run_at_load));
  install(agent_file("com.test.greeter"), job_plist("com.test.greeter", k_sleep, k_run_at_load + login_window_only));
  install(agent_file("com.test.both"), job_plist("com.test.both", k_sleep, k_run_at_load + both));
  start();
  EXPECT_EQ(wait_for_domains("com.test.user", 2), (std::vector<std::string>{"gui/501", "gui/502"}));
  EXPECT_EQ(wait_for_domains("com.test.both", 2), (std::vector<std::string>{"gui/501", "gui/502"}));

  launchd_testing::write_session(root(), {"c9", 503, "greeter", ":9", ::getpid()});
  EXPECT_EQ(wait_for_domains("com.test.greeter", 1), std::vector<std::string>{"gui/503"});
  EXPECT_EQ(wait_for_domains("com.test.both", 3), (std::vector<std::string>{"gui/501", "gui/502", "gui/503"}));
  const pid_t greeter = wait_for_pid("com.test.greeter");
  ASSERT_TRUE(runs(greeter, "/usr/bin/sleep"));
  EXPECT_EQ(field_of(greeter, "Uid"), "503\t503\t503\t503");
  EXPECT_TRUE(environment_of(greeter).count("DISPLAY=:9"));
  EXPECT_EQ(wait_for_domains("com.test.user", 2), (std::vector<std::string>{"gui/501", "gui/502"}));

  const pid_t user_502 = jobs_of("com.test.user").at(1).pid;
  launchd_testing::remove_session(root(), "c502");
  EXPECT_EQ(wait_for_domains("com.test.user", 1), std::vector<std::string>{"gui/501"});
  EXPECT_TRUE(vexa_testing::eventually([&] { return gone(user_502); }));
  EXPECT_EQ(run_launchctl(root(), {"list"}, 502).code, launchd::exit_no_session);
}

TEST_F(SupervisorTest, StartsKeptAliveJobsAgainAfterEveryExit) {
  const auto counting = [&](const std::string& name) {
    return std::vector<std::string>{"/bin/sh", "-c", "echo started >> " + out(name)};
  };
  install(daemon_file("com.test.keep"), job_plist("com.test.keep", counting("keep"), "\t<key>KeepAlive</key>\n\t<true/>\n"));
  install(daemon_file("com.test.ondemand"),
          job_plist("com.test.ondemand", counting("ondemand"), "\t<key>OnDemand</key>\n\t<false/>\n"));
  install(daemon_file("com.test.once"), job_plist("com.test.once", counting("once"), k_run_at_load));
  start();
  EXPECT_TRUE(wait_for_lines(out("keep"), 2)) << supervisor().log();
  EXPECT_TRUE(wait_for_lines(out("ondemand"), 2)) << supervisor().log();
  EXPECT_TRUE(supervisor().wait_for_log("starting com.test.keep in system again in"));
  EXPECT_EQ(lines_of(out("once")).size(), 1u);
}

TEST_F(SupervisorTest, StartsAJobWhenItsWatchedPathChanges) {
  struct Case {
    const char* name;
    bool exists_before;
    void (*change)(const std::string& path, const std::string& staging);
  };
  const Case cases[] = {
      {"created", false, [](const std::string& path, const std::string&) { vexa_testing::write_file(path, ""); }},
      {"written", true, [](const std::string& path, const std::string&) { vexa_testing::write_file(path, "x"); }},
      {"touched", true, [](const std::string& path, const std::string&) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }},
      {"moved in", false, [](const std::string& path, const std::string& staging) {
         vexa_testing::write_file(staging, "");
         ::rename(staging.c_str(), path.c_str());
       }},
      {"deleted and made again", true, [](const std::string& path, const std::string&) {
         ::unlink(path.c_str());
         vexa_testing::write_file(path, "");
       }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string folder = root() + "/watch" + std::to_string(i);
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    if (cases[i].exists_before) vexa_testing::write_file(folder + "/start", "");
    const std::string label = "com.test.watch" + std::to_string(i);
    install(daemon_file(label), job_plist(label, {"/bin/sh", "-c", "echo ran >> " + out(label)},
                                          "\t<key>WatchPaths</key>\n\t<array><string>" + folder + "/start</string></array>\n"));
  }
  // Per-session jobs start in every session, each as its user.
  const std::string agent_start = root() + "/watch_agent/start";
  ASSERT_TRUE(std::filesystem::create_directories(root() + "/watch_agent"));
  install(agent_file("com.test.agent"),
          job_plist("com.test.agent", {"/bin/sh", "-c", "id -u >> " + out("agent.") + "$(id -u)"},
                    "\t<key>WatchPaths</key>\n\t<array><string>" + agent_start + "</string></array>\n"));
  start();
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(supervisor().wait_for_log("loaded com.test.watch" + std::to_string(i)));
  EXPECT_TRUE(supervisor().wait_for_log("loaded com.test.agent into gui/502"));

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string label = "com.test.watch" + std::to_string(i);
    EXPECT_TRUE(lines_of(out(label)).empty());
    cases[i].change(root() + "/watch" + std::to_string(i) + "/start", root() + "/staging/start");
    EXPECT_TRUE(wait_for_lines(out(label), 1)) << supervisor().log();
  }
  vexa_testing::write_file(agent_start, "");
  for (const char* uid : {"501", "502"}) {
    SCOPED_TRACE(uid);
    EXPECT_TRUE(wait_for_lines(out("agent.") + uid, 1)) << supervisor().log();
    EXPECT_EQ(lines_of(out("agent.") + uid), std::vector<std::string>{uid});
    EXPECT_TRUE(supervisor().wait_for_log(std::string("com.test.agent in gui/") + uid + " ended with 0"));
  }
  // Every later change starts the ended job again.
  vexa_testing::write_file(agent_start, "again");
  for (const char* uid : {"501", "502"}) {
    SCOPED_TRACE(uid);
    EXPECT_TRUE(wait_for_lines(out("agent.") + uid, 2)) << supervisor().log();
    EXPECT_EQ(lines_of(out("agent.") + uid), (std::vector<std::string>{uid, uid}));
  }
}

TEST_F(SupervisorTest, RefusesBadJobFilesAndRunsOn) {
  struct Case {
    const char* name;
    const char* label;
    std::string content;
    uid_t owner;
    mode_t mode;
    const char* reason;
    int code;
  };
  const auto job = [](const char* label) { return job_plist(label, k_sleep, k_run_at_load); };
  const Case cases[] = {
      {"another owner", "com.test.owner", job("com.test.owner"), 501, 0644, "not owned by root", launchd::exit_untrusted_file},
      {"group-writable", "com.test.group", job("com.test.group"), 0, 0664, "writable by group or others",
       launchd::exit_untrusted_file},
      {"writable by others", "com.test.others", job("com.test.others"), 0, 0646, "writable by group or others",
       launchd::exit_untrusted_file},
      {"malformed", "com.test.malformed", "<plist><dict><key>Label</key>", 0, 0644, "ends early", launchd::exit_malformed_file},
      {"a relative program", "com.test.relative", job_plist("com.test.relative", {"sleep", "1000"}, k_run_at_load), 0, 0644,
       "\"sleep\" is no absolute path", launchd::exit_malformed_file},
      {"no program arguments", "com.test.empty", job_plist("com.test.empty", {}, k_run_at_load), 0, 0644,
       "\"ProgramArguments\" is empty", launchd::exit_malformed_file},
      {"named after another label", "com.test.named", job("com.test.other"), 0, 0644, "not named after its label",
       launchd::exit_malformed_file},
  };
  // One of each before the start, one of each after.
  for (const Case& c : cases) install(daemon_file(std::string(c.label) + ".early"), c.content, c.owner, c.mode);
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = daemon_file(std::string(c.label) + ".early");
    EXPECT_TRUE(supervisor().wait_for_log("refused " + before + ": ")) << supervisor().log();
    const std::string path = daemon_file(c.label);
    install(path, c.content, c.owner, c.mode);
    EXPECT_TRUE(supervisor().wait_for_log("refused " + path + ": " + (c.code == launchd::exit_untrusted_file ? "the job file is " : "")))
        << supervisor().log();
    EXPECT_NE(supervisor().log().find(c.reason), std::string::npos);
    const auto bootstrap = run_launchctl(root(), {"bootstrap", "system", path});
    EXPECT_EQ(bootstrap.code, c.code);
    EXPECT_NE(bootstrap.err.find(c.reason), std::string::npos) << bootstrap.err;
  }
  const auto no_session = run_launchctl(root(), {"bootstrap", "gui/503", daemon_file("com.test.group")});
  EXPECT_EQ(no_session.code, launchd::exit_no_session);
  EXPECT_TRUE(supervisor().wait_for_log("uid 503 has no graphical session"));

  EXPECT_TRUE(supervisor().jobs().empty());
  install(daemon_file("com.test.good"), job("com.test.good"));
  EXPECT_EQ(wait_for_domains("com.test.good", 1), std::vector<std::string>{"system"});
}

TEST_F(SupervisorTest, AnswersLaunchctl) {
  const std::string later = root() + "/jobs/com.test.later.plist";
  const std::string window = root() + "/jobs/com.test.window.plist";
  install(daemon_file("com.test.service"), job_plist("com.test.service", k_sleep, k_run_at_load));
  install(agent_file("com.test.agent"), job_plist("com.test.agent", k_sleep));
  install(later, job_plist("com.test.later", k_sleep, k_run_at_load));
  install(window, job_plist("com.test.window", k_sleep, "\t<key>LimitLoadToSessionType</key>\n\t<string>LoginWindow</string>\n"));
  start();
  ASSERT_TRUE(supervisor().wait_for_log("loaded com.test.agent into gui/502"));
  const pid_t service = wait_for_pid("com.test.service");
  const std::string agent = agent_file("com.test.agent");

  // In order: each row sees what the rows before it did.
  struct Case {
    uid_t uid;
    std::vector<std::string> arguments;
    int code;
    const char* prints;  // in its output when it succeeds, else in its errors
  };
  const Case cases[] = {
      {0, {"list", "com.test.service"}, 0, "\t0\tcom.test.service\n"},
      {0, {"list", "com.test.nothing"}, launchd::exit_not_loaded, "no job com.test.nothing is loaded in system"},
      {0, {"list"}, 0, "PID\tStatus\tLabel\n"},
      {0, {"enable", "system/com.test.service"}, 0, ""},
      {0, {"kickstart", "-k", "system/com.test.service"}, 0, ""},
      {0, {"kickstart", "system/com.test.nothing"}, launchd::exit_not_loaded, "no job"},
      {0, {"bootstrap", "system", later}, 0, ""},
      {0, {"list", "com.test.later"}, 0, "com.test.later"},
      {0, {"bootstrap", "system", later}, launchd::exit_already_loaded, "already loaded in system"},
      {0, {"bootout", "system/com.test.later"}, 0, ""},
      {0, {"list", "com.test.later"}, launchd::exit_not_loaded, "no job"},
      {0, {"bootout", "system/com.test.later"}, launchd::exit_not_loaded, "no job"},
      {0, {"load", "-w", later}, 0, ""},
      {0, {"list", "com.test.later"}, 0, "com.test.later"},
      {0, {"unload", "-w", later}, 0, ""},
      {0, {"unload", "-w", later}, launchd::exit_not_loaded, "no job"},
      {0, {"bootstrap", "system", root() + "/jobs/missing.plist"}, launchd::exit_missing_file, "No such file"},
      // The per-session forms: with the final "/" and the label, and without.
      {0, {"bootstrap", "gui/501/", agent}, launchd::exit_already_loaded, "already loaded in gui/501"},
      {0, {"bootout", "gui/501/com.test.agent"}, 0, ""},
      {501, {"list", "com.test.agent"}, launchd::exit_not_loaded, "in gui/501"},
      {502, {"list", "com.test.agent"}, 0, "com.test.agent"},
      {0, {"bootstrap", "gui/501", agent}, 0, ""},
      {501, {"list", "com.test.agent"}, 0, "com.test.agent"},
      {0, {"bootout", "gui/501", agent}, 0, ""},
      {0, {"bootout", "gui/501", agent}, launchd::exit_not_loaded, "no job"},
      {0, {"bootstrap", "gui/501/", window}, launchd::exit_session_type, "not for a session of the type Aqua"},
      {0, {"bootstrap", "gui/503/", agent}, launchd::exit_no_session, "uid 503 has no graphical session"},
      // A user may work in the user's own domain only.
      {501, {"bootstrap", "gui/501/", agent}, 0, ""},
      {501, {"list"}, 0, "com.test.agent"},
      {501, {"load", "-S", "Aqua", agent}, launchd::exit_already_loaded, "already loaded in gui/501"},
      {501, {"unload", "-S", "Aqua", agent}, 0, ""},
      {501, {"load", "-S", "Aqua", agent}, 0, ""},
      {501, {"enable", "system/com.test.service"}, launchd::exit_not_permitted, "not permitted"},
      {501, {"kickstart", "-k", "system/com.test.service"}, launchd::exit_not_permitted, "not permitted"},
      {501, {"bootstrap", "system", later}, launchd::exit_not_permitted, "not permitted"},
      {501, {"bootout", "gui/502/com.test.agent"}, launchd::exit_not_permitted, "not permitted"},
      {503, {"list"}, launchd::exit_no_session, "uid 503 has no graphical session"},
      {0, {"remove", "com.test.service"}, launchd::exit_usage, "unknown verb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + " as " + std::to_string(c.uid));
    const auto run = run_launchctl(root(), c.arguments, c.uid);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE((c.code == 0 ? run.out : run.err).find(c.prints), std::string::npos) << run.out << run.err;
  }
  // The kickstart ended the service and started it again; the refused
  // kickstart did nothing more.
  EXPECT_TRUE(vexa_testing::eventually([&] { return gone(service); }));
  const pid_t restarted = wait_for_pid("com.test.service");
  EXPECT_NE(restarted, service);
  EXPECT_NE(supervisor().log().find("uid 501: enable system/com.test.service: 77"), std::string::npos);
}

TEST_F(SupervisorTest, StopEndsEveryJob) {
  const auto stubborn = [&](const std::string& name) {
    return std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; echo ready > " + out(name) + "; while :; do sleep 1; done"};
  };
  install(daemon_file("com.test.sleeper"), job_plist("com.test.sleeper", k_sleep, k_run_at_load));
  install(daemon_file("com.test.stubborn"), job_plist("com.test.stubborn", stubborn("stubborn"), k_run_at_load));
  // An unloaded job's program that ignores SIGTERM gets SIGKILL as well.
  install(daemon_file("com.test.unloaded"), job_plist("com.test.unloaded", stubborn("unloaded"), k_run_at_load));
  install(daemon_file("com.test.parent"), job_plist("com.test.parent", {"/bin/sh", "-c", "sleep 1000 & wait"}, k_run_at_load));
  install(agent_file("com.test.agent"), job_plist("com.test.agent", k_sleep, k_run_at_load));
  start();
  ASSERT_TRUE(wait_for_lines(out("unloaded"), 1));
  const pid_t unloaded = wait_for_pid("com.test.unloaded");
  EXPECT_EQ(run_launchctl(root(), {"bootout", "system/com.test.unloaded"}).code, 0);
  EXPECT_TRUE(supervisor().wait_for_log("system/com.test.unloaded did not end on SIGTERM: SIGKILL"));
  EXPECT_TRUE(vexa_testing::eventually([&] { return gone(unloaded); }));
  EXPECT_TRUE(vexa_testing::eventually([&] { return supervisor().jobs().size() == 5; }));
  ASSERT_TRUE(wait_for_lines(out("stubborn"), 1));
  const std::vector<pid_t> pids = supervisor().job_pids();
  std::vector<pid_t> members;
  // The parent's child is in its group too.
  EXPECT_TRUE(vexa_testing::eventually([&] { return (members = members_of(pids)).size() >= 6; }));
  const std::string root_folder = root();
  EXPECT_TRUE(supervisor().stop());
  for (pid_t member : members) EXPECT_TRUE(gone(member)) << member;
  const std::string log = supervisor().log();
  EXPECT_NE(log.find("com.test.stubborn in system did not end on SIGTERM: SIGKILL"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(launchd::locations(root_folder).control_socket()));
}

}  // namespace
