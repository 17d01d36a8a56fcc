#include "recording/naming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files/fs.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "environment_value.h"
#include "naming_seams.h"
#include "recording/recording_plugin.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "two_sides.h"

namespace {

using quor_recording::expand_template;
using quor_recording::open_recording_file;
using quor_recording::recording_variables;
using quor_recording::variables;

constexpr const char* k_readable_timestamp = "2021-08-31 QUORLUMVAR-5838 recording filename human readable timestamp";
constexpr const char* k_disable_recording = "2021-09-16 QUORLUMVAR-5858 disable session recording";

// 5 March 2024, 12:00:00 UTC.
constexpr int64_t k_now = 1709640000;

int64_t fixed_clock() { return k_now; }
// Half a minute later on every reading.
std::atomic<int64_t> g_running_seconds{k_now};
int64_t running_clock() { return g_running_seconds.fetch_add(30); }

// The local time of the process in zone while the object lives.
class time_zone {
public:
  explicit time_zone(const char* zone) {
    value_.emplace("TZ", zone);
    ::tzset();
  }
  ~time_zone() {
    value_.reset();
    ::tzset();
  }
  time_zone(const time_zone&) = delete;
  time_zone& operator=(const time_zone&) = delete;

private:
  std::optional<environment_value> value_;
};

// Hidden names too: a name may start with a dot.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// A session program on the computer "studio" at noon UTC of 5 March 2024,
// three hours east of UTC, its desktop in a folder of the test, and the
// process-wide file number at its start.
class Naming : public ::testing::Test {
protected:
  Naming() : home_("HOME", folder_.file("home")), zone_("XST-3") {
    // The settings' types and defaults, as the host has them.
    static const bool described = [] {
      two_sides::add_schema("recording", &quor_recording::info_packet);
      return true;
    }();
    (void)described;
    quor_recording::set_clock_for_tests(&fixed_clock);
    quor_recording::set_host_name_for_tests("studio");
    quor_recording::reset_file_number_for_tests();
  }
  ~Naming() override {
    quor_recording::set_host_name_for_tests("");
    quor_recording::set_clock_for_tests(nullptr);
  }
  void set_state(const std::string& key, const std::string& value) {
    ASSERT_TRUE(plugin::state_set(side_.root(), key, two_sides::text(value)));
  }
  // The opened file's name, empty when none was opened; the file is closed.
  std::string open(const std::string& destination, const std::string& file_template) {
    std::unique_ptr<vexa::xfile> file =
        open_recording_file(recording_variables(side_.program()), destination, file_template, side_.program());
    return file ? file->path() : std::string();
  }
  std::string desktop() const { return folder_.file("home") + "/Desktop"; }

