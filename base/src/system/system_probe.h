#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Facts about the machine read from the kernel's text files (/proc, /sys,
// /etc/os-release). Every reader takes the root folder under which those
// files live: "" is the real root, a fixture folder stands in for it in
// tests. Contents are outside data: readers never trust a line's shape and
// report "unknown" rather than fail on a truncated or odd file.

namespace vexa::system_probe {

struct cpu_ticks {
  uint64_t user = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
};

struct interface_counters {
  uint64_t received = 0;
  uint64_t sent = 0;
};

// The whole file, or false when it cannot be read.
bool read_text(const std::string& root, const char* path, std::string& text);

// Lines of «key: value» split at their first ":", key and value trimmed;
// lines without ":" are skipped and a later key replaces an earlier one.
void parse_key_value_lines(const std::string& text, std::map<std::string, std::string>& values);

// One "cpuN user nice system idle ..." line of the statistics file; the
// aggregate "cpu" line and anything malformed give false. Nice time counts
// as user time.
bool parse_cpu_line(const std::string& line, int& index, cpu_ticks& ticks);
// Per-processor ticks; empty when the file is missing.
std::map<int, cpu_ticks> read_cpu_ticks(const std::string& root);

// A CPU list such as "0-3,8,10-11" counted (12 -> 1); -1 when malformed.
int count_cpu_list(const std::string& list);
// The number of processors online; -1 when unknown.
int processor_count(const std::string& root);

// The processor's model name; empty when unknown.
std::string processor_brand(const std::string& root);
// Its nominal frequency in Hz; 0 when unknown or beyond 32 bits.
uint32_t processor_frequency_hz(const std::string& root);

// "Key:   1234 kB" of the memory file, in bytes.
bool parse_meminfo_line(const std::string& line, std::string& key, uint64_t& bytes);
// Total and available memory in bytes; false when either is missing.
bool read_memory(const std::string& root, uint64_t& total, uint64_t& available);

// Whole seconds since boot; false when unknown.
bool read_uptime(const std::string& root, long long& seconds);

// One "  name: rx_bytes ... tx_bytes ..." line of the interface table.
bool parse_net_dev_line(const std::string& line, std::string& name, interface_counters& counters);
// Counters of every interface that is not a loopback.
std::map<std::string, interface_counters> read_interface_counters(const std::string& root);

// The hardware addresses of the Ethernet-type interfaces listed in
// /sys/class/net, as «AA:BB:CC:DD:EE:FF», ascending and without
// duplicates; an interface whose files are missing or odd is skipped.
std::vector<std::string> read_hardware_addresses(const std::string& root);

// What "uname" prints for option (-s, -n, -r, -v, -m); false for an option
// it does not know. The real root asks the kernel, another root reads the
// kernel's files under it.
bool uname_field(const std::string& root, const std::string& option, std::string& value);

// The KEY=value fields of os-release (/etc, else /usr/lib), quotes
// removed; empty when neither file can be read.
std::map<std::string, std::string> read_os_release(const std::string& root);
// The operating system's display name from os-release ("PRETTY_NAME", else
// "NAME" and "VERSION"); empty when unknown.
std::string os_pretty_name(const std::string& root);
// The hardware model from the firmware tables; empty when unknown.
std::string hardware_model(const std::string& root);

}  // namespace vexa::system_probe
