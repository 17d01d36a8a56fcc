/*
 * Tests which network interfaces are offered, in what order and with what state. The first tests
 * feed made-up addresses and a fixture tree of sysfs and route files to the describing function,
 * with a callback that stands for the wireless query. The later ones run the real listing in a
 * forked child with its own network namespace, which sends a JSON report back through a pipe. The
 * parent then compares that report with the output of the ip tool or with fixed values.
 */
#include "base/system/network_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/json/json.h"
#include "testing/fixture_tree.h"
#include "testing/support.h"

namespace {

using vexa_testing::write_tree_file;

void link_folder(const std::string& root, const std::string& name, const std::string& type,
                 const std::string& operstate, const std::string& carrier) {
  const std::string folder = "sys/class/net/" + name + "/";
  write_tree_file(root, folder + "type", type + "\n");
  write_tree_file(root, folder + "operstate", operstate + "\n");
  // An empty carrier leaves the file out altogether, which is how a case presents an interface
  // whose carrier cannot be read.
  if (!carrier.empty()) write_tree_file(root, folder + "carrier", carrier + "\n");
}

std::vector<std::string> names_of(const std::vector<vexa::network_interface>& interfaces) {
  std::vector<std::string> names;
  for (const auto& entry : interfaces) names.push_back(entry.name);
  return names;
}

// The default route's metric decides first, the index after; loopback,
// PPP and interfaces without a folder are not offered.
TEST(NetworkStore, OrdersByDefaultRouteThenIndexAndSkipsLoopbackAndPpp) {
  vexa_testing::temp_folder root;
  link_folder(root.path(), "lo", "772", "unknown", "1");
  link_folder(root.path(), "eth0", "1", "up", "1");
  link_folder(root.path(), "wlan0", "1", "up", "1");
  link_folder(root.path(), "ppp0", "512", "unknown", "1");
  link_folder(root.path(), "eth1", "1", "down", "0");
  // wlan0 has two default routes and its lowest metric counts: 50 beats the 100 of eth0, while 600
  // would have put it second. The route of eth1 has metric 0 but a destination other than zero, so
  // it is no default route. eth1 therefore comes last although its index, 2, is the lowest of the
  // three.
  write_tree_file(root.path(), "proc/net/route",
                  "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                  "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                  "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                  "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
                  "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  const std::vector<vexa::interface_addresses> found = {
      {"lo", 1, "", {"127.0.0.1"}},
      {"eth1", 2, "02:00:00:00:00:02", {}},
      {"eth0", 3, "02:00:00:00:00:03", {"10.0.0.3"}},
      {"wlan0", 4, "", {"10.0.0.4"}},
      {"ppp0", 5, "", {"10.9.9.9"}},
      {"gone0", 6, "", {}},
  };
  const auto interfaces =
      vexa::describe_interfaces(found, root.path(), [](const std::string&) { return std::nullopt; });
  // eth1 is down and has no address, yet it is listed: neither fact removes an interface here.
  EXPECT_EQ(names_of(interfaces), (std::vector<std::string>{"wlan0", "eth0", "eth1"}));
}

TEST(NetworkStore, DescribesLinkStateAndWirelessNetworks) {
  struct Case {
    const char* name;
    const char* operstate;
    const char* carrier;
    bool wireless;
    std::optional<std::string> ssid;
    bool active;
    const char* expected_ssid;
  };
  // The carrier decides only when operstate is "unknown"; "dormant" stays inactive even with a
  // carrier of 1.
  const Case cases[] = {
      {"up", "up", "1", false, std::nullopt, true, ""},
      {"down", "down", "0", false, std::nullopt, false, ""},
      {"unknown with carrier", "unknown", "1", false, std::nullopt, true, ""},
      {"unknown without carrier", "unknown", "0", false, std::nullopt, false, ""},
      {"dormant", "dormant", "1", false, std::nullopt, false, ""},
      {"wireless joined", "up", "1", true, std::string("Cafe"), true, "Cafe"},
      {"wireless radio off", "down", "", true, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder root;
    link_folder(root.path(), "if0", "1", c.operstate, c.carrier);
    // The presence of this folder is what marks an interface as wireless.
    if (c.wireless) std::filesystem::create_directories(root.path() + "/sys/class/net/if0/wireless");
    std::vector<std::string> asked;
    const auto interfaces = vexa::describe_interfaces({{"if0", 7, "02:00:00:00:00:07", {"10.0.0.7"}}}, root.path(),
                                                      [&](const std::string& name) {
                                                        asked.push_back(name);
                                                        return c.ssid;
                                                      });
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].active, c.active);
    EXPECT_EQ(interfaces[0].wireless, c.wireless);
    EXPECT_EQ(interfaces[0].ssid, c.expected_ssid);
    // The network name is asked for once per wireless interface, even when its radio is off, and
    // not at all for a wired one.
    EXPECT_EQ(asked.size(), c.wireless ? 1u : 0u);
    EXPECT_EQ(interfaces[0].mac, "02:00:00:00:00:07");
  }
}