  vexa_testing::temp_folder folder_;
  environment_value home_;
  time_zone zone_;
  two_sides::side side_{false};
};

TEST_F(Naming, TheVariablesDescribeTheSessionFromItsState) {
  quor_recording::set_host_name_for_tests("studio.lab.example");
  set_state("type", "desk");
  set_state("session_params.grid_string", "grid.example:443");
  set_state("session_params.sid_string", "s-42");
  set_state("session_params.code", "123456789");
  set_state("sysinfo.simple.host", "peer-pc");
  const struct {
    bool readable;
    variables expected;
  } cases[] = {
      {true,
       {{"MODULE", "QuorLumvar"},
        {"TIME", "1709640000"},
        {"HOST", "studio"},
        {"HOSTNAME", "lab.example\\studio"},
        {"TIME_LOCAL", "2024_03_05_15_00_00"},
        {"TIME_UTC", "2024_03_05_12_00_00"},
        {"TIMESTAMP", "1709640000"},
        {"LOCATION", "desk"},
        {"GRID", "grid.example:443"},
        {"SESSION", "s-42"},
        {"QUORUSER", ""},
        {"CODE", "123456789"},
        {"REMOTE_HOST", "peer-pc"}}},
      {false,
       {{"MODULE", "QuorLumvar"},
        {"TIME", "1709640000"},
        {"HOST", "studio"},
        {"HOSTNAME", "lab.example\\studio"},
        {"LOCATION", "desk"},
        {"GRID", "grid.example:443"},
        {"SESSION", "s-42"},
        {"QUORUSER", ""},
        {"CODE", "123456789"},
        {"REMOTE_HOST", "peer-pc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readable);
    const vexa_testing::flag_switch readable(k_readable_timestamp, c.readable);
    EXPECT_EQ(recording_variables(side_.program()), c.expected);
  }
  quor_recording::set_host_name_for_tests("studio");
  EXPECT_EQ(recording_variables(side_.program()).at("HOSTNAME"), "\\studio");
}

TEST_F(Naming, TemplatesExpandAsTheRulesSay) {
  const variables vars = {{"HOST", "studio"},      {"CODE", "123456789"},   {"QUORUSER", ""},
                          {"AGAIN", "$[HOST]"},    {"LOOP", "a$[LOOP]"},    {"EMPTY", ""}};
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"$[CODE]__$[QUORUSER]", "123456789_"},
      {"$[NOPE]x", "x"},
      {"$[HOST", "studio"},
      {"$[HOST]-$[HOST", "studio-studio"},
      {"$[AGAIN].log", "studio.log"},
      {"$[host]", ""},
      {"a___b____c", "a__b__c"},
      {"$[EMPTY]]", "]"},
      {"no references", "no references"},
      // A value that keeps referring to itself ends after twenty rounds.
      {"$[LOOP]", std::string(20, 'a') + "$[LOOP]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_template(c.text, vars), c.expected);
  }
}

TEST_F(Naming, TheDesktopTakesNumberedFilesOfTheHostAndTheDay) {
  const vexa_testing::log_catcher log({"recording: "});
  EXPECT_EQ(open("", ""), desktop() + "/studio-2024-03-05-1.qsr");
  EXPECT_EQ(open("", ""), desktop() + "/studio-2024-03-05-2.qsr");
  EXPECT_EQ(files_in(desktop()), (std::vector<std::string>{"studio-2024-03-05-1.qsr", "studio-2024-03-05-2.qsr"}));
  const std::vector<std::string> lines = log.snapshot();
  EXPECT_EQ(lines_with(lines, "starting recording: " + desktop() + "/studio-2024-03-05"), 2u);
  EXPECT_EQ(lines_with(lines, "using " + desktop() + "/studio-2024-03-05-2.qsr"), 1u);
}

TEST_F(Naming, TheSessionCodeNamesTheFileButStaysOutOfTheLog) {
  set_state("session_params.code", "123456789");
  const vexa_testing::log_catcher log({"recording: "});
  const std::string folder = folder_.file("coded");
  EXPECT_EQ(open(folder, "$[CODE]-$[HOST]"), folder + "/123456789-studio-1.qsr");
  const std::vector<std::string> lines = log.snapshot();
  EXPECT_EQ(lines_with(lines, "starting recording: " + folder + "/*-studio"), 1u);
  EXPECT_EQ(lines_with(lines, "using " + folder + "/*-studio-1.qsr"), 1u);
  EXPECT_EQ(lines_with(lines, "123456789"), 0u);
}

TEST_F(Naming, PastAHundredTakenNamesTheFileGetsTheTime) {
  const std::string folder = folder_.file("full");
  ::mkdir(folder.c_str(), 0700);
  for (int n = 1; n <= 100; ++n) {
    vexa_testing::write_file(folder + "/studio-2024-03-05-" + std::to_string(n) + ".qsr", "taken " + std::to_string(n));
  }
  EXPECT_EQ(open(folder, ""), folder + "/studio-2024-03-05-1709640000.qsr");
  // The search goes on from where it ended, for any name.
  EXPECT_EQ(open(folder, "other"), folder + "/other-101.qsr");
  EXPECT_EQ(vexa_testing::read_file(folder + "/studio-2024-03-05-7.qsr"), "taken 7");
  EXPECT_EQ(files_in(folder).size(), 102u);
}

TEST_F(Naming, TheEnvironmentFillsNamesThatNoVariableHas) {
  const environment_value sub("QUOR_RECORDING_SUB", "sub/inner");
  const environment_value name("QUOR_RECORDING_NAME", "call");
  const environment_value host("HOST", "elsewhere");
  EXPECT_EQ(open(folder_.file("$[QUOR_RECORDING_SUB]"), "$[QUOR_RECORDING_NAME]-$[HOST]"),
            folder_.file("sub/inner/call-studio-1.qsr"));
}

TEST_F(Naming, ValuesFromOutsideNameNoOtherFolderAndNoVariable) {
  const struct {
    const char* state;
    const char* variable;
  } cases[] = {
      {"type", "LOCATION"},
      {"session_params.grid_string", "GRID"},
      {"session_params.sid_string", "SESSION"},
      {"session_params.username", "QUORUSER"},
      {"session_params.code", "CODE"},
      {"sysinfo.simple.host", "REMOTE_HOST"},
  };
  const std::string folder = folder_.file("out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    set_state(c.state, "../up/$[HOST]");
    const std::string opened = open(folder, std::string("$[") + c.variable + "]");
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.substr(0, folder.size() + 1), folder + "/");
    EXPECT_EQ(opened.substr(folder.size() + 1, opened.rfind('-') - folder.size() - 1), ".._up_$_HOST]");
    set_state(c.state, "");
  }
  EXPECT_EQ(files_in(folder).size(), 6u);
  EXPECT_FALSE(vexa::file_exists(folder_.file("up")));
  // The same text in a variable of the process stays as it is.
  const environment_value local("QUOR_RECORDING_LOCAL", "in/$[HOST]");
  EXPECT_EQ(open(folder + "/$[QUOR_RECORDING_LOCAL]", "x"), folder + "/in/studio/x-6.qsr");
}

TEST_F(Naming, TheSettingForbidsRecordingOnlyWithTheFlag) {
  // Null: the setting holds its default.
  const struct {
    bool flag;
    const char* setting;
    bool allowed;
  } cases[] = {
      {true, "false", false},
      {true, "true", true},
      {true, nullptr, true},
      {false, "false", true},
  };
  int folders = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "default") + (c.flag ? " with the flag" : " without the flag"));
    const vexa_testing::flag_switch disable(k_disable_recording, c.flag);
    if (c.setting) {
      ASSERT_TRUE(side_.set_setting("recording.allow_recording", two_sides::text(c.setting)));
    } else {
      ASSERT_TRUE(
          side_.root().settings_erase("recording.allow_recording", plugin_abi::settings_origin::RunningSession));
    }
    EXPECT_EQ(quor_recording::allow_recording(side_.program()), c.allowed);
    const std::string folder = folder_.file("case-" + std::to_string(++folders));
    EXPECT_EQ(!open(folder, "").empty(), c.allowed);
    // A forbidden recording makes no folder either.
    EXPECT_EQ(vexa::file_exists(folder), c.allowed);
  }
}

