#include "base/system/sysquery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

#include "base/core/exception.h"
#include "base/core/random.h"
#include "base/system/platform.h"
#include "base/system/sysinfo.h"
#include "base/text/hash.h"
#include "base/text/text.h"
#include "flags/item.h"
#include "system_probe.h"

// The C library's version plays no part in the version reported here; the
// flag is declared so that it keeps its place in the flag table.
static flag::item flag_2020_12_17_LIB_1149_linux_glibc_in_os_version("2020-12-17 LIB-1149 linux glibc in os_version",
                                                                     false);

namespace vexa {

std::string get_md5(const std::string& text) { return xstd::get_md5(text); }

std::string get_md5(const netbuf& buffer) {
  xstd::md5 digest;
  digest.update(buffer);
  return digest.finish();
}

std::string get_challenge(int count) {
  std::string challenge;
  if (count <= 0) return challenge;
  challenge.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) challenge.push_back(static_cast<char>(vexa::rand() & 0xFF));
  return challenge;
}

std::vector<std::string> get_nifs_hw(const std::string& root) {
  if (!root.empty()) return system_probe::read_hardware_addresses(root);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::set<std::string> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen < 6) continue;
    const unsigned char* b = link->sll_addr;
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    addresses.insert(text);
  }
  freeifaddrs(list);
  return {addresses.begin(), addresses.end()};
}

std::vector<std::string> get_nifs(bool skip_loopback) {
  std::vector<std::string> result;
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return result;
  constexpr size_t buffer_bytes = 16384;
  std::vector<ifreq> records(buffer_bytes / sizeof(ifreq));
  ifconf config{};
  config.ifc_len = static_cast<int>(records.size() * sizeof(ifreq));
  config.ifc_req = records.data();
  const int answer = ioctl(sock, SIOCGIFCONF, &config);
  close(sock);
  if (answer != 0 || config.ifc_len < 0) return result;
  const size_t filled = std::min(records.size(), static_cast<size_t>(config.ifc_len) / sizeof(ifreq));
  for (size_t i = 0; i < filled; ++i) {
    const sockaddr& address = records[i].ifr_addr;
    if (address.sa_family != AF_INET) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address);
    const uint32_t host_order = ntohl(ipv4->sin_addr.s_addr);
    if (skip_loopback && (host_order >> 24) == 127) continue;
    result.push_back(addr_as_string(host_order));
  }
  return result;
}

int hardware_threads(const std::string& root) {
  const int count = system_probe::processor_count(root);
  return count > 0 ? count : 1;
}

void copy_memory(void* destination, const void* source, size_t length) {
  if (length != 0) std::memcpy(destination, source, length);
}

void zero_memory(void* pointer, size_t length) {
  if (length != 0) std::memset(pointer, 0, length);
}

std::string nice_bytes(uint64_t count, bool per_second) { return nice_unit(count, per_second ? "B/s" : "B", 1024); }

namespace {

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

std::string nice_unit(uint64_t value, const std::string& unit, uint64_t base) {
  static const char* const prefixes[] = {"", "K", "M", "G", "T"};
  // Tenths in 128 bits, so that the largest counts do not wrap.
  unsigned __int128 tenths = static_cast<unsigned __int128>(value) * 10;
  const unsigned __int128 step = static_cast<unsigned __int128>(base) * 10;
  size_t prefix = 0;
  while (base != 0 && tenths >= step && prefix + 1 < std::size(prefixes)) {
    tenths /= base;
    ++prefix;
  }
  return decimal(tenths / 10) + "." + decimal(tenths % 10) + " " + prefixes[prefix] + unit;
}

std::string user_account() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
  constexpr size_t max_size = 1 << 20;
  while (size <= max_size) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      size *= 2;
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') break;
    return found->pw_name;
  }
  throw exception::function("user_account");
}

std::string os_arch(const std::string& root) { return run_uname("-m", root); }

std::string os_version(const std::string& root) { return os_version_osx(root); }

std::string os_flavor() { return ""; }

void gmtime(tm& out, int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  if (gmtime_r(&value, &out) == nullptr) throw exception::function("gmtime");
}

void localtime(tm& out, int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  if (localtime_r(&value, &out) == nullptr) throw exception::function("localtime");
}

}  // namespace vexa
