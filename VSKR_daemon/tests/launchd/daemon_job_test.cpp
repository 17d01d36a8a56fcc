#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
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

const char k_label[] = "com.vskr_daemon.helper_service";
const char k_target[] = "system/com.vskr_daemon.helper_service";
// Stands for the job file's path in the expected calls.
const char k_job[] = "@job";

const char k_modern[] = "2022-11-25 LIB-1305 modernize launchd daemon";
const char k_wait_older[] = "2021-09-07 LIB-1202 osx wait for launch ctl";
const char k_delete_in_process[] = "2022-11-25 LIB-1300 delete launchd file in process";

// A temporary platform root with the job folders, and launchctl recorded.
struct job_manager {
  job_manager() : hook(root.path(), ::getuid()), launchctl(root.path(), "launchctl") {
    std::vector<std::string> made;
    vexa::create_directory_tree(root.file("etc/quoronline/launchd/LaunchDaemons"), root.path().size(), &made);
    vexa::create_directory_tree(root.file("etc/quoronline/launchd/LaunchAgents"), root.path().size(), &made);
  }

  vexa_testing::temp_folder root;
  daemon_testing::platform_root hook;
  platform_testing::recording_stub launchctl;
};

std::vector<args> with_job_path(std::vector<args> calls, const std::string& path) {
  for (args& call : calls) {
    for (std::string& word : call) {
      if (word == k_job) word = path;
    }
  }
  return calls;
}

std::vector<args> repeated(const args& call, size_t times) { return std::vector<args>(times, call); }

