#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../launchd/job_clock.h"
#include "base/core/exception.h"
#include "base/system/process.h"
#include "base/text/encoding.h"
#include "daemon/commands.h"
#include "daemon/daemon_main.h"
#include "daemon/helper_service.h"
#include "daemon/launchd_jobs.h"
#include "daemon/package.h"
#include "daemon_testing/platform_root.h"
#include "platform/system_programs.h"
#include "platform_testing/recording_stub.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// The daemon as the tool reaches it: every call is noted, the answers are
// the case's.
struct scripted_daemon : daemon_client::ifc {
  bool installed = false;
  int64_t protocol = 1;
  std::string versions = "1,2";
  bool version_fails = false;
  bool check_fails = false;
  strings calls;

  bool check(const std::string& package_id) override {
    calls.push_back("check " + package_id);
    if (check_fails) throw vexa::exception("unknown package (line:5)");
    return installed;
  }
  std::string install(const std::string& package_file, bool& flag) override {
    calls.push_back("install " + fs::path(package_file).filename().string());
    flag = true;
    return "installed-id";
  }
  std::string start(const std::string& instance_id, const std::string& package_id, const std::string& command_id,
                    const std::map<std::string, std::string>& options, int32_t& result,
                    const daemon_client::ifc_caller_info& caller) override {
    std::string call = "start " + instance_id + " " + package_id + " " + command_id;
    for (const auto& [key, value] : options) call += " [" + key + "=" + value + "]";
    if (caller.handle != 0 || caller.pid != 0) call += " with caller";
    calls.push_back(call);
    result = 7;
    return "agent.dat";
  }
  void delete_instance(const std::string& instance_id) override { calls.push_back("delete " + instance_id); }
  std::string version(int64_t& number, std::string& info, std::string* runtime_path) override {
    calls.push_back(runtime_path ? "version runtime" : "version");
    if (version_fails) throw vexa::exception("cannot connect to ipc (line:99)");
    number = protocol;
    info = "Compiled date X";
    if (runtime_path) *runtime_path = "/rt";
    return versions;
  }
};

// The elevation path's first line: the tool installs.
constexpr char k_installing[] = "install_service: requesting elavate ...";

std::string base64(const std::string& bytes) {
  return xstd::encode_base64(bytes.data(), bytes.size(), xstd::base64_encoding).to_string();
}

class Tool : public ::testing::Test {
protected:
  void SetUp() override { previous_ = daemon_client::replace_default(&daemon_); }
  void TearDown() override { daemon_client::replace_default(previous_); }

  // A package description of the daemon's form; complete = false leaves
  // its files out.
  std::string package(const std::string& name, bool complete = true) const {
    const std::string path = folder_.file(name);
    vexa_testing::write_file(path, std::string(R"({"version":"1",)") + (complete ? R"("files":["x"],)" : "") +
                                       R"("commands":{"run":{"binary":"x"}},"signature":")" + base64(name) +
                                       R"("})");
    return path;
  }
  std::string id_of(const std::string& path) const {
    return daemon_impl::package_id(daemon_impl::read_package(path));
  }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path() + "/root", ::getuid()};
  // The job manager's programs answer at once; whatever installs or
  // removes the service does it under the root above.
  platform_testing::recording_stub launchctl_{folder_.path(), "launchctl"};
  platform::system_program_override launchctl_program_{"/bin/launchctl", launchctl_.command()};
  // Nobody here is root. No launcher lies beside this test program, so
  // that an installation ends in its refusal before anybody is asked.
  daemon_service::user_ids_override ids_{{501, 501}};
  size_t elevations_ = 0;
  daemon_service::elevation_runner_override runner_{[this](const strings&) {
    ++elevations_;
    return platform::elevated_result{};
  }};
  scripted_daemon daemon_;
  daemon_client::ifc* previous_ = nullptr;
};

