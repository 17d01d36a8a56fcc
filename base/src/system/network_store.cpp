#include "base/system/network_store.h"

// net/if.h must come before the kernel's wireless header, which then
// leaves out its own copy of the interface structures.
#include <net/if.h>
// clang-format off
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/wireless.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
// clang-format on
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/text/text.h"
#include "system_probe.h"

namespace vexa {
namespace {

// ARPHRD numbers of /sys/class/net/<if>/type that are not offered.
constexpr int type_ppp = 512;
constexpr int type_loopback = 772;

std::string read_word(const std::string& root, const std::string& path) {
  std::string text;
  if (!system_probe::read_text(root, path.c_str(), text)) return "";
  trim(&text);
  return text;
}

// The lowest metric of each interface's default route.
std::map<std::string, long> default_route_metrics(const std::string& root) {
  std::map<std::string, long> metrics;
  std::string text;
  if (!system_probe::read_text(root, "/proc/net/route", text)) return metrics;
  std::vector<std::string> lines;
  get_lines(text, lines);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    get_tokens(&fields, lines[i], std::string(" \t"));
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
    char* end = nullptr;
    const long metric = std::strtol(fields[6].c_str(), &end, 10);
    if (end == fields[6].c_str() || *end != '\0') continue;
    auto [place, added] = metrics.emplace(fields[0], metric);
    if (!added) place->second = std::min(place->second, metric);
  }
  return metrics;
}

}  // namespace

std::vector<interface_addresses> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::map<std::string, interface_addresses> by_name;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    interface_addresses& found = by_name[entry->ifa_name];
    found.name = entry->ifa_name;
    if (found.index == 0) found.index = if_nametoindex(entry->ifa_name);
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      if (link->sll_hatype == ARPHRD_ETHER && link->sll_halen == 6) {
        char text[18];
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", link->sll_addr[0], link->sll_addr[1],
                      link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
        found.mac = text;
      }
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found.ipv4.push_back(text);
    }
  }
  freeifaddrs(list);
  std::vector<interface_addresses> out;
  for (auto& [name, found] : by_name) out.push_back(std::move(found));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

std::optional<std::string> read_ssid(const std::string& interface) {
  if (interface.size() >= IFNAMSIZ) return std::nullopt;
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::nullopt;
  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  iwreq request{};
  std::memcpy(request.ifr_name, interface.c_str(), interface.size());
  request.u.essid.pointer = essid;
  request.u.essid.length = IW_ESSID_MAX_SIZE;
  const int result = ioctl(probe, SIOCGIWESSID, &request);
  close(probe);
  if (result != 0 || request.u.essid.length == 0) return std::nullopt;
  return std::string(essid, std::min<size_t>(request.u.essid.length, IW_ESSID_MAX_SIZE));
}

std::vector<network_interface> describe_interfaces(std::vector<interface_addresses> found, const std::string& root,
                                                   const ssid_reader& ssid) {
  const std::map<std::string, long> metrics = default_route_metrics(root);
  const auto metric_of = [&](const interface_addresses& entry) {
    const auto metric = metrics.find(entry.name);
    return metric == metrics.end() ? std::numeric_limits<long>::max() : metric->second;
  };
  std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    const long metric_a = metric_of(a), metric_b = metric_of(b);
    return metric_a != metric_b ? metric_a < metric_b : a.index < b.index;
  });

  std::vector<network_interface> out;
  for (interface_addresses& entry : found) {
    const std::string folder = "/sys/class/net/" + entry.name + "/";
    const std::string type = read_word(root, folder + "type");
    if (type.empty() || type == std::to_string(type_ppp) || type == std::to_string(type_loopback)) continue;
    network_interface described;
    described.name = entry.name;
    described.mac = std::move(entry.mac);
    described.ipv4 = std::move(entry.ipv4);
    std::error_code error;
    described.wireless = std::filesystem::exists(root + folder + "wireless", error);
    const std::string operstate = read_word(root, folder + "operstate");
    described.active = operstate == "up" || (operstate == "unknown" && read_word(root, folder + "carrier") == "1");
    if (described.wireless) described.ssid = ssid(entry.name).value_or("");
    out.push_back(std::move(described));
  }
  return out;
}

std::vector<network_interface> network_interfaces(const ssid_reader& ssid) {
  return describe_interfaces(system_interface_addresses(), "", ssid);
}

std::vector<std::string> active_network_names(const std::vector<network_interface>& interfaces) {
  std::vector<std::string> names;
  for (const network_interface& entry : interfaces)
    if (entry.active && !entry.ipv4.empty()) names.push_back(entry.name);
  return names;
}

}  // namespace vexa
