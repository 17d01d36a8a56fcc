#include "base/system/sysinfo.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/files/file_access.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "flags/item.h"
#include "system_probe.h"

// Page files do not exist here; the flag is declared so that it keeps its
// place in the flag table.
static flag::item flag_2020_12_02_LIB_1144_use_EnumPageFiles("2020-12-02 LIB-1144 use EnumPageFiles", false);

namespace vexa {

struct max_cpu_load_ctx {
  std::map<int, system_probe::cpu_ticks> previous;
};

namespace {

void append_to_string(void* context, const char* bytes, size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
}

// busy x 100 / all, truncated; a processor whose counters went backwards
// (a reset, or one that went offline and came back) counts 0.
uint64_t processor_load(const system_probe::cpu_ticks& before, const system_probe::cpu_ticks& now) {
  const uint64_t busy_before = before.user + before.system;
  const uint64_t busy_now = now.user + now.system;
  const uint64_t all_before = busy_before + before.idle;
  const uint64_t all_now = busy_now + now.idle;
  if (busy_now < busy_before || all_now < all_before) return 0;
  const uint64_t busy = busy_now - busy_before;
  const uint64_t all = all_now - all_before;
  if (all == 0) return 0;
  const unsigned __int128 load = static_cast<unsigned __int128>(busy) * 100 / all;
  return load > 100 ? 100 : static_cast<uint64_t>(load);
}

}  // namespace

appender string_appender(std::string& text) { return appender{append_to_string, &text}; }

void init_procmon() {}
void init_sysmon() {}

void disk_space(unsigned long long& free, unsigned long long& total, std::string path) {
  if (path.empty()) path = get_current_dir();
  record_file_access(path, file_access_inspect);
  struct statvfs volume {};
  if (statvfs(path.c_str(), &volume) != 0) throw exception::function("disk_space");
  const unsigned long long blocks_free = geteuid() == 0 ? volume.f_bfree : volume.f_bavail;
  total = static_cast<unsigned long long>(volume.f_blocks) * volume.f_frsize;
  free = blocks_free * volume.f_frsize;
}

void net_usage_stats(std::map<std::string, net_usage_stat>& stats, const std::string& root) {
  for (const auto& [name, counters] : system_probe::read_interface_counters(root))
    stats[name] = net_usage_stat{counters.received, counters.sent};
}

void memory_status(unsigned long long& available, unsigned long long& total, unsigned long long& unused,
                   unsigned long long& page_size, const std::string& root) {
  available = total = unused = page_size = 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) page_size = static_cast<unsigned long long>(page);
  uint64_t memory_total = 0, memory_available = 0;
  const bool known = system_probe::read_memory(root, memory_total, memory_available);
  total = memory_total;
  if (!known) {
    static const errlog log("OS X Mem Stat");
    log.log("Failed to get VM statistics.");
    return;
  }
  available = memory_available;
}

long long uptime(const std::string& root) {
  long long seconds = 0;
  if (!system_probe::read_uptime(root, seconds)) throw exception::function("uptime");
  return seconds;
}

std::string run_uname(const std::string& option, const std::string& root) {
  std::string value;
  if (!system_probe::uname_field(root, option, value)) return "";
  xstd::chomp(value);
  return value;
}

void run_system_profiler(std::map<std::string, std::string>& values, const char* data_type,
                         const std::string& root) {
  const std::string kind = data_type ? data_type : "";
  if (kind == "SPSoftwareDataType") {
    const std::string name = system_probe::os_pretty_name(root);
    if (!name.empty()) values["System Version"] = name;
    const std::string kernel = run_uname("-s", root);
    if (!kernel.empty()) values["Kernel Version"] = kernel + " " + run_uname("-r", root);
  } else if (kind == "SPHardwareDataType") {
    const std::string model = system_probe::hardware_model(root);
    if (!model.empty()) values["Model Identifier"] = model;
  }
}

std::string osname(bool detailed, const std::string& root) {
  if (detailed) {
    std::map<std::string, std::string> values;
    run_system_profiler(values, "SPSoftwareDataType", root);
    const std::string& version = values["System Version"];
    if (!version.empty()) return version;
  }
  const std::string name = run_uname("-s", root);
  const std::string release = run_uname("-r", root);
  const std::string version = run_uname("-v", root);
  return name + " " + release + ", " + version;
}

std::string devicename(const std::string& root) {
  std::map<std::string, std::string> values;
  run_system_profiler(values, "SPHardwareDataType", root);
  const std::string& model = values["Model Identifier"];
  if (model.empty()) throw exception::function("devicename");
  return model;
}

void cpu_info(std::vector<std::string>& lines, const std::string& root) {
  const int count = system_probe::processor_count(root);
  if (count < 0) throw exception::function("cpu_info");
  std::string description = run_uname("-m", root);
  const std::string brand = system_probe::processor_brand(root);
  if (!brand.empty()) description = brand;
  const uint32_t hz = system_probe::processor_frequency_hz(root);
  if (hz != 0) description += " (" + std::to_string(hz / 1000000u) + " MHz)";
  lines.insert(lines.end(), static_cast<size_t>(count), description);
}

int current_cpu_load(max_cpu_load_ctx*& context, const std::string& root) {
  std::map<int, system_probe::cpu_ticks> sample = system_probe::read_cpu_ticks(root);
  if (context == nullptr) {
    context = new max_cpu_load_ctx{std::move(sample)};
    return 0;
  }
  uint64_t sum = 0;
  for (const auto& [index, now] : sample) {
    const auto before = context->previous.find(index);
    sum += processor_load(before == context->previous.end() ? system_probe::cpu_ticks{} : before->second, now);
  }
  const size_t processors = sample.size();
  context->previous = std::move(sample);
  if (processors == 0) return 0;
  const int load = static_cast<int>(static_cast<double>(sum) / static_cast<double>(processors) + 0.5);
  return load < 0 ? 0 : load > 100 ? 100 : load;
}

void max_cpu_load_clear(max_cpu_load_ctx*& context) {
  delete context;
  context = nullptr;
}

void popen_readall_noerr(appender sink, const char* command) {
  if (command == nullptr) return;
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return;
  char piece[8192];
  size_t got;
  while ((got = std::fread(piece, 1, sizeof piece, pipe)) > 0) sink.function(sink.context, piece, got);
  pclose(pipe);
}

}  // namespace vexa
