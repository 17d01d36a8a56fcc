#include "system_probe.h"

#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "base/files/file_access.h"
#include "base/text/text.h"

namespace vexa::system_probe {
namespace {

// Kernel text files are small; anything larger is not what we expect.
constexpr size_t max_file_bytes = 4 * 1024 * 1024;

// A decimal number that fills the whole token and fits 64 bits.
bool parse_u64(const std::string& token, uint64_t& value) {
  if (token.empty() || token[0] < '0' || token[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(token.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  get_tokens(&out, text, std::string(" \t\r\n"));
  return out;
}

std::string first_line_trimmed(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  trim(&line);
  return line;
}

}  // namespace

bool read_text(const std::string& root, const char* path, std::string& text) {
  const std::string full = root + path;
  record_file_access(full, file_access_read);
  std::ifstream in(full, std::ios::binary);
  if (!in) return false;
  std::string content;
  char chunk[16384];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    if (content.size() + static_cast<size_t>(in.gcount()) > max_file_bytes) return false;
    content.append(chunk, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return false;
  text = std::move(content);
  return true;
}

void parse_key_value_lines(const std::string& text, std::map<std::string, std::string>& values) {
  std::vector<std::string> lines;
  get_lines(text, lines);
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    trim(&key);
    trim(&value);
    values[key] = value;
  }
}

bool parse_cpu_line(const std::string& line, int& index, cpu_ticks& ticks) {
  const std::vector<std::string> fields = words(line);
  if (fields.size() < 5 || fields[0].size() <= 3 || fields[0].compare(0, 3, "cpu") != 0) return false;
  uint64_t number, user, nice, system, idle;
  if (!parse_u64(fields[0].substr(3), number) || number > 1u << 20) return false;
  if (!parse_u64(fields[1], user) || !parse_u64(fields[2], nice) || !parse_u64(fields[3], system) ||
      !parse_u64(fields[4], idle))
    return false;
  index = static_cast<int>(number);
  ticks.user = user + nice;
  ticks.system = system;
  ticks.idle = idle;
  return true;
}

std::map<int, cpu_ticks> read_cpu_ticks(const std::string& root) {
  std::map<int, cpu_ticks> sample;
  std::string text;
  if (!read_text(root, "/proc/stat", text)) return sample;
  std::vector<std::string> lines;
  get_lines(text, lines);
  for (const std::string& line : lines) {
    int index;
    cpu_ticks ticks;
    if (parse_cpu_line(line, index, ticks)) sample[index] = ticks;
  }
  return sample;
}

int count_cpu_list(const std::string& list) {
  std::vector<std::string> ranges;
  get_tokens(&ranges, first_line_trimmed(list), ',');
  if (ranges.empty()) return -1;
  uint64_t count = 0;
  for (const std::string& range : ranges) {
    const size_t dash = range.find('-');
    uint64_t low, high;
    if (dash == std::string::npos) {
      if (!parse_u64(range, low)) return -1;
      high = low;
    } else if (!parse_u64(range.substr(0, dash), low) || !parse_u64(range.substr(dash + 1), high)) {
      return -1;
    }
    if (high < low || high - low >= 1u << 20) return -1;
    count += high - low + 1;
    if (count > 1u << 20) return -1;
  }
  return static_cast<int>(count);
}

int processor_count(const std::string& root) {
  std::string text;
  if (read_text(root, "/sys/devices/system/cpu/online", text)) {
    const int count = count_cpu_list(text);
    if (count > 0) return count;
  }
  const int counted = static_cast<int>(read_cpu_ticks(root).size());
  return counted > 0 ? counted : -1;
}

std::string processor_brand(const std::string& root) {
  std::string text;
  if (!read_text(root, "/proc/cpuinfo", text)) return "";
  std::map<std::string, std::string> values;
  parse_key_value_lines(text, values);
  for (const char* key : {"model name", "Model", "Hardware", "cpu model"}) {
    const auto found = values.find(key);
    if (found != values.end() && !found->second.empty()) return found->second;
  }
  return "";
}

uint32_t processor_frequency_hz(const std::string& root) {
  std::string text;
  uint64_t khz;
  if (read_text(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", text) &&
      parse_u64(first_line_trimmed(text), khz) && khz > 0 && khz <= UINT32_MAX / 1000)
    return static_cast<uint32_t>(khz * 1000);
  return 0;
}

bool parse_meminfo_line(const std::string& line, std::string& key, uint64_t& bytes) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::vector<std::string> fields = words(line.substr(colon + 1));
  uint64_t number;
  if (fields.empty() || fields.size() > 2 || !parse_u64(fields[0], number)) return false;
  uint64_t unit = 1;
  if (fields.size() == 2) {
    if (fields[1] != "kB") return false;
    unit = 1024;
  }
  if (number > UINT64_MAX / unit) return false;
  key = line.substr(0, colon);
  bytes = number * unit;
  return true;
}

bool read_memory(const std::string& root, uint64_t& total, uint64_t& available) {
  std::string text;
  if (!read_text(root, "/proc/meminfo", text)) return false;
  std::vector<std::string> lines;
  get_lines(text, lines);
  bool have_total = false, have_available = false;
  for (const std::string& line : lines) {
    std::string key;
    uint64_t bytes;
    if (!parse_meminfo_line(line, key, bytes)) continue;
    if (key == "MemTotal") {
      total = bytes;
      have_total = true;
    } else if (key == "MemAvailable") {
      available = bytes;
      have_available = true;
    }
  }
  return have_total && have_available;
}

bool read_uptime(const std::string& root, long long& seconds) {
  std::string text;
  if (!read_text(root, "/proc/uptime", text)) return false;
  const std::vector<std::string> fields = words(text);
  if (fields.empty()) return false;
  const std::string& first = fields[0];
  const size_t point = first.find('.');
  uint64_t whole;
  if (!parse_u64(first.substr(0, point), whole) || whole > static_cast<uint64_t>(INT64_MAX)) return false;
  if (point != std::string::npos) {
    uint64_t fraction;
    if (point + 1 < first.size() && !parse_u64(first.substr(point + 1), fraction)) return false;
  }
  seconds = static_cast<long long>(whole);
  return true;
}

bool parse_net_dev_line(const std::string& line, std::string& name, interface_counters& counters) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string interface = line.substr(0, colon);
  trim(&interface);
  const std::vector<std::string> fields = words(line.substr(colon + 1));
  // Eight receive columns come before the sent bytes.
  if (interface.empty() || fields.size() < 9) return false;
  uint64_t received, sent;
  if (!parse_u64(fields[0], received) || !parse_u64(fields[8], sent)) return false;
  name = interface;
  counters.received = received;
  counters.sent = sent;
  return true;
}

namespace {

bool is_loopback(const std::string& root, const std::string& name) {
  // An interface name cannot walk out of the class folder.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return true;
  std::string text;
  const std::string path = "/sys/class/net/" + name + "/flags";
  if (!read_text(root, path.c_str(), text)) return name == "lo";
  const std::string value = first_line_trimmed(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long flags = std::strtoul(value.c_str(), &end, 16);
  if (value.empty() || errno != 0 || *end != '\0') return name == "lo";
  constexpr unsigned long loopback_flag = 0x8;
  return (flags & loopback_flag) != 0;
}

}  // namespace

std::map<std::string, interface_counters> read_interface_counters(const std::string& root) {
  std::map<std::string, interface_counters> result;
  std::string text;
  if (!read_text(root, "/proc/net/dev", text)) return result;
  std::vector<std::string> lines;
  get_lines(text, lines);
  for (const std::string& line : lines) {
    std::string name;
    interface_counters counters;
    if (parse_net_dev_line(line, name, counters) && !is_loopback(root, name)) result[name] = counters;
  }
  return result;
}

namespace {

// Six colon-separated pairs of hex digits, in upper case; false for
// anything else.
bool hardware_address(std::string text, std::string& address) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) return false;
    text[i] = static_cast<char>(std::toupper(c));
  }
  address = std::move(text);
  return true;
}

}  // namespace

std::vector<std::string> read_hardware_addresses(const std::string& root) {
  std::set<std::string> addresses;
  std::error_code error;
  std::filesystem::directory_iterator entry(root + "/sys/class/net", error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string folder = "/sys/class/net/" + entry->path().filename().string();
    std::string type, text, address;
    if (!read_text(root, (folder + "/type").c_str(), type) || !read_text(root, (folder + "/address").c_str(), text))
      continue;
    constexpr const char* ethernet_type = "1";  // ARPHRD_ETHER
    if (first_line_trimmed(type) == ethernet_type && hardware_address(first_line_trimmed(text), address))
      addresses.insert(address);
  }
  return {addresses.begin(), addresses.end()};
}

bool uname_field(const std::string& root, const std::string& option, std::string& value) {
  // A constant table, not a map: pool threads may still ask while the
  // process exits, when a map would already be destroyed.
  struct field_file {
    const char* option;
    const char* path;
  };
  static constexpr field_file files[] = {
      {"-s", "/proc/sys/kernel/ostype"},   {"-n", "/proc/sys/kernel/hostname"},
      {"-r", "/proc/sys/kernel/osrelease"}, {"-v", "/proc/sys/kernel/version"},
      {"-m", "/proc/sys/kernel/arch"},
  };
  const field_file* file = nullptr;
  for (const field_file& f : files) {
    if (option == f.option) file = &f;
  }
  if (!file) return false;
  if (root.empty()) {
    utsname names{};
    if (uname(&names) != 0) return false;
    const char* field = option == "-s"   ? names.sysname
                        : option == "-n" ? names.nodename
                        : option == "-r" ? names.release
                        : option == "-v" ? names.version
                                         : names.machine;
    value = field;
    return true;
  }
  std::string text;
  if (!read_text(root, file->path, text)) return false;
  value = text.substr(0, text.find_first_of("\r\n"));
  return true;
}

std::map<std::string, std::string> read_os_release(const std::string& root) {
  std::map<std::string, std::string> fields;
  std::string text;
  if (!read_text(root, "/etc/os-release", text) && !read_text(root, "/usr/lib/os-release", text)) return fields;
  std::vector<std::string> lines;
  get_lines(text, lines);
  for (const std::string& line : lines) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    std::string value = line.substr(equals + 1);
    trim(&value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    fields[line.substr(0, equals)] = value;
  }
  return fields;
}

std::string os_pretty_name(const std::string& root) {
  std::map<std::string, std::string> fields = read_os_release(root);
  if (!fields["PRETTY_NAME"].empty()) return fields["PRETTY_NAME"];
  std::string name = fields["NAME"];
  const std::string& version = fields["VERSION"];
  if (!name.empty() && !version.empty()) name += " " + version;
  return name;
}

std::string hardware_model(const std::string& root) {
  std::string text;
  if (read_text(root, "/sys/class/dmi/id/product_name", text)) {
    const std::string model = first_line_trimmed(text);
    if (!model.empty()) return model;
  }
  // The device tree's model is NUL-terminated.
  if (read_text(root, "/sys/firmware/devicetree/base/model", text)) {
    std::string model = text.substr(0, text.find('\0'));
    trim(&model);
    return model;
  }
  return "";
}

}  // namespace vexa::system_probe
