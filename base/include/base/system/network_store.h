#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The network interfaces and their state: the kernel's address list
// (getifaddrs) described from /sys/class/net and ordered by the default
// route's metric from /proc/net/route, both under a root folder (""
// is the real root; tests point it at fixture trees). Nothing here throws.

namespace vexa {

// One interface as the kernel lists it.
struct interface_addresses {
  std::string name;
  unsigned index = 0;
  std::string mac;  // «AA:BB:CC:DD:EE:FF» of an Ethernet-type address, else empty
  std::vector<std::string> ipv4;
};
// Every interface the kernel lists, by index; empty when it cannot list.
std::vector<interface_addresses> system_interface_addresses();

struct network_interface {
  std::string name;
  std::string mac;
  std::vector<std::string> ipv4;
  bool wireless = false;
  // The link is up: operstate "up", or "unknown" with carrier 1.
  bool active = false;
  std::string ssid;  // wireless only; empty when the radio is off
};

// The network name a wireless interface is joined to; none when the radio
// is off or the interface cannot say.
using ssid_reader = std::function<std::optional<std::string>(const std::string& interface)>;
// Asks the kernel (SIOCGIWESSID).
std::optional<std::string> read_ssid(const std::string& interface);

// found described from /sys/class/net/<name> under root, loopback and PPP
// interfaces (and those without a folder there) left out, those with a
// default route first by its metric, then the rest by index.
std::vector<network_interface> describe_interfaces(std::vector<interface_addresses> found, const std::string& root,
                                                   const ssid_reader& ssid);
// describe_interfaces of the kernel's own list under the real root.
std::vector<network_interface> network_interfaces(const ssid_reader& ssid = read_ssid);
// The names of the active interfaces that have an IPv4 address, in order.
std::vector<std::string> active_network_names(const std::vector<network_interface>& interfaces);

}  // namespace vexa