TEST_F(Naming, AnUnwritableFolderEndsAfterTenAttempts) {
  const std::string blocker = folder_.file("blocker");
  vexa_testing::write_file(blocker, "a file, not a folder");
  {
    const vexa_testing::log_catcher log({"recording: "});
    EXPECT_EQ(open(blocker + "/inside", ""), "");
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_EQ(lines_with(lines, "starting recording: " + blocker + "/inside/studio-2024-03-05"), 1u);
    EXPECT_EQ(lines_with(lines, "retrying ..."), 10u);
    EXPECT_EQ(lines_with(lines, "using "), 0u);
  }
  // Every failed attempt moved the process-wide number on.
  EXPECT_EQ(open(folder_.file("writable"), ""), folder_.file("writable/studio-2024-03-05-11.qsr"));
}

TEST_F(Naming, FailedAttemptsStopOnceTwentySecondsHavePassed) {
  const std::string blocker = folder_.file("blocker");
  vexa_testing::write_file(blocker, "a file, not a folder");
  quor_recording::set_clock_for_tests(&running_clock);
  const vexa_testing::log_catcher log({"recording: "});
  EXPECT_EQ(open(blocker + "/inside", ""), "");
  const std::vector<std::string> lines = log.snapshot();
  EXPECT_EQ(lines_with(lines, "retrying ..."), 1u);
  EXPECT_EQ(lines_with(lines, "was not able to open recording in 15s!!"), 1u);
}

TEST_F(Naming, SessionsOpeningAtOnceNeverShareAName) {
  constexpr int k_sessions = 8;
  const std::string folder = folder_.file("shared");
  std::vector<std::string> opened(k_sessions);
  std::vector<std::thread> sessions;
  for (int i = 0; i < k_sessions; ++i) {
    sessions.emplace_back([&, i] { opened[static_cast<size_t>(i)] = open(folder, "same"); });
  }
  for (std::thread& session : sessions) session.join();
  const std::set<std::string> distinct(opened.begin(), opened.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(k_sessions));
  EXPECT_EQ(distinct.count(""), 0u);
  EXPECT_EQ(files_in(folder).size(), static_cast<size_t>(k_sessions));
}

}  // namespace
