#include "base/system/sysquery.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/core/exception.h"
#include "base/core/random.h"
#include "base/system/sysinfo.h"
#include "testing/support.h"

namespace {

const std::string data_root = std::string(QUOR_SOURCE_DIR) + "/base/tests/data/sysinfo";
const std::string two_cpu = data_root + "/two_cpu";
const std::string eight_cpu = data_root + "/eight_cpu";

std::string what_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const vexa::exception& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

TEST(NiceUnit, TruncatedTenthsWithTheLargestPrefix) {
  const uint64_t tera = 1ull << 40;
  struct Case {
    uint64_t value;
    bool per_second;
    const char* expected;
  };
  const Case cases[] = {
      {0, false, "0.0 B"},
      {1023, false, "1023.0 B"},
      {1024, false, "1.0 KB"},
      {1536, false, "1.5 KB"},
      {10239, false, "9.9 KB"},
      {1048575, false, "1023.9 KB"},
      {1048576, false, "1.0 MB"},
      {3 * 1024 * tera, true, "3072.0 TB/s"},
      {5 * (1ull << 30) + (1ull << 29), false, "5.5 GB"},
      {1023 * tera, false, "1023.0 TB"},
      // Counts whose tenths do not fit 64 bits keep their true value.
      {UINT64_MAX, false, "16777215.9 TB"},
      {1844674407370955162ull, false, "1677721.6 TB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(vexa::nice_bytes(c.value, c.per_second), c.expected);
  }
}

TEST(NiceUnit, OtherUnitsAndBases) {
  struct Case {
    uint64_t value;
    const char* unit;
    uint64_t base;
    const char* expected;
  };
  const Case cases[] = {
      {1500, "m", 1000, "1.5 Km"},
      {999, "Hz", 1000, "999.0 Hz"},
      {2600000000ull, "Hz", 1000, "2.6 GHz"},
      {7, "x", 0, "7.0 x"},
      {UINT64_MAX, "B", UINT64_MAX, "1.0 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(vexa::nice_unit(c.value, c.unit, c.base), c.expected);
  }
}

TEST(Md5, RawDigestOfTextsAndBuffers) {
  EXPECT_EQ(vexa::get_md5(std::string()),
            std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16));
  EXPECT_EQ(hex(vexa::get_md5(std::string("abc"))), "900150983cd24fb0d6963f7d28e17f72");

  netbuf empty;
  EXPECT_EQ(vexa::get_md5(empty), vexa::get_md5(std::string()));
  // Pieces are digested in order, as one message.
  netbuf pieces;
  pieces.append(std::string("a"));
  netbuf tail;
  tail.append(std::string(70000, 'c'));
  pieces.append(std::string("b"));
  pieces.append(tail);
  EXPECT_EQ(vexa::get_md5(pieces), vexa::get_md5("ab" + std::string(70000, 'c')));
}

TEST(Challenge, CountBytesFromTheLibraryGenerator) {
  EXPECT_EQ(vexa::get_challenge(0), "");
  EXPECT_EQ(vexa::get_challenge(-3), "");
  EXPECT_EQ(vexa::get_challenge(16).size(), 16u);

  vexa::init_rand(12345);
  std::string expected;
  for (int i = 0; i < 64; ++i) expected.push_back(static_cast<char>(vexa::rand() & 0xFF));
  vexa::init_rand(12345);
  const std::string challenge = vexa::get_challenge(64);
  EXPECT_EQ(challenge, expected);
  vexa::init_rand();
}

TEST(HardwareThreads, CountFromTheRootAndNeverZero) {
  struct Case {
    const char* name;
    std::string root;
    int expected;
  };
  const Case cases[] = {
      {"two processors", two_cpu, 2},
      {"eight processors", eight_cpu, 8},
      {"nothing readable", data_root + "/no_such_root", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa::hardware_threads(c.root), c.expected);
  }
  EXPECT_EQ(vexa::hardware_threads(), sysconf(_SC_NPROCESSORS_ONLN));
}

TEST(Memory, CopyAndZero) {
  char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  char target[8] = {};
  vexa::copy_memory(target, source, 5);
  EXPECT_EQ(std::memcmp(target, "\x01\x02\x03\x04\x05\x00\x00\x00", 8), 0);
  vexa::zero_memory(source + 1, 6);
  EXPECT_EQ(std::memcmp(source, "\x01\x00\x00\x00\x00\x00\x00\x08", 8), 0);
  vexa::copy_memory(nullptr, nullptr, 0);
  vexa::zero_memory(nullptr, 0);
}

TEST(UserAccount, SameNameAsTheSystemTool) {
  std::string expected;
  vexa::popen_readall_noerr(vexa::string_appender(expected), "id -un");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(vexa::user_account(), expected);
}

TEST(OsFacts, ArchitectureVersionAndFlavor) {
  EXPECT_EQ(vexa::os_arch(two_cpu), "arm64");
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(vexa::os_arch(), names.machine);
  EXPECT_EQ(vexa::os_version(two_cpu), "0xc0400");
  EXPECT_EQ(vexa::os_version(data_root + "/no_such_root"), "0x0");
  EXPECT_EQ(vexa::os_flavor(), "");
}

TEST(CalendarTime, UtcConversions) {
  struct Case {
    int64_t seconds;
    int year, month, day, hour, minute, second, weekday;
  };
  const Case cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4},
      {-1, 69, 11, 31, 23, 59, 59, 3},
      {951782400, 100, 1, 29, 0, 0, 0, 2},
      {4102444800ll, 200, 0, 1, 0, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    tm out{};
    vexa::gmtime(out, c.seconds);
    EXPECT_EQ(out.tm_year, c.year);
    EXPECT_EQ(out.tm_mon, c.month);
    EXPECT_EQ(out.tm_mday, c.day);
    EXPECT_EQ(out.tm_hour, c.hour);
    EXPECT_EQ(out.tm_min, c.minute);
    EXPECT_EQ(out.tm_sec, c.second);
    EXPECT_EQ(out.tm_wday, c.weekday);
  }
}

TEST(CalendarTime, LocalZoneAndTimesBeyondTheCalendar) {
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  setenv("TZ", "EST5", 1);
  tzset();
  tm out{};
  vexa::localtime(out, 0);
  EXPECT_EQ(out.tm_year, 69);
  EXPECT_EQ(out.tm_mday, 31);
  EXPECT_EQ(out.tm_hour, 19);
  // A year that does not fit the calendar's int.
  const int64_t too_far = INT64_MAX / 2;
  EXPECT_EQ(what_of([&] { vexa::localtime(out, too_far); }), ":Error in 'localtime'");
  EXPECT_EQ(what_of([&] { vexa::gmtime(out, too_far); }), ":Error in 'gmtime'");
  EXPECT_EQ(what_of([&] { vexa::gmtime(out, -too_far); }), ":Error in 'gmtime'");
  if (previous)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Interfaces, LiveMachineHasLoopback) {
  const std::vector<std::string> all = vexa::get_nifs(false);
  const std::vector<std::string> outside = vexa::get_nifs(true);
  EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
  for (const std::string& address : outside) EXPECT_NE(address.rfind("127.", 0), 0u) << address;
  EXPECT_LE(outside.size(), all.size());
  const std::vector<std::string> hardware = vexa::get_nifs_hw();
  EXPECT_TRUE(std::is_sorted(hardware.begin(), hardware.end()));
  for (const std::string& address : hardware) EXPECT_EQ(address.size(), 17u) << address;
}

// Under another root the interface folders give the addresses, in the form
// and order the kernel's list gives them.
TEST(Interfaces, HardwareAddressesUnderARoot) {
  const vexa_testing::temp_folder root;
  const auto add = [&](const std::string& name, const std::string& type, const std::string& address) {
    const std::string folder = root.file("sys/class/net/" + name);
    std::filesystem::create_directories(folder);
    if (!type.empty()) vexa_testing::write_file(folder + "/type", type + "\n");
    if (!address.empty()) vexa_testing::write_file(folder + "/address", address + "\n");
  };
  add("eth1", "1", "0a:00:00:00:00:02");
  add("eth0", "1", "0A:00:00:00:00:01");
  add("eth2", "1", "0a:00:00:00:00:01");          // the same address again
  add("lo", "772", "00:00:00:00:00:00");          // a loopback
  add("wg0", "65534", "");                        // no hardware address
  add("odd", "1", "0a:00:00:00:00:0g");           // not hex
  add("short", "1", "0a:00:00:00:00");            // five pairs
  add("untyped", "", "0a:00:00:00:00:03");        // no type file
  EXPECT_EQ(vexa::get_nifs_hw(root.path()), (std::vector<std::string>{"0A:00:00:00:00:01", "0A:00:00:00:00:02"}));
  EXPECT_TRUE(vexa::get_nifs_hw(root.file("no_such_root")).empty());
}

// Runs body on a thread of its own in a new network namespace (only that
// thread and the programs it starts see it). Returns false with a reason
// when the namespace cannot be made.
bool in_new_network_namespace(const std::function<void()>& body, std::string& reason) {
  bool made = false;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      reason = std::strerror(errno);
      return;
    }
    made = true;
    body();
  });
  worker.join();
  return made;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(Interfaces, NetworkNamespaceLoopbackThenVeth) {
  if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  std::string reason;
  const bool made = in_new_network_namespace(
      [] {
        // The new namespace's loopback is down and has no address.
        EXPECT_TRUE(vexa::get_nifs(false).empty());
        EXPECT_TRUE(vexa::get_nifs_hw().empty());

        ASSERT_EQ(run("ip link set lo up"), 0);
        EXPECT_EQ(vexa::get_nifs(false), std::vector<std::string>{"127.0.0.1"});
        EXPECT_TRUE(vexa::get_nifs(true).empty());

        // Several addresses of one interface give several entries, in order.
        ASSERT_EQ(run("ip addr add 127.0.0.2/8 dev lo"), 0);
        EXPECT_EQ(vexa::get_nifs(false), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
        EXPECT_TRUE(vexa::get_nifs(true).empty());
        // A loopback has no hardware address of the Ethernet type.
        EXPECT_TRUE(vexa::get_nifs_hw().empty());

        ASSERT_EQ(run("ip link add qv0 address 02:ab:cd:00:00:01 type veth peer name qv1 address 02:0a:0b:0c:0d:0e"),
                  0);
        EXPECT_EQ(vexa::get_nifs_hw(), (std::vector<std::string>{"02:0A:0B:0C:0D:0E", "02:AB:CD:00:00:01"}));
        // Same address twice: listed once.
        ASSERT_EQ(run("ip link set qv1 address 02:ab:cd:00:00:01"), 0);
        EXPECT_EQ(vexa::get_nifs_hw(), std::vector<std::string>{"02:AB:CD:00:00:01"});
        EXPECT_EQ(vexa::get_nifs(false), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
      },
      reason);
  ASSERT_TRUE(made) << "unshare: " << reason;
}

}  // namespace
