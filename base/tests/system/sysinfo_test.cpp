/*
 * Checks the system information functions by handing them a root folder whose proc, sys and etc
 * files stand in for the machine's own. Expected figures come from checked-in fixture trees or
 * from scratch folders filled by a test, while the live tests leave the root out and compare with
 * sysconf, uname or statvfs, or only check a plausible range. Public functions are tested for
 * results and error text, and the probe parsers beneath them are fed malformed lines and files
 * directly. Load tests pass one context through successive calls, since a load is a difference
 * between two samples. Memory tests share a global list of log lines, which they empty before
 * installing the log filter.
 */
#include "base/system/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "../../src/system/system_probe.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"

namespace {

namespace probe = vexa::system_probe;

// QUOR_SOURCE_DIR has to be defined by the build as a string. These constants are initialized from
// top to bottom, so data_root must stay above the paths built from it.
const std::string data_root = std::string(QUOR_SOURCE_DIR) + "/base/tests/data/sysinfo";
const std::string two_cpu = data_root + "/two_cpu";
// Serves as the earlier sample to two_cpu in the load tests: its tick counters are the lower ones.
const std::string two_cpu_before = data_root + "/two_cpu_before";
const std::string eight_cpu = data_root + "/eight_cpu";

// A scratch root folder whose files a test writes itself.
class scratch_root {
public:
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  // path_ is set only after success, and a throwing constructor runs no destructor, so a failure
  // never leads to a removal.
  scratch_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sysinfo_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~scratch_root() { std::filesystem::remove_all(path_); }
  // Each object owns its folder. A copy would delete it on destruction while the other object
  // still used it.
  scratch_root(const scratch_root&) = delete;
  scratch_root& operator=(const scratch_root&) = delete;

