#include "update/crash/error_report_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/config/config_store.h"
#include "base/crash/crash.h"
#include "base/files/fs.h"
#include "base/text/url.h"
#include "../support/compact_file.h"
#include "grid_process.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "update/crash/error_report_watch.h"

namespace {

using vexa_testing::temp_folder;

const char k_minimize_flag[] = "2021-10-01 LIB-1206 minimize small error report before send";

// The user's side of the upload, as a test drives it: how the question is
// answered and what the upload told it.
struct recorded_upload : vexa::error_reporting_cb {
  enum class answer { yes, declined, never };

  explicit recorded_upload(answer how, int polls_before = 0) : how(how), polls_before(polls_before) {
    set_state = &on_state;
    set_progress = &on_progress;
    extra_info = &on_extra;
    options = &on_options;
  }

  static recorded_upload& of(vexa::error_reporting_cb* record) { return *static_cast<recorded_upload*>(record); }

  static bool on_state(vexa::error_reporting_cb* record, int state) {
    recorded_upload& self = of(record);
    const std::lock_guard<std::mutex> hold(self.mutex);
    if (state == requesting_local) {
      // Polled until answered: recorded once, counted each time.
      if (self.polls++ == 0) self.states.push_back(state);
      return self.how != answer::never && self.polls > self.polls_before;
    }
    self.states.push_back(state);
    return state != checking_local || self.how == answer::yes;
  }
  static void on_progress(vexa::error_reporting_cb* record, int per_mille) {
    recorded_upload& self = of(record);
    const std::lock_guard<std::mutex> hold(self.mutex);
    self.progress.push_back(per_mille);
  }
  static std::string on_extra(vexa::error_reporting_cb*) { return "extra:text\n"; }
  static void on_options(vexa::error_reporting_cb* record, const std::map<std::string, std::string>& options) {
    recorded_upload& self = of(record);
    const std::lock_guard<std::mutex> hold(self.mutex);
    self.options_seen = options;
  }

  std::vector<int> states_seen() {
    const std::lock_guard<std::mutex> hold(mutex);
    return states;
  }