std::vector<args> joined(std::vector<args> first, const std::vector<args>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

enum class operation { install, start, stop, remove };

TEST(daemon_job, launchctl_sequences) {
  const args list{"list", k_label};
  const args enable{"enable", k_target};
  const args bootout{"bootout", k_target};
  const args bootstrap{"bootstrap", "system", k_job};
  const args kickstart{"kickstart", "-k", k_target};
  const args load{"load", "-w", k_job};
  const args unload{"unload", "-w", k_job};
  struct Case {
    const char* name;
    bool modern;
    bool wait_older;
    operation op;
    std::vector<stub_answer> answers;
    // The launchctl call (from 1) that stays until the clock passes its
    // limit; 0 for none.
    size_t staying_call;
    int64_t limit_ms;
    std::vector<args> calls;
    std::vector<int64_t> pauses;
    bool file_left;
    std::string last_line;
  };
  const Case cases[] = {
      {"installing over a loaded job restarts it",
       true, false, operation::install, {stub_answer::exit(0)}, 0, 0,
       {list, enable, kickstart}, {}, true, "launchd: kickstart done with: 0"},
      {"installing an unloaded job bootstraps it and polls until it is listed",
       true, false, operation::install,
       {stub_answer::exit(113), stub_answer::exit(0), stub_answer::exit(0), stub_answer::exit(113),
        stub_answer::exit(113), stub_answer::exit(0)},
       0, 0, {list, enable, bootstrap, list, list, list}, {500, 500}, true, "launchd: list done with: 0"},
      {"a job that never gets listed is polled 20 times and given up",
       true, false, operation::install,
       {stub_answer::exit(113), stub_answer::exit(0), stub_answer::exit(0), stub_answer::exit(113)}, 0, 0,
       joined({list, enable, bootstrap}, repeated(list, 20)), std::vector<int64_t>(19, 500), true,
       "launchd: not listed after 20 tries"},
      {"stopping a job that was not loaded does not wait",
       true, false, operation::stop, {stub_answer::exit(113), stub_answer::exit(0)}, 0, 0,
       {list, enable, bootout}, {}, true, "launchd: bootout done with: 0"},
      {"stopping a loaded job waits until it is gone",
       true, false, operation::stop,
       {stub_answer::exit(0), stub_answer::exit(0), stub_answer::exit(0), stub_answer::exit(0),
        stub_answer::exit(113)},
       0, 0, {list, enable, bootout, list, list}, {500}, true, "launchd: list done with: 113"},
      {"a loaded job that stays listed is given up after 20 tries",
       true, false, operation::stop, {stub_answer::exit(0)}, 0, 0,
       joined({list, enable, bootout}, repeated(list, 20)), std::vector<int64_t>(19, 500), true,
       "launchd: still listed after 20 tries"},
      {"starting a loaded job restarts it",
       true, false, operation::start, {stub_answer::exit(0)}, 0, 0, {list, enable, kickstart}, {}, true,
       "launchd: kickstart done with: 0"},
      {"removal deletes the file though every run fails",
       true, false, operation::remove, {stub_answer::exit(5)}, 0, 0, {list, enable, bootout}, {}, false,
       "launchd: del: @job"},
      {"the older sequence loads detached without waiting",
       false, false, operation::install, {stub_answer::exit(0)}, 0, 0, {load}, {100}, true, "launchd: pause 100 ms"},
      {"the older sequence waits for launchctl when asked, whatever its status",
       false, true, operation::install, {stub_answer::exit(3)}, 0, 0, {load}, {}, true, "launchd: load: @label"},
      {"a waited launchctl still running past 60 s is killed and started detached",
       false, true, operation::install, {stub_answer::stay_running(), stub_answer::exit(0)}, 1, 60000,
       {load, load}, {100}, true, "launchd: pause 100 ms"},
      {"the older removal unloads detached and deletes the file",
       false, false, operation::remove, {stub_answer::exit(1)}, 0, 0, {unload}, {100}, false, "launchd: del: @job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_manager manager;
    const std::string path = osx::launchd::daemon_job_file(k_label);
    ASSERT_EQ(path, manager.root.file("etc/quoronline/launchd/LaunchDaemons/") + k_label + ".plist");
    if (c.op != operation::install) vexa_testing::write_file(path, "a job file\n");
    manager.launchctl.script(c.answers);
    const platform::system_program_override launchctl("/bin/launchctl", manager.launchctl.command());
    const vexa_testing::flag_switch modern(k_modern, c.modern);
    const vexa_testing::flag_switch wait_older(k_wait_older, c.wait_older);
    const vexa_testing::flag_switch in_process(k_delete_in_process, true);
    vexa_testing::manual_clock clock;
    const vexa_testing::log_catcher log({"launchd: ", "launch: "});
    std::vector<jobs_testing::staying_run> stays;
    if (c.staying_call != 0) stays.push_back({&manager.launchctl, c.staying_call, c.limit_ms});

    const jobs_testing::clocked_outcome outcome = jobs_testing::run_clocked(clock, log, [&] {
      if (c.op == operation::install) osx::launchd::install_daemon(k_label, {"/daemon/vskr_daemon", "--service"});
      if (c.op == operation::start) osx::launchd::control_daemon(k_label, true);
      if (c.op == operation::stop) osx::launchd::control_daemon(k_label, false);
      if (c.op == operation::remove) osx::launchd::remove_daemon(k_label);
    }, stays);

    EXPECT_EQ(outcome.thrown, "no exception");
    EXPECT_EQ(jobs_testing::recorded_args(manager.launchctl, c.calls.size()), with_job_path(c.calls, path));
    EXPECT_EQ(outcome.pauses, c.pauses);
    EXPECT_EQ(vexa::file_exists(path), c.file_left);
    const std::vector<std::string> lines = log.snapshot();
    ASSERT_FALSE(lines.empty());
    std::string last = c.last_line;
    if (last.find("@job") != std::string::npos) last.replace(last.find("@job"), 4, path);
    if (last.find("@label") != std::string::npos) last.replace(last.find("@label"), 6, k_label);
    EXPECT_EQ(lines.back(), last);
  }
}

TEST(daemon_job, job_file_keys) {
  job_manager manager;
  const platform::system_program_override launchctl("/bin/launchctl", manager.launchctl.command());
  const vexa_testing::flag_switch modern(k_modern, true);
  const vexa_testing::log_catcher log({"launch: "});
  osx::launchd::install_daemon(k_label, {"/daemon/vskr_daemon", "--service", "a&b<c"});

  const std::string path = osx::launchd::daemon_job_file(k_label);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"launch: writing pinfo: " + path}));
  EXPECT_EQ(vexa_testing::read_file(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "<key>Label</key>\n<string>com.vskr_daemon.helper_service</string>\n"
            "<key>ProgramArguments</key>\n<array>\n"
            "\t<string>/daemon/vskr_daemon</string>\n\t<string>--service</string>\n"
            "\t<string>a&amp;b&lt;c</string>\n</array>\n"
            "<key>RunAtLoad</key>\n<true/>\n"
            "<key>OnDemand</key>\n<false/>\n"
            "</dict>\n</plist>");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  if (::geteuid() == 0) {
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
  }
}