  const std::string& path() const { return path_; }
  // Missing parent folders are created first. The relative path must not start with a slash,
  // because joining an absolute path discards path_ and the file would land outside the scratch
  // folder. Binary mode keeps carriage returns and null bytes exactly as the test gives them, and
  // the temporary stream closes at the end of its statement, so the content is on disk before the
  // tested function reads it.
  void write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

private:
  std::string path_;
};

// Turns an expected failure into text that can be compared. Only vexa::exception is caught, so
// another exception type escapes and fails the test. The fallback text differs from the error
// messages expected here, so a call that wrongly succeeds also shows up as a mismatch.
std::string what_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const vexa::exception& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

// Tells a misplaced source folder apart from a wrong result: if this test fails too, look at the
// path before looking at the functions.
TEST(SysinfoFixture, FixtureTreeIsPresent) {
  ASSERT_TRUE(std::filesystem::exists(two_cpu + "/proc/stat")) << two_cpu;
  ASSERT_TRUE(std::filesystem::exists(two_cpu_before + "/proc/stat"));
  ASSERT_TRUE(std::filesystem::exists(eight_cpu + "/sys/devices/system/cpu/online"));
}

// --- processor load -------------------------------------------------------

TEST(CpuLoad, TwoProcessorsAverageTheirLoadsSinceThePreviousCall) {
  // Processor 0 grew by user 30, system 10, idle 60; processor 1 by idle 100.
  vexa::max_cpu_load_ctx* context = nullptr;
  // The first call has no earlier sample to compare with, so it returns 0 and creates the context
  // that the next call measures against.
  EXPECT_EQ(vexa::current_cpu_load(context, two_cpu_before), 0);
  ASSERT_NE(context, nullptr);
  // Processor 0 was busy for 40 of 100 ticks, which is 40 percent, and processor 1 for none, so
  // the mean is (40 + 0) / 2 = 20.
  EXPECT_EQ(vexa::current_cpu_load(context, two_cpu), 20);
  // Nothing changed since: both processors count 0.
  EXPECT_EQ(vexa::current_cpu_load(context, two_cpu), 0);
  // Clearing also resets the caller's pointer to null, which makes the same variable usable for a
  // new series.
  vexa::max_cpu_load_clear(context);
  EXPECT_EQ(context, nullptr);
}

TEST(CpuLoad, ClearedContextStartsOverAndNullIsLeftAlone) {
  vexa::max_cpu_load_ctx* context = nullptr;
  vexa::max_cpu_load_clear(context);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(vexa::current_cpu_load(context, two_cpu_before), 0);
  vexa::max_cpu_load_clear(context);
  // A fresh start returns 0 even though the ticks moved since the first sample.
  EXPECT_EQ(vexa::current_cpu_load(context, two_cpu), 0);
  EXPECT_EQ(vexa::current_cpu_load(context, two_cpu), 0);
  vexa::max_cpu_load_clear(context);
}

// Every case takes two samples from separate roots with a context of its own, so no ticks carry
// over from one case to the next.
TEST(CpuLoad, SampleCasesRoundClampAndSurviveOddCounters) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    int load;
  };
  // Columns are user, nice, system, idle. Rounding: 1 and 0 percent average 0.5, which gives 1.
  // New processor: cpu0 was idle and counts 0, cpu1 is measured from zero as 50 of 100 ticks, so
  // the mean is 25. Idle backwards: busy grew by 50 and idle fell by 40, and a plain quotient of
  // 50 over 10 would be 500 percent, so the result has to stay at 100.
  const Case cases[] = {
      {"all busy", "cpu0 0 0 0 0\n", "cpu0 50 0 50 0\n", 100},
      {"rounded half up", "cpu0 0 0 0 0\ncpu1 0 0 0 0\n", "cpu0 1 0 0 99\ncpu1 0 0 0 100\n", 1},
      {"truncated per processor", "cpu0 0 0 0 0\n", "cpu0 1 0 0 2\n", 33},
      {"processor new in the second sample counts from zero", "cpu0 0 0 0 100\n",
       "cpu0 0 0 0 200\ncpu1 50 0 0 50\n", 25},
      {"counters that went backwards count 0", "cpu0 500 0 500 500\n", "cpu0 10 0 10 10\n", 0},
      {"no processors in the new sample", "cpu0 0 0 0 0\n", "", 0},
      {"idle went backwards while busy grew", "cpu0 0 0 0 100\n", "cpu0 50 0 0 60\n", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_root before, after;
    before.write("proc/stat", c.before);
    after.write("proc/stat", c.after);
    vexa::max_cpu_load_ctx* context = nullptr;
    EXPECT_EQ(vexa::current_cpu_load(context, before.path()), 0);
    EXPECT_EQ(vexa::current_cpu_load(context, after.path()), c.load);
    vexa::max_cpu_load_clear(context);
  }
}

TEST(CpuLoad, LiveMachineGivesAPercentage) {
  vexa::max_cpu_load_ctx* context = nullptr;
  EXPECT_EQ(vexa::current_cpu_load(context), 0);
  // An empty root means the live machine. Without this check the range test below could pass on a
  // sample with no processors, since that also yields 0.
  EXPECT_FALSE(probe::read_cpu_ticks("").empty());
  // Very little time passes between the two samples, so no particular load can be expected, only a
  // value within range.
  const int load = vexa::current_cpu_load(context);
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
  vexa::max_cpu_load_clear(context);
}

// --- processor description -------------------------------------------------

TEST(CpuInfo, OneLinePerProcessorWithTheFrequencyWhenKnown) {
  // The function appends to the caller's list, so the entry put in beforehand must survive: one
  // old line plus eight processors makes 9.
  std::vector<std::string> lines{"kept"};
  vexa::cpu_info(lines, eight_cpu);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "kept");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], "b (2600 MHz)");

  lines.clear();
  // No frequency is reported for this tree, so the lines hold the bare model name without a
  // parenthesis.
  vexa::cpu_info(lines, two_cpu);
  EXPECT_EQ(lines, (std::vector<std::string>{"Fixture CPU 9000", "Fixture CPU 9000"}));
}

