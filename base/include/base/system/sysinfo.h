#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Facts about the computer the program runs on. Everything read from the
// kernel's files is read under a root folder: "" (the default) is the real
// root, and tests point it at a folder of fixture files. All functions may
// run on any thread; only the processor load keeps state, in a context the
// caller owns.

namespace vexa {

struct net_usage_stat {
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
};

// The previous processor sample of one caller of current_cpu_load.
struct max_cpu_load_ctx;

// A byte sink: function(context, bytes, length) is called for each piece.
struct appender {
  void (*function)(void* context, const char* bytes, size_t length);
  void* context;
};
// An appender that adds the bytes to text.
appender string_appender(std::string& text);

// Start-up hooks of the monitors; nothing to do on this platform.
void init_procmon();
void init_sysmon();

// Free and total bytes of the volume holding path (the current folder when
// empty). Free counts the blocks reserved for the administrator only for a
// process running as root. Throws "disk_space".
void disk_space(unsigned long long& free, unsigned long long& total, std::string path);

// One entry per interface that is not a loopback, added or overwritten;
// stats stay as they are when the counters cannot be read.
void net_usage_stats(std::map<std::string, net_usage_stat>& stats, const std::string& root = "");

// Available and total memory in bytes and the page size; unused is always 0.
// When the memory figures cannot be read, "Failed to get VM statistics." is
// logged and available is 0.
void memory_status(unsigned long long& available, unsigned long long& total, unsigned long long& unused,
                   unsigned long long& page_size, const std::string& root = "");

// Whole seconds since boot. Throws "uptime".
long long uptime(const std::string& root = "");

// What "uname option" prints, without the trailing line breaks; empty for
// an option it does not know.
std::string run_uname(const std::string& option, const std::string& root = "");

// Fills values with the facts of one kind ("SPSoftwareDataType": "System
// Version" and "Kernel Version"; "SPHardwareDataType": "Model Identifier");
// nothing for a fact that is unknown or a kind that is not known.
void run_system_profiler(std::map<std::string, std::string>& values, const char* data_type,
                         const std::string& root = "");

// detailed: the system's display name when known. Otherwise, and as the
// fall-back: «<kernel name> <release>, <kernel version>».
std::string osname(bool detailed, const std::string& root = "");

// The hardware model. Throws "devicename" when it is unknown.
std::string devicename(const std::string& root = "");

// Appends one description line per processor: the model name, with
// « (<MHz> MHz)» when the nominal frequency is known. Throws "cpu_info" when
// the number of processors is unknown.
void cpu_info(std::vector<std::string>& lines, const std::string& root = "");

// The average load of all processors in percent (0..100) since the previous
// call on the same context. The first call on a null context creates it and
// returns 0.
int current_cpu_load(max_cpu_load_ctx*& context, const std::string& root = "");
// Frees the context and sets it to null; a null context is left alone.
void max_cpu_load_clear(max_cpu_load_ctx*& context);

// Runs command through the system shell and hands its output, in pieces of
// up to 8,192 bytes, to sink. A command that cannot be started gives no
// output; nothing is reported.
void popen_readall_noerr(appender sink, const char* command);

}  // namespace vexa
