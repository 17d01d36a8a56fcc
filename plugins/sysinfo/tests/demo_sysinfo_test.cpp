// The system information plug-in between two session demo programs that
// meet over a local grid whose server lists it: each program has a home,
// a runtime folder (its instance folder) and a PATH of its own, where a
// recording xdg-open stands first and the report program after it. The
// client asks for the desk's report and log below its session's "sysinfo"
// node, tracks the desk's figures and reads the desk's summary there.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/system/platform.h"
#include "demo_process.h"
#include "grid_process.h"
#include "report_files.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using demo_program::demo_process;
using demo_program::lines_after;

template <typename Condition>
bool eventually(Condition condition) {
  return vexa_testing::eventually(condition, std::chrono::minutes(2), std::chrono::milliseconds(50));
}

class DemoSysinfo : public testing::Test {
protected:
  DemoSysinfo() {
    for (const char* side : {"desk", "client"}) {
      for (const char* folder : {"/bin", "/run", "/tmp"}) fs::create_directories(home(side) + folder);
      fs::permissions(home(side) + "/run", fs::perms::owner_all, fs::perm_options::replace);
      sysinfo_testing::write_recording_opener(home(side) + "/bin", opened(side));
    }
  }

  std::string home(const std::string& side) const { return folder_.file(side); }
  std::string instance(const std::string& side) const { return home(side) + "/run/quoronline"; }
  std::string opened(const std::string& side) const { return home(side) + "/opened"; }
  std::string desk_log() const { return home("desk") + "/trace.out"; }

  std::unique_ptr<demo_process> start(const std::string& side, std::vector<std::string> args) {
    const char* path = ::getenv("PATH");
    const demo_program::scoped_environment in({{"HOME", home(side)},
                                               {"TMPDIR", home(side) + "/tmp"},
                                               {"XDG_RUNTIME_DIR", home(side) + "/run"},
                                               {"PATH", sysinfo_testing::path_with(home(side) + "/bin", path ? path : "")}});
    args.insert(args.begin(), side);
    args.push_back("--quiet");
    return std::make_unique<demo_process>(grid_, args, folder_.file(side + ".out"));
  }
  std::string both() const {
    return demo_program::both_sides(desk_, client_);
  }

  const vexa_testing::temp_folder folder_;
  net_test::grid_process grid_{demo_program::grid_scenario("sysinfo_session.json")};
  std::unique_ptr<demo_process> desk_;
  std::unique_ptr<demo_process> client_;
};

TEST_F(DemoSysinfo, TheClientGetsTheDesksSummaryReportLogAndFigures) {
  ASSERT_NE(grid_.port(), 0) << grid_.errors();
  desk_ = start("desk", {"--log-file", desk_log()});
  const std::string code_line = desk_->wait_for_line("code ");
  ASSERT_FALSE(code_line.empty()) << both();
  client_ = start("client", {"--code", code_line.substr(5), "--print-state", "sysinfo.simple.host", "--call",
                             "sysinfo", "sysinfo.detailed_report", "null", "--call", "sysinfo",
                             "sysinfo.remote_log", "null", "--call", "sysinfo", "sysinfo.tracking", "\"enable\"",
                             "--print-state", "sysinfo.tracking_data.high"});

  std::string host, domain;
  xstd::get_hostname(host, domain);
  EXPECT_FALSE(client_->wait_for_line("state sysinfo.simple.host \"" + host + "\"").empty()) << both();
  EXPECT_FALSE(client_->wait_for_line("call sysinfo.detailed_report 1").empty()) << both();

  const std::string report = instance("client") + "/remote_info.txt";
  const std::string log = instance("client") + "/remote_log.txt";
  // Both open once written, in the order they come: the desk makes the
  // report apart from answering the log.
  EXPECT_TRUE(eventually([&] {
    const std::string calls = vexa_testing::read_file(opened("client"));
    return calls == report + "\n" + log + "\n" || calls == log + "\n" + report + "\n";
  })) << vexa_testing::read_file(opened("client")) << both();
  const std::string text = vexa_testing::read_file(report);
  EXPECT_NE(text.find(host), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n"), std::string::npos);

  // The client polls the desk's figures.
  const std::string high = client_->wait_for_line("state sysinfo.tracking_data.high {");
  EXPECT_NE(high.find("\"cpu_usage\""), std::string::npos) << both();
  EXPECT_NE(high.find("\"memory\""), std::string::npos) << both();

  // The desk's own lines, then its counters and flags, which it wrote when
  // asked.
  const std::string lines = vexa_testing::read_file(log);
  const size_t counters = lines.find("\"sysinfo_socket_count\"");
  ASSERT_NE(counters, std::string::npos) << lines.substr(0, 2000);
  EXPECT_NE(lines.find("flag: [", counters), std::string::npos);
  EXPECT_LT(lines.find("initialized socket compatmode:0"), counters);
  EXPECT_FALSE(fs::exists(opened("desk")));

  ::kill(desk_->pid(), SIGTERM);
  EXPECT_EQ(desk_->wait_for_exit(), 0) << both();
  EXPECT_EQ(client_->wait_for_exit(), 0) << both();
}

}  // namespace