TEST(NetworkStore, ActiveNamesNeedALinkAndAnAddress) {
  // The two flags are wireless and active, in that order. b fails for want of an address and c for
  // want of a link; d has two addresses but is named once, by its interface name and not by its
  // ssid.
  const std::vector<vexa::network_interface> interfaces = {
      {"a", "", {"10.0.0.1"}, false, true, ""},
      {"b", "", {}, false, true, ""},
      {"c", "", {"10.0.0.3"}, false, false, ""},
      {"d", "", {"10.0.0.4", "10.0.0.5"}, true, true, "x"},
  };
  EXPECT_EQ(vexa::active_network_names(interfaces), (std::vector<std::string>{"a", "d"}));
}

// What the kernel lists in a network namespace of the test's own, with a
// fresh sysfs and a veth pair, beside what `ip -j addr` says of it. The
// child writes its findings as one JSON text through a pipe. setup runs
// after the pair v0 (02:00:00:00:00:01, 10.1.2.3/24) and v1 is made.
quorjson::element interfaces_in_fresh_namespace(const std::string& setup) {
  // The steps are joined with && so that a failure in one of them makes the whole command fail and
  // the child exit with 2.
  const std::string commands =
      "ip link add v0 address 02:00:00:00:00:01 type veth peer name v1 && ip addr add 10.1.2.3/24 dev v0 && " + setup;
  int pipe_ends[2];
  // Close-on-exec keeps the pipe out of the shells that system and popen start in the child.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    // Without root, a user namespace of its own gives the child the rights it needs to create the
    // other two and to mount.
    const int flags = CLONE_NEWNET | CLONE_NEWNS | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
    // The order matters. Mounts are made private first, so that the new /sys does not spread to
    // the computer's own mount table. Sysfs is mounted after unshare because it shows the network
    // namespace it was mounted from; the inherited one would still list the host's interfaces.
    if (unshare(flags) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/sys", "sysfs", 0, nullptr) != 0 || std::system(commands.c_str()) != 0)
      _exit(2);
    quorjson::element report;
    for (const auto& entry : vexa::network_interfaces()) {
      // Each use of "ours[]" appends one item. With no interfaces the key is never made, which is
      // why the tests check for it before reading.
      quorjson::element& item = report["ours[]"];
      item["name"].make_string() = entry.name;
      item["mac"].make_string() = entry.mac;
      item["active"].make_number() = entry.active;
      for (const auto& address : entry.ipv4) item["ipv4[]"].make_string() = address;
    }
    // Our JSON has no booleans; ip writes a few ("tentative").
    FILE* ip = popen("ip -j addr | sed -e 's/:true/:1/g' -e 's/:false/:0/g'", "r");
    std::string listed;
    char chunk[4096];
    while (size_t got = ip ? fread(chunk, 1, sizeof chunk, ip) : 0) listed.append(chunk, got);
    if (ip) pclose(ip);
    report["ip"].make_raw_javascript() = listed.empty() ? "[]" : listed;
    const std::string text = report.to_javascript();
    const bool written = write(pipe_ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be written twice.
    _exit(written ? 0 : 3);
  }
  // The parent must give up its write end, or read would never report the end of the data.
  close(pipe_ends[1]);
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(pipe_ends[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A failed child leaves the report without its keys, so the callers stop at their own ASSERT.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  quorjson::element report;
  if (!text.empty()) quorjson::element::parse_json(report, text.data(), static_cast<int32_t>(text.size()));
  return report;
}

std::string upper(std::string text) {
  // The cast is needed because toupper is undefined for negative values other than EOF, and char
  // may be signed.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(NetworkStore, MatchesTheKernelInANamespaceOfItsOwn) {
  const quorjson::element report =
      interfaces_in_fresh_namespace("ip link set v0 up && ip link set v1 up && ip link set lo up");
  ASSERT_TRUE(report.c_get("ours") && report.c_get("ip"));

  // ip's view: name -> (MAC, IPv4 addresses, operstate)
  std::map<std::string, quorjson::element> listed;
  for (const auto& entry : *report.c_get("ip")->c_array())
    listed[entry.c_get_value_auto("ifname", nullptr, "")] = entry;
  ASSERT_TRUE(listed.count("v0") && listed.count("v1"));

  // These pointers refer into report, which is constant and lives until the test ends.
  std::map<std::string, const quorjson::element*> ours;
  for (const auto& entry : *report.c_get("ours")->c_array())
    ours[entry.c_get_value_auto("name", nullptr, "")] = &entry;
  // lo was brought up as well, so it is missing because it is loopback and not because it is down.
  EXPECT_EQ(ours.count("lo"), 0u);
  for (const char* name : {"v0", "v1"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ours.count(name));
    const quorjson::element& ip = listed[name];
    // ip prints MAC addresses in lower case and ours are in upper case. The differing defaults, ""
    // and "?", keep two missing addresses from passing as equal.
    EXPECT_EQ(ours[name]->c_get_value_auto("mac", nullptr, ""), upper(ip.c_get_value_auto("address", nullptr, "?")));
    std::vector<std::string> ip_addresses, our_addresses;
    for (const auto& address : *ip.c_get("addr_info")->c_array())
      if (address.c_get_value_auto("family", nullptr, "") == "inet")
        ip_addresses.push_back(address.c_get_value_auto("local", nullptr, ""));
    // The key exists only if the interface has an IPv4 address. v1 has none, so both lists stay
    // empty for it.
    if (const quorjson::element* list = ours[name]->c_get("ipv4"))
      for (const auto& address : *list->c_array()) our_addresses.push_back(address.to_stdstring());
    EXPECT_EQ(our_addresses, ip_addresses);
    EXPECT_EQ(*ours[name]->c_get("active")->c_number(), ip.c_get_value_auto("operstate", nullptr, "") == "UP");
  }
  EXPECT_EQ(ours["v0"]->c_get_value_auto("mac", nullptr, ""), "02:00:00:00:00:01");
  EXPECT_EQ(*ours["v0"]->c_get("active")->c_number(), 1);
  EXPECT_EQ(*ours["v0"]->c_get("ipv4[0]")->c_string(), "10.1.2.3");
}

TEST(NetworkStore, APeerTakenDownIsOffline) {
  // A veth end has a carrier only while both ends are up. v0 is switched on but v1 is not, so both
  // must report 0.
  const quorjson::element report = interfaces_in_fresh_namespace("ip link set v0 up");
  ASSERT_TRUE(report.c_get("ours"));
  std::map<std::string, long long> active;
  for (const auto& entry : *report.c_get("ours")->c_array())
    active[entry.c_get_value_auto("name", nullptr, "")] = *entry.c_get("active")->c_number();
  EXPECT_EQ(active, (std::map<std::string, long long>{{"v0", 0}, {"v1", 0}}));
}

}  // namespace