  const answer how;
  const int polls_before;
  std::mutex mutex;
  std::vector<int> states;
  std::vector<int> progress;
  std::map<std::string, std::string> options_seen;
  int polls = 0;
};

recorded_upload* g_record = nullptr;
vexa::error_reporting_cb* record_source() { return g_record; }

bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class error_report_upload : public ::testing::Test {
protected:
  error_report_upload() : roots(home.file("user"), home.file("machine")) {
    vexa::create_directory(folder());
    write("prog.1.crash", "full report");
    write("prog.1.minicrash", "agent:prog 4.4\nsignal 11\n");
    write("prog.out", "trace lines");
    write("prog.dmp", "dump bytes");
    // A link among the crash files is never collected.
    EXPECT_EQ(::symlink((folder() + "/prog.out").c_str(), (folder() + "/link.dmp").c_str()), 0);
  }
  ~error_report_upload() override { g_record = nullptr; }

  std::string folder() const { return runtime.file("instance"); }
  void write(const std::string& name, const std::string& content) const {
    vexa_testing::write_file(folder() + "/" + name, content);
  }

  // Arms reporting as the program does, which writes the state file, and
  // disarms again: the upload runs in a process without a crash call.
  std::string arm(const std::string& connect, const std::string& options,
                  const std::string& kinds = "dmp#out#txt#minicrash#crash") const {
    vexa::error_reporting_watch("/bin/true", "", connect, options, "", "Quor_Lumvar_4.4.2234.2", folder(), kinds);
    vexa::error_reporting_clean();
    return folder() + "/error_rpt.dat";
  }
  std::string arm(const net_test::grid_process& grid, const std::string& kinds = "dmp#out#txt#minicrash#crash") {
    bounds.connect = target(grid);
    return arm(bounds.connect,
               vexa::cgi_get_param({{"force", "direct"}, {"key_cs", grid.relay_key()}}, vexa::urlencode_strict),
               kinds);
  }
  static std::string target(const net_test::grid_process& grid) {
    return "127.0.0.1:" + std::to_string(grid.port());
  }

  bool check(recorded_upload* record, const std::vector<std::string>& args) {
    g_record = record;
    return vexa::error_reporting_check(&record_source, args, bounds);
  }
  bool check(recorded_upload* record, const std::string& state_file) {
    return check(record, {"quorlumvar", "--upload-error-report", state_file});
  }

  static std::string grid_scenario(const std::string& settings) {
    return R"({"channels": {"CRASHDUMPS": "crashdumps"}, "crashdumps": )" + settings + "}";
  }

  temp_folder home;
  vexa_testing::config_roots roots;
  temp_folder runtime;
  vexa::error_report_bounds bounds{runtime.path(), "", 0, {}};
  const std::string compact = folder() + "/Quor_Lumvar_4_4_2234_2.gzt";
};

TEST_F(error_report_upload, RunsAgainstTheServer) {
  using answer = recorded_upload::answer;
  constexpr int done = 6, cleanup = 8;
  struct Case {
    const char* name;
    std::string settings;
    answer how;
    int polls_before;
    std::vector<int> states;
    bool sent;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"an accepted report goes up once the user agrees", "{}", answer::yes, 0, {0, 1, 3, 4, 5, done, cleanup}, true,
       {"got accept_crashdumps age=0 ret size 1", "sending next file 0", "file 1 received"}},
      {"the question stays open until the user answers", "{}", answer::yes, 3, {0, 1, 3, 4, 5, done, cleanup}, true,
       {}},
      {"the server's options reach the record", R"({"opts": {"level": "2"}})", answer::yes, 0,
       {0, 1, 3, 4, 5, done, cleanup}, true, {"got options: level=2"}},
      {"an error for the file still moves on", R"({"files": {"1": "error"}})", answer::yes, 0,
       {0, 1, 3, 4, 5, done, cleanup}, true, {"file 1 error"}},
      {"a declined report sends nothing", "{}", answer::declined, 0, {0, 1, 3, 4, done, cleanup}, false, {}},
      {"a server that accepts nothing never asks", R"({"accept": [0]})", answer::yes, 0, {0, 1, done, cleanup}, false,
       {"server doesnt accept any info"}},
      {"a wrong id count ends without asking", R"({"accept": [1, 2]})", answer::yes, 0, {0, 1, done, cleanup}, false,
       {"got accept_crashdumps age=0 ret size 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every grid has keys of its own, which a connection stores.
    temp_folder case_home;
    const vexa_testing::config_roots case_roots(case_home.file("user"), case_home.file("machine"));
    net_test::grid_process grid(grid_scenario(c.settings));
    ASSERT_NE(grid.port(), 0) << grid.errors();
    const std::string state_file = arm(grid, "dmp#minicrash");
    recorded_upload record(c.how, c.polls_before);
    std::vector<std::string> log;
    {
      vexa_testing::log_catcher catcher({"error_reporting"});
      EXPECT_TRUE(check(&record, state_file));
      log = catcher.snapshot();
    }
    EXPECT_EQ(record.states, c.states);
    for (const std::string& line : c.lines) EXPECT_TRUE(has(log, line)) << line;
    EXPECT_FALSE(has(log, "exception"));
    EXPECT_FALSE(vexa::file_exists(state_file));
    // The collected files stay; the compact file goes once it is sent.
    EXPECT_TRUE(vexa::file_exists(folder() + "/prog.1.minicrash"));
    EXPECT_EQ(vexa::file_exists(compact), !c.sent);
    if (c.polls_before > 0) {
      EXPECT_GT(record.polls, c.polls_before);
    }

    const std::vector<std::string> offers = net_test::grid_events(
        grid, "e['event'] == 'crashdump_offer'", "e['count'], e['offers'][0]['file'], repr(e['summary'])");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0], "1 Quor_Lumvar_4_4_2234_2.gzt 'agent:prog 4.4\\nsignal 11\\nextra:text\\n'");
    const std::vector<std::string> files =
        net_test::grid_events(grid, "e['event'] == 'crashdump_file'", "e['path']");
    ASSERT_EQ(files.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(record.progress.back(), 1000);
    EXPECT_EQ(update_testing::compact_file_records(files[0]),
              (std::vector<std::string>{folder() + "/prog.dmp 10 64756d70206279746573",
                                        folder() + "/prog.1.minicrash 25 6167656e743a70726f6720342e340a7369676e616c2031310a"}));
    if (c.settings.find("opts") != std::string::npos) {
      EXPECT_EQ(record.options_seen, (std::map<std::string, std::string>{{"level", "2"}}));
    }
  }
}

TEST_F(error_report_upload, ClosedChannelEndsTheUploadAsDone) {
  net_test::grid_process grid(R"({"channels": {"CRASHDUMPS": "refuse"}})");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const std::string state_file = arm(grid);
  recorded_upload record(recorded_upload::answer::yes);
  vexa_testing::log_catcher catcher({"error_reporting"});
  EXPECT_TRUE(check(&record, state_file));
  EXPECT_EQ(record.states, (std::vector<int>{0, 1, 6, 8}));
  EXPECT_FALSE(has(catcher.snapshot(), "exception"));
  EXPECT_TRUE(vexa::file_exists(compact));
}

TEST_F(error_report_upload, SilentLinkIsAbandonedAfterPings) {
  net_test::grid_process grid(grid_scenario(R"({"silence": true})"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const std::string state_file = arm(grid);
  recorded_upload record(recorded_upload::answer::yes);
  vexa_testing::log_catcher catcher({"error_reporting"});
  vexa_testing::manual_clock clock;
  std::thread upload([&] { EXPECT_TRUE(check(&record, state_file)); });
  auto seen = [&](const std::string& end) {
    const std::vector<std::string> lines = catcher.snapshot();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
    });
  };
  auto wait_for = [&](const std::string& end) {
    for (int i = 0; i < 3000 && !seen(end); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return seen(end);
  };
  EXPECT_TRUE(wait_for("error_reporting: running"));
  EXPECT_FALSE(has(catcher.snapshot(), "ping sent"));
  clock.advance(6666);
  EXPECT_TRUE(wait_for("received pong"));
  clock.advance(20000);
  upload.join();
  const std::vector<std::string> log = catcher.snapshot();
  EXPECT_TRUE(has(log, "ping sent"));
  EXPECT_TRUE(has(log, "exception: nothing received for 20 seconds")) << ::testing::PrintToString(log);
  EXPECT_FALSE(has(log, "error_reporting: done"));
  EXPECT_EQ(record.states, (std::vector<int>{0, 1, 8}));
  // Nothing was sent: the compact file is kept for a later upload.
  EXPECT_TRUE(vexa::file_exists(compact));
}

TEST_F(error_report_upload, AbandonsBeforeConnecting) {
  struct Case {
    const char* name;
    // Prepares the state file (armed for a target of "grid:1") and gives
    // its path.
    std::function<std::string()> prepare;
    std::string line;
    bool state_file_stays;
  };
  auto armed = [this] {
    bounds.connect = "grid:1";
    return arm("grid:1", "");
  };
  const Case cases[] = {
      {"reporting switched off by the user",
       [&] {
         xstd::set_config_string_ex(xstd::storage_user, "report_errors", "false", xstd::storage_file);
         return armed();
       },
       "error reporting disabled in configuration", true},
      {"a crash call installed in this process",
       [&] {
         const std::string path = armed();
         vexa::set_crash_call(&vexa::error_reporting_start);
         return path;
       },
       "error reporting must not set crash call", true},
      {"a state file outside the private runtime folder",
       [&] {
         const std::string path = armed();
         bounds.runtime_folder = home.path();
         return path;
       },
       "exception: state file outside the private runtime folder", true},
      {"a state file that is a link",
       [&] {
         const std::string path = armed();
         EXPECT_EQ(::symlink(path.c_str(), (folder() + "/link.dat").c_str()), 0);
         return folder() + "/link.dat";
       },
       "exception: state file is not a regular file of this user", true},
      {"a state file moved away from the folder it names",
       [&] {
         const std::string path = armed();
         vexa::create_directory(runtime.file("other"));
         vexa::move_file(path, runtime.file("other/error_rpt.dat"));
         return runtime.file("other/error_rpt.dat");
       },
       "exception: state file names another folder", false},
      {"a file ending that is not letters and digits",
       [&] {
         bounds.connect = "grid:1";
         return arm("grid:1", "", "dmp#*");
       },
       "exception: state file names a file ending that is not letters and digits", false},
      {"a grid other than the configured one",
       [&] {
         const std::string path = armed();
         bounds.connect = "grid:2";
         return path;
       },
       "exception: state file names another grid", false},
      {"a missing state file", [&] { return folder() + "/none.dat"; },
       "exception: state file is not a regular file of this user", false},
      {"a corrupt state file",
       [&] {
         const std::string path = armed();
         vexa_testing::write_file(path, "not a packet\x05");
         return path;
       },
       "exception: error parsing packet", false},
      {"a grid that no kept grid configuration names, before the configuration is read",
       [&] {
         const std::string path = armed();
         bounds.connect = "";
         bounds.known = [](const std::string& target) { return target == "grid:2"; };
         return path;
       },
       "exception: state file names another grid", false},
      {"a kept grid's target, before the configuration is read, goes on to the files",
       [&] {
         bounds.known = [](const std::string& target) { return target == "grid:1"; };
         return arm("grid:1", "", "txt");
       },
       "error_reporting: empty", false},
      {"no files of the kinds named",
       [&] {
         bounds.connect = "grid:1";
         return arm("grid:1", "", "txt");
       },
       "error_reporting: empty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bounds = {runtime.path(), "", 0, {}};
    const std::string path = c.prepare();
    recorded_upload record(recorded_upload::answer::yes);
    std::vector<std::string> log;
    {
      vexa_testing::log_catcher catcher({"error_reporting"});
      EXPECT_TRUE(check(&record, path));
      log = catcher.snapshot();
    }
    vexa::set_crash_call(nullptr);
    xstd::set_config_string_ex(xstd::storage_user, "report_errors", "", xstd::storage_file);
    EXPECT_TRUE(has(log, c.line)) << c.line;
    EXPECT_FALSE(has(log, "running..."));
    EXPECT_TRUE(record.states.empty());
    EXPECT_EQ(vexa::file_exists(path), c.state_file_stays);
  }
}

TEST_F(error_report_upload, OnlyTheUploadOptionWithAPathStartsIt) {
  struct Case {
    std::vector<std::string> args;
    bool started;
  };
  const Case cases[] = {
      {{"quorlumvar"}, false},
      {{"--upload-error-report", "x.dat"}, false},
      {{"quorlumvar", "--upload-error-report"}, false},
      {{"quorlumvar", "--other", "--upload-error-report", folder() + "/none.dat"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    recorded_upload record(recorded_upload::answer::yes);
    EXPECT_EQ(check(&record, c.args), c.started);
  }
}

TEST_F(error_report_upload, MinimizedSummaryMarksWhatItTook) {
  net_test::grid_process grid(grid_scenario("{}"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa_testing::flag_switch minimize(k_minimize_flag, true);
  write("prog.1.minicrash", "agent:1\nx\nupload:T\nagent:2\ny\nagent:3\nz\n");
  recorded_upload first(recorded_upload::answer::yes);
  EXPECT_TRUE(check(&first, arm(grid, "minicrash")));
  EXPECT_EQ(net_test::grid_events(grid, "e['event'] == 'crashdump_offer'", "repr(e['summary'])"),
            (std::vector<std::string>{"'agent:3\\nz\\nskipped:1\\nextra:text\\n'"}));
  const std::string marked = vexa_testing::read_file(folder() + "/prog.1.minicrash");
  const std::string before = "agent:1\nx\nupload:T\nagent:2\ny\nagent:3\nz\n";
  EXPECT_EQ(marked.substr(0, before.size() + 8), before + "\nupload:");
  EXPECT_EQ(marked.back(), '\n');

  // Nothing new since that upload: the next one takes nothing.
  recorded_upload second(recorded_upload::answer::yes);
  vexa_testing::log_catcher catcher({"error_reporting"});
  EXPECT_TRUE(check(&second, arm(grid, "minicrash")));
  EXPECT_TRUE(has(catcher.snapshot(), "no short info to upload"));
  EXPECT_TRUE(second.states.empty());
}

}  // namespace