TEST(CpuInfo, FallsBackToTheMachineAndFailsWithoutAProcessorCount) {
  scratch_root root;
  // With neither an online list nor a cpuinfo file, the one processor can only be counted from the
  // cpu0 line, and its description falls back to the architecture file.
  root.write("proc/stat", "cpu0 1 2 3 4\n");
  root.write("proc/sys/kernel/arch", "riscv64\n");
  std::vector<std::string> lines;
  vexa::cpu_info(lines, root.path());
  EXPECT_EQ(lines, std::vector<std::string>{"riscv64"});

  // Nothing here yields a processor count, so the call throws. The list must still hold just the
  // line from the previous call, which shows that a failure appends nothing.
  scratch_root empty;
  EXPECT_EQ(what_of([&] { vexa::cpu_info(lines, empty.path()); }), ":Error in 'cpu_info'");
  EXPECT_EQ(lines.size(), 1u);
}

TEST(CpuInfo, LiveMachineListsEveryOnlineProcessor) {
  std::vector<std::string> lines;
  vexa::cpu_info(lines);
  EXPECT_EQ(lines.size(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(lines[0].empty());
}

// --- memory, uptime, disk ----------------------------------------------------

std::vector<std::string> g_log_lines;

// The filter is installed as a plain function pointer and cannot carry state, which is why lines
// go into a global list. The text is copied by its given length instead of relying on a
// terminator.
int keep_log_line(const char* text, int length) {
  g_log_lines.emplace_back(text, static_cast<size_t>(length));
  return 0;
}

// Counts stored lines that contain the given part, so a test can require a message exactly once or
// not at all.
size_t lines_with(const std::string& part) {
  return static_cast<size_t>(std::count_if(g_log_lines.begin(), g_log_lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

TEST(MemoryStatus, FixtureFiguresInBytes) {
  // Starting at 1 makes an untouched output visible, because a result of 0 is then proof that the
  // function wrote it.
  unsigned long long available = 1, total = 1, unused = 1, page = 1;
  g_log_lines.clear();
  // The filter stays active until it is set back to null, so it wraps just the call under test and
  // lines logged by other code stay out of the list.
  vexa::errlog::set_log_filter(&keep_log_line);
  vexa::memory_status(available, total, unused, page, two_cpu);
  vexa::errlog::set_log_filter(nullptr);
  EXPECT_EQ(lines_with("VM statistics"), 0u);
  // The file counts in units of 1024 bytes. The ull suffix matters, since 8000000 * 1024 is
  // 8192000000 and does not fit in 32 bits.
  EXPECT_EQ(total, 8000000ull * 1024);
  EXPECT_EQ(available, 3000000ull * 1024);
  EXPECT_EQ(unused, 0u);
  EXPECT_EQ(page, static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
}

TEST(MemoryStatus, UnreadableFiguresGiveZeroAvailable) {
  struct Case {
    const char* name;
    const char* meminfo;  // null: no file
    unsigned long long total;
  };
  // The second case shows that a partial result is kept: the total is reported as 2048 * 1024 =
  // 2097152 bytes although the missing available figure still counts as a failure and is logged.
  const Case cases[] = {
      {"no file", nullptr, 0},
      {"available missing", "MemTotal: 2048 kB\n", 2048ull * 1024},
      {"garbage", "\x01\x02:::\n\xff", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_root root;
    // A null entry leaves the file out altogether, which is a different input from a file with
    // unusable content.
    if (c.meminfo) root.write("proc/meminfo", c.meminfo);
    unsigned long long available = 7, total = 7, unused = 7, page = 7;
    g_log_lines.clear();
    vexa::errlog::set_log_filter(&keep_log_line);
    vexa::memory_status(available, total, unused, page, root.path());
    vexa::errlog::set_log_filter(nullptr);
    EXPECT_EQ(lines_with("Failed to get VM statistics."), 1u);
    EXPECT_EQ(lines_with("OS X Mem Stat"), 1u);
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(unused, 0u);
  }
}

TEST(MemoryStatus, LiveMachineHasLessAvailableThanTotal) {
  unsigned long long available, total, unused, page;
  vexa::memory_status(available, total, unused, page);
  EXPECT_GT(total, 0u);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, total);
  EXPECT_GT(page, 0u);
}

// Only the first figure counts, and its fraction is cut off. It needs digits before the point, no
// sign, and digits alone after the point: "1.2x" fails even though its whole part is readable. A
// number too large for 64 bits fails instead of wrapping around.
TEST(Uptime, WholeSecondsFromTheFixtureAndFailureOnOddContent) {
  EXPECT_EQ(vexa::uptime(two_cpu), 12345);
  const char* const odd[] = {"", "abc 1.0\n", "-5.0 1.0\n", ".5 1\n", "12x.0 1\n", "99999999999999999999999 1\n",
                             "1.2x 1\n"};
  for (const char* content : odd) {
    SCOPED_TRACE(content);
    scratch_root root;
    root.write("proc/uptime", content);
    EXPECT_EQ(what_of([&] { vexa::uptime(root.path()); }), ":Error in 'uptime'");
  }
  scratch_root missing;
  EXPECT_EQ(what_of([&] { vexa::uptime(missing.path()); }), ":Error in 'uptime'");
  // Neither a fraction nor a second figure is required.
  scratch_root whole;
  whole.write("proc/uptime", "77\n");
  EXPECT_EQ(vexa::uptime(whole.path()), 77);
}

TEST(Uptime, LiveMachineHasBeenUp) { EXPECT_GT(vexa::uptime(), 0); }

TEST(DiskSpace, EmptyPathIsTheCurrentFolderAndAMissingPathThrows) {
  unsigned long long free_here = 0, total_here = 0, free_cwd = 0, total_cwd = 0;
  // Free space can change between two calls on a live volume, so the two folders are compared by
  // their totals only, and the free figure is merely held against the total.
  vexa::disk_space(free_here, total_here, "");
  vexa::disk_space(free_cwd, total_cwd, vexa::get_current_dir());
  EXPECT_GT(total_here, 0u);
  EXPECT_EQ(total_here, total_cwd);
  EXPECT_LE(free_here, total_here);

  struct statvfs volume {};
  ASSERT_EQ(statvfs(".", &volume), 0);
  // statvfs counts blocks in units of f_frsize, and the cast widens the count before the
  // multiplication.
  EXPECT_EQ(total_here, static_cast<unsigned long long>(volume.f_blocks) * volume.f_frsize);

  // Only root may use the blocks reserved for the administrator. Where the
  // volume reserves a good share, the reported figure lies on root's or the
  // user's side of the midpoint between the two.
  const unsigned long long with_reserve = static_cast<unsigned long long>(volume.f_bfree) * volume.f_frsize;
  const unsigned long long without_reserve = static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
  // Below one percent of the volume, ordinary disk activity between the calls could blur the
  // difference, so the check is skipped. As an example, with 50 GB free including the reserve and
  // 40 GB without it, the midpoint is 45 GB: root must see more than that, other users less.
  if (with_reserve - without_reserve > total_here / 100) {
    const unsigned long long midpoint = without_reserve + (with_reserve - without_reserve) / 2;
    if (geteuid() == 0)
      EXPECT_GT(free_here, midpoint);
    else
      EXPECT_LT(free_here, midpoint);
  }

  unsigned long long free = 5, total = 5;
  EXPECT_EQ(what_of([&] { vexa::disk_space(free, total, "/no/such/folder/anywhere"); }), ":Error in 'disk_space'");
}

// --- network counters --------------------------------------------------------

TEST(NetUsage, NonLoopbackInterfacesWithWideCounters) {
  // The three starting conditions are an entry that gets replaced and not added to (eth0), one
  // absent from the table that is kept (old), and one that is newly inserted (wlan0).
  std::map<std::string, vexa::net_usage_stat> stats;
  stats["eth0"] = {1, 1};
  stats["old"] = {9, 9};
  vexa::net_usage_stats(stats, two_cpu);
  // Size and loopback are checked before the indexing below, because operator[] would itself
  // insert a missing name.
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats.count("lo"), 0u);
  // Larger than 4294967295, so a counter squeezed through 32 bits would fail here.
  EXPECT_EQ(stats["eth0"].in_bytes, 5000000000u);
  EXPECT_EQ(stats["eth0"].out_bytes, 1234567u);
  EXPECT_EQ(stats["wlan0"].in_bytes, 42u);
  EXPECT_EQ(stats["wlan0"].out_bytes, 24u);
  EXPECT_EQ(stats["old"].in_bytes, 9u);
}

// An absent table is no error for this function, unlike a missing uptime file: it returns normally
// and earlier entries stay as they were.
TEST(NetUsage, MissingTableLeavesTheStatsAlone) {
  scratch_root root;
  std::map<std::string, vexa::net_usage_stat> stats{{"x", {1, 2}}};
  vexa::net_usage_stats(stats, root.path());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats["x"].out_bytes, 2u);
}

// Only eth9 may remain. lo has no flags file and is still left out, lo2 is dropped because 0x49
// contains the loopback bit 0x8, and an interface with unreadable flags is kept as an ordinary
// one. The name ".." is rejected, since used as a path component it would lead out of the
// interface folder.
TEST(NetUsage, LoopbackIsKnownByItsFlagsAndNamesCannotLeaveTheFolder) {
  scratch_root root;
  root.write("proc/net/dev",
             "header\nheader\n"
             "  lo: 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n"
             " lo2: 3 0 0 0 0 0 0 0 4 0 0 0 0 0 0 0\n"
             "eth9: 5 0 0 0 0 0 0 0 6 0 0 0 0 0 0 0\n"
             "  ..: 7 0 0 0 0 0 0 0 8 0 0 0 0 0 0 0\n");
  root.write("sys/class/net/lo2/flags", "0x49\n");
  root.write("sys/class/net/eth9/flags", "not hex\n");
  std::map<std::string, vexa::net_usage_stat> stats;
  vexa::net_usage_stats(stats, root.path());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats["eth9"].in_bytes, 5u);
}

// A machine may have no other interface at all, so the absence of loopback is the one thing that
// can be required.
TEST(NetUsage, LiveMachineLeavesOutLoopback) {
  std::map<std::string, vexa::net_usage_stat> stats;
  vexa::net_usage_stats(stats);
  EXPECT_EQ(stats.count("lo"), 0u);
}

// --- names of the system -----------------------------------------------------

TEST(Osname, ShortFormJoinsNameReleaseAndVersion) {
  EXPECT_EQ(vexa::osname(false, two_cpu), "Darwin 21.6.0, Darwin Kernel Version 21.6.0");
  EXPECT_EQ(vexa::osname(true, two_cpu), "Fixture Linux 12.4 (test)");
}

TEST(Osname, DetailedFallsBackToTheShortForm) {
  struct Case {
    const char* name;
    const char* os_release;  // null: none
    const char* expected;
  };
  // The order of preference is the pretty name, then name with version, then the name alone, then
  // the short form. An empty value counts as missing, and values may be bare or in single or
  // double quotes.
  const Case cases[] = {
      {"no os-release", nullptr, "Linux 6.1.0, #1 SMP"},
      {"pretty name empty, name and version", "PRETTY_NAME=\"\"\nNAME=Fixture\nVERSION='2 (two)'\n", "Fixture 2 (two)"},
      {"name only", "NAME=Fixture\n", "Fixture"},
      {"nothing usable", "garbage line\n=\nPRETTY_NAME=\n", "Linux 6.1.0, #1 SMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_root root;
    root.write("proc/sys/kernel/ostype", "Linux\n");
    // The carriage return has to be trimmed along with the newline, or it would end up in the
    // middle of the short form.
    root.write("proc/sys/kernel/osrelease", "6.1.0\r\n");
    root.write("proc/sys/kernel/version", "#1 SMP\n");
    if (c.os_release) root.write("etc/os-release", c.os_release);
    EXPECT_EQ(vexa::osname(true, root.path()), c.expected);
  }
}

TEST(Osname, LiveMachineMatchesTheKernel) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(vexa::osname(false), std::string(names.sysname) + " " + names.release + ", " + names.version);
  EXPECT_FALSE(vexa::osname(true).empty());
}

// An option outside the five supported ones gives an empty string and no exception. That includes
// "-a", which the real uname command does accept.
TEST(RunUname, OptionsOfTheFixtureAndTheLiveKernel) {
  struct Case {
    const char* option;
    const char* fixture;
  };
  const Case cases[] = {{"-s", "Darwin"}, {"-r", "21.6.0"}, {"-v", "Darwin Kernel Version 21.6.0"},
                        {"-n", "fixturehost"}, {"-m", "arm64"}, {"-x", ""}, {"", ""}, {"-a", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(vexa::run_uname(c.option, two_cpu), c.fixture);
  }
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(vexa::run_uname("-m"), names.machine);
  EXPECT_EQ(vexa::run_uname("-s"), names.sysname);
  EXPECT_EQ(vexa::run_uname("-r"), names.release);
}

TEST(SystemProfiler, FactsOfEachKind) {
  // The old value shows that a fact already in the map is overwritten.
  std::map<std::string, std::string> values{{"System Version", "old"}};
  vexa::run_system_profiler(values, "SPSoftwareDataType", two_cpu);
  EXPECT_EQ(values["System Version"], "Fixture Linux 12.4 (test)");
  EXPECT_EQ(values["Kernel Version"], "Darwin 21.6.0");

  std::map<std::string, std::string> hardware;
  vexa::run_system_profiler(hardware, "SPHardwareDataType", two_cpu);
  EXPECT_EQ(hardware, (std::map<std::string, std::string>{{"Model Identifier", "Fixture Board 15,1"}}));

  // An unknown kind and a null kind are both accepted and add nothing.
  std::map<std::string, std::string> none;
  vexa::run_system_profiler(none, "SPNoSuchDataType", two_cpu);
  vexa::run_system_profiler(none, nullptr, two_cpu);
  EXPECT_TRUE(none.empty());
}

TEST(Devicename, ModelFromTheFirmwareOrThrows) {
  EXPECT_EQ(vexa::devicename(two_cpu), "Fixture Board 15,1");
  scratch_root tree;
  // The explicit length of 10 keeps the null byte after the nine characters of the name. Device
  // tree strings end in such a byte, and it must not become part of the result.
  tree.write("sys/firmware/devicetree/base/model", std::string("Board Two\0", 10));
  EXPECT_EQ(vexa::devicename(tree.path()), "Board Two");
  // A name made only of white space counts as missing, so the call throws just as it does for an
  // empty tree.
  scratch_root blank;
  blank.write("sys/class/dmi/id/product_name", "  \n");
  EXPECT_EQ(what_of([&] { vexa::devicename(blank.path()); }), ":Error in 'devicename'");
  scratch_root empty;
  EXPECT_EQ(what_of([&] { vexa::devicename(empty.path()); }), ":Error in 'devicename'");
}

// --- outside text --------------------------------------------------------------

TEST(KeyValueLines, SplitAtTheFirstColonAndTrimmed) {
  std::map<std::string, std::string> values;
  probe::parse_key_value_lines(
      "Hardware:\n\n    Hardware Overview:\n\n      Model Identifier: MacBookPro15,1\n"
      "      Serial: a:b:c\nno colon here\n : empty key\n      Model Identifier: later\r\n",
      values);
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"Hardware", ""},
                                                        {"Hardware Overview", ""},
                                                        {"Model Identifier", "later"},
                                                        {"Serial", "a:b:c"},
                                                        {"", "empty key"}}));
  // The last line must be parsed even when no newline follows it.
  std::map<std::string, std::string> single;
  probe::parse_key_value_lines("      Model Identifier: MacBookPro15,1", single);
  EXPECT_EQ(single, (std::map<std::string, std::string>{{"Model Identifier", "MacBookPro15,1"}}));
}