TEST_F(Tool, ArgumentLists) {
  const std::string out = folder_.file("out.txt");
  const std::string pkg = package("pkg.json");
  const std::string pkg_id = id_of(pkg);
  const std::string incomplete_pkg = package("incomplete.json", false);
  const std::string instance_options = std::string("gui=0&session=") + std::to_string(::getsid(0)) +
                                       "&system=" + (::getuid() == 0 || ::geteuid() == 0 ? "true" : "false");
  const std::string no_file = "(no file)";

  struct Case {
    const char* name;
    strings arguments;
    int exit_code;
    std::string output;   // the output file's content, or no_file
    strings calls;        // the daemon's calls in order
    strings lines;        // log lines, each one of the log's
    std::vector<int64_t> pauses{};
    bool sudo_flag = false;
    bool second_generation = false;
    std::function<void(scripted_daemon&)> script{};
    std::optional<daemon_service::user_ids> ids{};
  };
  const Case cases[] = {
      {"check, installed", {"--output", out, "--package-check", pkg}, 0, "1\n" + pkg_id, {"check " + pkg_id},
       {"vskr_daemon: package: " + pkg_id + " installed: 1"}, {}, false, false,
       [](scripted_daemon& d) { d.installed = true; }},
      {"check, not installed", {"--output", out, "--package-check", pkg}, 0, "0\n" + pkg_id, {"check " + pkg_id},
       {"vskr_daemon: package: " + pkg_id + " installed: 0"}},
      {"check without output file", {"--package-check", pkg}, 0, no_file, {"check " + pkg_id}, {}},
      {"a package without files is refused before the daemon is asked", {"--package-check", incomplete_pkg}, 202,
       no_file, {}, {"vskr_daemon: exception: files are missing (line:101)"}},
      {"verify refuses it too", {"--package-verify", incomplete_pkg}, 202, no_file, {},
       {"vskr_daemon: exception: files are missing (line:101)"}},
      {"install", {"--output", out, "--package-install", pkg}, 0, "1\ninstalled-id", {"install pkg.json"},
       {"vskr_daemon: package id: installed-id"}},
      {"verify asks no daemon", {"--package-verify", pkg}, 0, no_file, {}, {"vskr_daemon: looks ok"}},
      {"issues: none here", {"--output", out, "--check-issues"}, 0, "1\n", {}, {"vskr_daemon: issues: "}},
      {"the last output stays", {"--output", out, "--package-check", pkg, "--check-issues"}, 0, "1\n",
       {"check " + pkg_id}, {}},
      {"a failed daemon call ends the tool, earlier output stays",
       {"--output", out, "--check-issues", "--package-check", pkg, "--instance-delete", "i1"}, 202, "1\n",
       {"check " + pkg_id}, {"vskr_daemon: exception: unknown package (line:5)"}, {}, false, false,
       [](scripted_daemon& d) { d.check_fails = true; }},
      {"daemon info", {"--output", out, "--daemon-info"}, 0, "1\n1\n/rt\nCompiled date X\n1,2", {"version runtime"},
       {"vskr_daemon: version: 1 info: Compiled date X runtime: /rt proto: 1,2"}},
      {"instance flags", {"--output", out, "--instance-flags"}, 0, "1\n" + instance_options, {},
       {"vskr_daemon: options: " + instance_options}},
      {"delete", {"--instance-delete", "i9"}, 0, no_file, {"delete i9"}, {}},
      {"start with decoded options, then the tool ends",
       {"--instance-start", "i1", "p1", "c1", "a=1&b=x%20y", "--bogus"}, 0, no_file,
       {"start i1 p1 c1 [a=1] [b=x y]"}, {"vskr_daemon: agent start finished with exit code: 7 agnt file: agent.dat"}},
      {"start with three values sends nothing", {"--instance-start", "i1", "p1", "c1"}, 202, no_file, {},
       {"vskr_daemon: exception: :Error in 'cmdline_inc'"}},
      {"an option without its value", {"--output"}, 202, no_file, {}, {"vskr_daemon: exception: :Error in 'cmdline_inc'"}},
      {"an unknown argument", {"--instance-delete", "i1", "--bogus", "--instance-delete", "i2"}, 202, no_file,
       {"delete i1"}, {"vskr_daemon: exception: unknown command line argument (line:197)"}},
      {"sleep 2 s on the clock", {"--sleep", "2"}, 0, no_file, {}, {}, {2000}},
      {"sleep past 32 bits of microseconds", {"--sleep", "5000", "--sleep", "4294967295"}, 0, no_file, {}, {},
       {5000000, 4294967295000}},
      {"sleep without a number", {"--sleep", "abc"}, 202, no_file, {},
       {"vskr_daemon: exception: invalid timeout (line:193)"}},
      {"--sudo is unknown with its flag off", {"--sudo"}, 202, no_file, {},
       {"vskr_daemon: exception: unknown command line argument (line:197)"}},
      {"--sudo by a user", {"--sudo", "--instance-delete", "i1"}, 88, no_file, {}, {"vskr_daemon: not admin: 501,1000"},
       {}, true, false, nullptr, daemon_service::user_ids{501, 1000}},
      {"--sudo with an effective root only", {"--sudo"}, 88, no_file, {}, {"vskr_daemon: not admin: 501,0"}, {}, true,
       false, nullptr, daemon_service::user_ids{501, 0}},
      {"--sudo as root goes on", {"--sudo", "--instance-delete", "i1"}, 0, no_file, {"delete i1"}, {}, {}, true, false,
       nullptr, daemon_service::user_ids{0, 0}},
      {"a good daemon is kept", {"--service-check", "--service-install"}, 0, no_file, {"version"}, {}, {}, false, true},
      {"a daemon without version 2 is replaced", {"--service-check", "--service-install"}, 1002, no_file, {"version"},
       {"vskr_daemon: daemon proto is not sufficient: 1", k_installing}, {}, false, true,
       [](scripted_daemon& d) { d.versions = "1"; }},
      {"the first generation keeps a daemon with version 1", {"--service-check", "--service-install"}, 0, no_file,
       {"version"}, {}, {}, false, false, [](scripted_daemon& d) { d.versions = "1"; }},
      {"another protocol is replaced", {"--service-check", "--service-install"}, 1002, no_file, {"version"},
       {k_installing}, {}, false, false, [](scripted_daemon& d) { d.protocol = 2; }},
      {"an unreachable daemon is replaced", {"--service-check", "--service-install"}, 1002, no_file, {"version"},
       {k_installing}, {}, false, false, [](scripted_daemon& d) { d.version_fails = true; }},
      {"install without the check asks no daemon",
       {"--domain", "d", "--username", "u", "--password", "secret", "--service-install"}, 1002, no_file, {},
       {k_installing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out);
    daemon_ = scripted_daemon{};
    if (c.script) c.script(daemon_);
    elevations_ = 0;
    vexa_testing::flag_switch sudo("2020-02-04 LIB-1075 run service install as root", c.sudo_flag);
    vexa_testing::flag_switch generation("2021-07-21 LIB-1191 raise daemon version on unix", c.second_generation);
    std::optional<daemon_service::user_ids_override> ids;
    if (c.ids) ids.emplace(*c.ids);
    vexa_testing::manual_clock clock;
    vexa_testing::log_catcher log;
    int exit_code = -1;
    const std::vector<int64_t> pauses =
        jobs_testing::run_clocked(clock, log, [&] { exit_code = daemon_service::tool_main(c.arguments); }).pauses;
    EXPECT_EQ(exit_code, c.exit_code);
    EXPECT_EQ(fs::exists(out) ? vexa_testing::read_file(out) : no_file, c.output);
    EXPECT_EQ(daemon_.calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
    for (const std::string& line : c.lines)
      EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), line), log.lines.end()) << line;
    // An installation was tried exactly where the case expects one.
    const bool installs = std::find(c.lines.begin(), c.lines.end(), k_installing) != c.lines.end();
    EXPECT_EQ(std::find(log.lines.begin(), log.lines.end(), k_installing) != log.lines.end(), installs);
    EXPECT_EQ(elevations_, 0u);
    for (const std::string& line : log.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// "--service-remove" removes both jobs in this process and ends with the
// removal's result.
TEST_F(Tool, ServiceRemoveRemovesInProcess) {
  const std::string daemon_job = osx::launchd::daemon_job_file("com.vskr_daemon.helper_service");
  const std::string agent_job = osx::launchd::agent_job_file("com.vskr_daemon.helper_agent");
  for (const std::string& job : {daemon_job, agent_job}) {
    fs::create_directories(fs::path(job).parent_path());
    vexa_testing::write_file(job, "<plist/>");
  }
  vexa_testing::manual_clock clock;
  vexa_testing::log_catcher log;
  int exit_code = -1;
  jobs_testing::run_clocked(clock, log, [&] { exit_code = daemon_service::tool_main({"--service-remove", "--bogus"}); });
  EXPECT_EQ(exit_code, 0);
  EXPECT_FALSE(fs::exists(daemon_job));
  EXPECT_FALSE(fs::exists(agent_job));
  EXPECT_FALSE(launchctl_.calls().empty());
}

// The tool as a person calls it: the program without arguments, its
// messages on the terminal as they are.
TEST(ToolProgram, WithoutArgumentsPrintsBuildAndUsage) {
  vexa_testing::temp_folder folder;
  const std::string runtime = folder.file("run");
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string errors = folder.file("stderr.txt");
  vexa::process program("sh", {"-c", "exec env VSKR_DAEMON_TEST_ROOT=\"$1\" XDG_RUNTIME_DIR=\"$2\" \"$0\" 2>\"$3\"",
                               VSKR_DAEMON_TEST_PROGRAM, folder.path(), runtime, errors});
  program.close_write();
  std::string out;
  while (program.read(&vexa::process::string_reader, &out, 60)) {
  }
  int64_t status = -1;
  ASSERT_TRUE(program.wait(60, &status));
  EXPECT_EQ(status, 202);

  std::vector<std::string> lines;
  std::istringstream text(vexa_testing::read_file(errors));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const auto build = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& line) { return line.rfind("vskr_daemon: Build : ", 0) == 0; });
  ASSERT_NE(build, lines.end());
  EXPECT_TRUE(std::regex_match(*build, std::regex("vskr_daemon: Build : (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                                                  "[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                                                  "20[0-9]{2}")))
      << *build;
  const strings usage = {
      "Usage",
      " --output [output file]",
      "  dump output of next commands in file",
      " --service-remove",
      "  removes the service",
      " --service-install",
      "  (re)installs the service",
      " --package-install [pkg_file_to_install]",
      "  installs the package by contacting vskr_daemon",
      " --package-check [pkg_to_check]",
      "  checks the package by contacting vskr_daemon",
      " --package-verify [pkg_to_check]",
      "  checks the package without contacting vskr_daemon",
      " --instance-start [instance_id] [pkg_id] [command_id] [cgi instance options]",
      "  starts specified command from with installed package with specified options",
      " --instance-delete [instance_id]",
      "  removes instance_id. associated process will not be monitored any more",
      " --daemon-info",
      "  get installed daemon info",
      " --instance-options",
      "  returns current executable running options",
      " --check-issues",
      "  returns possible issues found with running the vskr_daemon",
  };
  strings printed(build + 1, std::min(lines.end(), build + 1 + static_cast<ptrdiff_t>(usage.size())));
  strings expected;
  for (const std::string& line : usage) expected.push_back("vskr_daemon: " + line);
  EXPECT_EQ(printed, expected);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "vskr_daemon: exception: :Error in 'main'"), lines.end());
  // Every line the tool printed is a message as it stands.
  for (const std::string& line : lines) EXPECT_FALSE(std::regex_search(line, std::regex("^[0-9]{4}-"))) << line;
}

}  // namespace