// The job manager reads the files with a property list parser of its own;
// two others must read them alike, keys in their order.
TEST(daemon_job, job_files_read_by_other_parsers) {
  job_manager manager;
  const platform::system_program_override launchctl("/bin/launchctl", manager.launchctl.command());
  const vexa_testing::flag_switch modern(k_modern, true);
  const vexa_testing::log_catcher quiet;
  const std::string start_file = manager.root.file("agent&start");
  osx::launchd::install_daemon(k_label, {"/daemon/vskr_daemon", "--service", "a&b<c>"});
  ASSERT_TRUE(osx::launchd::write_agent_file("com.vskr_daemon.helper_agent", {"/daemon/vskr_daemon"}, start_file));
  ASSERT_TRUE(osx::launchd::write_agent_file("kept.alive", {}, ""));
  const std::vector<std::string> files{osx::launchd::daemon_job_file(k_label),
                                       osx::launchd::agent_job_file("com.vskr_daemon.helper_agent"),
                                       osx::launchd::agent_job_file("kept.alive")};

  for (const std::string& file : files) vexa_testing::run_tool("xmllint --noout '" + file + "'", "");
  EXPECT_EQ(vexa_testing::python_lines("import sys, plistlib, json\n"
                                       "for line in sys.stdin:\n"
                                       "    with open(line.rstrip('\\n'), 'rb') as f:\n"
                                       "        print(json.dumps(list(plistlib.load(f).items())))\n",
                                       files),
            (std::vector<std::string>{
                R"([["Label", "com.vskr_daemon.helper_service"], )"
                R"(["ProgramArguments", ["/daemon/vskr_daemon", "--service", "a&b<c>"]], )"
                R"(["RunAtLoad", true], ["OnDemand", false]])",
                R"([["Label", "com.vskr_daemon.helper_agent"], ["LimitLoadToSessionType", ["Aqua", "LoginWindow"]], )"
                R"(["ProgramArguments", ["/daemon/vskr_daemon"]], ["KeepAlive", false], ["RunAtLoad", false], )"
                R"(["Debug", true], ["WatchPaths", [")" + start_file + R"("]]])",
                R"([["Label", "kept.alive"], ["LimitLoadToSessionType", ["Aqua", "LoginWindow"]], )"
                R"(["ProgramArguments", []], ["KeepAlive", true], ["RunAtLoad", true]])",
            }));
}

TEST(daemon_job, failures_pass_to_the_caller) {
  struct Case {
    const char* name;
    bool folder_missing;
    bool launchctl_missing;
    std::string thrown;
  };
  const Case cases[] = {
      {"an unwritable job folder fails the installation before any run", true, false, "@open"},
      {"a system without launchctl fails the status run", false, true, "no command for /bin/launchctl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_manager manager;
    const std::string path = osx::launchd::daemon_job_file(k_label);
    if (c.folder_missing) vexa::remove_directory(vexa::dirname(path));
    const platform::system_program_override launchctl(
        "/bin/launchctl", c.launchctl_missing ? std::vector<std::string>{} : manager.launchctl.command());
    const vexa_testing::flag_switch modern(k_modern, true);
    const std::string thrown =
        vexa_testing::thrown_text([&] { osx::launchd::install_daemon(k_label, {"/daemon/vskr_daemon"}); });
    if (c.thrown == "@open") {
      EXPECT_NE(thrown.find(path), std::string::npos) << thrown;
    } else {
      EXPECT_EQ(thrown, c.thrown);
    }
    EXPECT_TRUE(manager.launchctl.calls().empty());
  }
}

TEST(daemon_job, deleting_job_files) {
  struct Case {
    const char* name;
    bool in_process;
    bool file_there;
    // The stand-in for "/bin/rm" answers with this exit code.
    int rm_exit;
    std::vector<args> rm_calls;
    std::vector<int64_t> pauses;
    bool file_left;
    std::string last_line;
  };
  const Case cases[] = {
      {"in process", true, true, 0, {}, {}, false, "launchd: del: @job"},
      {"in process, a missing file is logged", true, false, 0, {}, {}, false, "@error"},
      {"through rm, then a pause", false, true, 0, {{"-fr", k_job}}, {100}, true, "launchd: pause 100 ms"},
      {"through rm, whose failure is ignored", false, true, 1, {{"-fr", k_job}}, {100}, true,
       "launchd: pause 100 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_manager manager;
    const std::string path = osx::launchd::daemon_job_file(k_label);
    if (c.file_there) vexa_testing::write_file(path, "a job file\n");
    platform_testing::recording_stub rm(manager.root.path(), "rm");
    rm.script({stub_answer::exit(c.rm_exit)});
    const platform::system_program_override rm_command("/bin/rm", rm.command());
    const vexa_testing::flag_switch in_process(k_delete_in_process, c.in_process);
    vexa_testing::manual_clock clock;
    const vexa_testing::log_catcher log({"launchd: "});

    const jobs_testing::clocked_outcome outcome =
        jobs_testing::run_clocked(clock, log, [&] { osx::launchd::delete_job_file(path); });

    EXPECT_EQ(outcome.thrown, "no exception");
    EXPECT_EQ(jobs_testing::recorded_args(rm, c.rm_calls.size()), with_job_path(c.rm_calls, path));
    EXPECT_EQ(outcome.pauses, c.pauses);
    EXPECT_EQ(vexa::file_exists(path), c.file_left);
    const std::vector<std::string> lines = log.snapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "launchd: del: " + path);
    if (c.last_line == "@error") {
      EXPECT_EQ(lines.back().rfind("launchd: error: ", 0), 0u) << lines.back();
      EXPECT_NE(lines.back(), "launchd: error: NA");
    } else {
      EXPECT_EQ(lines.back(), c.last_line == "launchd: del: @job" ? "launchd: del: " + path : c.last_line);
    }
  }
}

}  // namespace