TEST(MalformedLines, ProcessorLines) {
  struct Case {
    const char* line;
    bool ok;
    int index;
    uint64_t user, system, idle;
  };
  // Nice time is added to user time, so 10 and 5 become 15, and columns after the fourth are
  // ignored. The summary line "cpu" without an index is rejected, because counting it as a
  // processor would distort the average.
  const Case cases[] = {
      {"cpu3 10 5 20 30 1 2 3", true, 3, 15, 20, 30},
      {"cpu0 1 2 3 4", true, 0, 3, 3, 4},
      {"cpu  1 2 3 4", false, 0, 0, 0, 0},
      {"cpu0 1 2 3", false, 0, 0, 0, 0},
      {"cpu0", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"cpuX 1 2 3 4", false, 0, 0, 0, 0},
      {"cpu-1 1 2 3 4", false, 0, 0, 0, 0},
      {"cpu99999999999 1 2 3 4", false, 0, 0, 0, 0},
      {"cpu1 1 -2 3 4", false, 0, 0, 0, 0},
      {"cpu1 1 2 3 4x", false, 0, 0, 0, 0},
      {"cpu1 1 2 3 99999999999999999999999", false, 0, 0, 0, 0},
      {"intr 1 2 3 4 5", false, 0, 0, 0, 0},
      {"\xff\xfe\x00", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int index = -7;
    probe::cpu_ticks ticks;
    EXPECT_EQ(probe::parse_cpu_line(c.line, index, ticks), c.ok);
    // Outputs are compared only after success; these tests promise nothing about their content
    // when a line is rejected.
    if (!c.ok) continue;
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(ticks.user, c.user);
    EXPECT_EQ(ticks.system, c.system);
    EXPECT_EQ(ticks.idle, c.idle);
  }
}

TEST(MalformedLines, InterfaceLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    uint64_t received, sent;
  };
  // The first number is the received count and the ninth the sent count. Nine numbers are
  // therefore enough and eight are not, and the colon need not be followed by a space.
  const Case cases[] = {
      {"  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0", true, "eth0", 100, 200},
      {"eth1:5 1 0 0 0 0 0 0 6", true, "eth1", 5, 6},
      {"  eth0: 100 1 0 0 0 0 0 0", false, "", 0, 0},
      {" face |bytes    packets errs", false, "", 0, 0},
      {"    : 1 1 0 0 0 0 0 0 2 2", false, "", 0, 0},
      {"eth0 1 1 0 0 0 0 0 0 2 2", false, "", 0, 0},
      {"eth0: x 1 0 0 0 0 0 0 2 2", false, "", 0, 0},
      {"eth0: 1 1 0 0 0 0 0 0 -2 2", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string name;
    probe::interface_counters counters;
    EXPECT_EQ(probe::parse_net_dev_line(c.line, name, counters), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(counters.received, c.received);
    EXPECT_EQ(counters.sent, c.sent);
  }
}

TEST(MalformedLines, MemoryLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* key;
    uint64_t bytes;
  };
  // 16 kB becomes 16 * 1024 = 16384, while a number without a unit is taken as it stands. The long
  // figure is 2 to the power of 54, so multiplying by 1024 gives 2 to the power of 64, one more
  // than 64 bits can hold, and the line is rejected.
  const Case cases[] = {
      {"MemTotal:       16 kB", true, "MemTotal", 16384},
      {"HugePages_Total:       3", true, "HugePages_Total", 3},
      {"MemTotal: 16 MB", false, "", 0},
      {"MemTotal:", false, "", 0},
      {": 16 kB", false, "", 0},
      {"MemTotal 16 kB", false, "", 0},
      {"MemTotal: 16 kB extra", false, "", 0},
      {"MemTotal: 18014398509481984 kB", false, "", 0},
      {"MemTotal: -1 kB", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string key;
    uint64_t bytes = 0;
    EXPECT_EQ(probe::parse_meminfo_line(c.line, key, bytes), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(MalformedLines, ProcessorLists) {
  struct Case {
    const char* list;
    int count;
  };
  // The list "0-3,8,10-11" counts 4 + 1 + 2 = 7. A list without any entry is unknown and gives -1,
  // yet an empty piece between two commas is skipped, so "0-3,,5" gives 5. Reversed, open-ended or
  // oversized ranges make the whole list unknown.
  const Case cases[] = {
      {"0\n", 1},     {"0-3\n", 4},     {"0-3,8,10-11\n", 7}, {"", -1},         {"\n", -1},
      {"3-1", -1},    {"0-", -1},       {"-3", -1},           {"a-b", -1},      {"0-3,,5", 5},
      {"0-99999999999", -1},            {"0-1048575,0-1048575", -1},           {"1 2", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(probe::count_cpu_list(c.list), c.count);
  }
}

TEST(MalformedFiles, TruncatedOrBinaryFilesGiveUnknownNotACrash) {
  // The same content goes into all the files below. "MemTotal: 1" is a well-formed line by itself,
  // but reading memory still fails because the available figure is absent.
  const std::string odd[] = {"", std::string("\0\0\0", 3), "cpu0 1 2", "\xff\xfe garbage:::\n", "MemTotal: 1"};
  for (const std::string& content : odd) {
    SCOPED_TRACE(content);
    scratch_root root;
    for (const char* file : {"proc/stat", "proc/cpuinfo", "proc/meminfo", "proc/net/dev",
                             "sys/devices/system/cpu/online", "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
                             "etc/os-release", "sys/class/dmi/id/product_name"})
      root.write(file, content);
    // The probes report unknown through their return values and do not throw: an empty collection,
    // -1 for the count, 0 for the frequency, false or an empty name.
    EXPECT_TRUE(probe::read_cpu_ticks(root.path()).empty());
    EXPECT_EQ(probe::processor_count(root.path()), -1);
    EXPECT_EQ(probe::processor_frequency_hz(root.path()), 0u);
    EXPECT_TRUE(probe::read_interface_counters(root.path()).empty());
    uint64_t total = 0, available = 0;
    EXPECT_FALSE(probe::read_memory(root.path(), total, available));
    EXPECT_EQ(probe::os_pretty_name(root.path()), "");
  }
}

TEST(MalformedFiles, FrequencyBeyondThirtyTwoBitsIsUnknown) {
  struct Case {
    const char* khz;
    uint32_t hz;
  };
  // The file holds kHz and the result is Hz in 32 bits. 4294967 * 1000 = 4294967000 still fits
  // below 4294967295, one kHz more does not and gives 0, the same value as for an unknown
  // frequency.
  const Case cases[] = {{"2600000\n", 2600000000u}, {"4294967\n", 4294967000u}, {"4294968\n", 0},
                        {"0\n", 0}, {"-5\n", 0}, {" 1000 \n", 1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.khz);
    scratch_root root;
    root.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", c.khz);
    EXPECT_EQ(probe::processor_frequency_hz(root.path()), c.hz);
  }
}

TEST(MalformedFiles, OversizedFileIsNotRead) {
  scratch_root root;
  // The text starts with a valid uptime, so the failure can come only from the size of the file
  // and not from its content.
  root.write("proc/uptime", "5 5\n" + std::string(5 * 1024 * 1024, ' '));
  std::string text;
  EXPECT_FALSE(probe::read_text(root.path(), "/proc/uptime", text));
  EXPECT_EQ(what_of([&] { vexa::uptime(root.path()); }), ":Error in 'uptime'");
}

// --- the shell reader ------------------------------------------------------------

TEST(PopenReadall, CollectsAllOutputInPiecesAndNeverFails) {
  std::string out;
  // The appender writes into out while the command's output is read, so the string has to outlive
  // the call.
  vexa::popen_readall_noerr(vexa::string_appender(out), "printf 'a\\nb'");
  EXPECT_EQ(out, "a\nb");

  struct counting {
    size_t pieces = 0, bytes = 0, largest = 0;
  } count;
  // The lambda captures nothing and finds its counters through the context pointer, so count must
  // stay alive until reading is done.
  vexa::appender sink{[](void* context, const char*, size_t length) {
                        auto* c = static_cast<counting*>(context);
                        ++c->pieces;
                        c->bytes += length;
                        if (length > c->largest) c->largest = length;
                      },
                      &count};
  // With pieces of at most 8192 bytes, 20000 bytes need at least three. More are allowed, since a
  // pipe may deliver less per read. The data is all null bytes, so the total is right only if
  // lengths are used and not terminators.
  vexa::popen_readall_noerr(sink, "head -c 20000 /dev/zero");
  EXPECT_EQ(count.bytes, 20000u);
  EXPECT_GE(count.pieces, 3u);
  EXPECT_LE(count.largest, 8192u);

  std::string nothing;
  // A nonzero exit status, a program that does not exist and a null command all end quietly with
  // nothing appended. The redirection hides the shell's own complaint from the test output.
  vexa::popen_readall_noerr(vexa::string_appender(nothing), "exit 3");
  vexa::popen_readall_noerr(vexa::string_appender(nothing), "/no/such/program 2>/dev/null");
  vexa::popen_readall_noerr(vexa::string_appender(nothing), nullptr);
  EXPECT_EQ(nothing, "");
}

}  // namespace
