#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"

// Small questions about the machine and the process, and numbers formatted
// for people. All functions are safe on any thread.

namespace vexa {

// The raw 16-byte MD5 digest (not hex) of a text or of a buffer's bytes.
std::string get_md5(const std::string& text);
std::string get_md5(const netbuf& buffer);

// count bytes, each the low 8 bits of one draw of the library's generator;
// empty when count is 0 or less.
std::string get_challenge(int count);

// The hardware addresses of the Ethernet-type interfaces as
// «AA:BB:CC:DD:EE:FF», ascending and without duplicates; empty when the
// interfaces cannot be listed. The real root ("") asks the kernel; another
// root reads the interface folders of /sys/class/net under it.
std::vector<std::string> get_nifs_hw(const std::string& root = "");

// The IPv4 addresses of the interfaces in the order the system lists them,
// one per address; with skip_loopback those in 127.0.0.0/8 are left out.
// Empty when the system does not answer.
std::vector<std::string> get_nifs(bool skip_loopback);

// The number of processors online; 1 when it cannot be read or is not
// positive.
int hardware_threads(const std::string& root = "");

// The areas must not overlap; a length of 0 touches nothing.
void copy_memory(void* destination, const void* source, size_t length);
void zero_memory(void* pointer, size_t length);

// nice_unit(count, per_second ? "B/s" : "B", 1024).
std::string nice_bytes(uint64_t count, bool per_second = false);
// value with one truncated decimal and the largest of the prefixes "", "K",
// "M", "G", "T" that keeps it at or above 1 (T is never exceeded):
// (1536, "B", 1024) is «1.5 KB».
std::string nice_unit(uint64_t value, const std::string& unit, uint64_t base);

// The login name of the process's effective user. Throws "user_account"
// when it is unknown.
std::string user_account();

// The machine architecture, for example x86_64.
std::string os_arch(const std::string& root = "");
// The operating system's version as the platform helpers give it.
std::string os_version(const std::string& root = "");
// Always empty on this platform.
std::string os_flavor();

// Calendar time of seconds since 1970 in UTC or in the system's time zone.
// Throw "gmtime" or "localtime" when the time cannot be converted.
void gmtime(tm& out, int64_t seconds);
void localtime(tm& out, int64_t seconds);

}  // namespace vexa
