#include "base/crash/crash.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/config/runtime_folder.h"
#include "base/files/fs.h"
#include "base/system/process_control.h"
#include "base/system/sysinfo.h"
#include "base/system/sysquery.h"
#include "crash_signals.h"
#include "flags/item.h"

namespace vexa {

void (*x_enable_debug_dump)() = nullptr;
void (*x_drop_dead)() = nullptr;
crash_function* x_final_crash_function = nullptr;
crash_function x_final_crash_function_call = nullptr;
bool g_limit_debug_dumps = false;

namespace {

static flag::item flag_2020_05_15_LIB_1105_unify_minicrash_syntax("2020-05-15 LIB-1105 unify minicrash syntax",
                                                                  true);

constexpr size_t agent_buffer_size = 8192;
constexpr size_t agent_max_length = 4095;
constexpr size_t name_size = 4096;

enum name_index { crash_by_pid, minicrash_by_pid, core_by_pid, crash_by_mod, minicrash_by_mod, core_by_mod };

// Everything the crash routine reads is prepared here beforehand.
char g_names[6][name_size];
bool g_names_built = false;
// The folder the files go into when one was set; else the private one.
std::string g_crash_folder;
char g_agent[agent_buffer_size];
std::atomic<pid_t> g_crashing_thread{0};

// The files go into the user's private run-time folder rather than the
// current one: under names anyone can foresee, in a folder others may write,
// a planted link or file would take their place, or others would read what
// the process held. Without such a folder no names are made and no file is
// written; the rest of the crash path stays.
void build_names() {
  if (g_names_built) return;
  std::string folder = g_crash_folder;
  try {
    if (folder.empty()) folder = private_runtime_folder("enable_debug_dump");
  } catch (const std::exception&) {
    return;
  }
  std::string base;
  try {
    base = basename(get_exe_path());
  } catch (const std::exception&) {
    base = "unknown";
  }
  const char* suffixes[] = {"crash", "minicrash", "core"};
  const long pid = ::getpid();
  for (int i = 0; i < 3; ++i) {
    const std::string by_pid = folder + "/" + crash_file_name(base, pid, suffixes[i]);
    const std::string by_mod = folder + "/" + crash_file_name(base, pid % 10, suffixes[i]);
    // A cut name could be another file's.
    if (by_pid.size() >= name_size || by_mod.size() >= name_size) return;
    snprintf(g_names[i], name_size, "%s", by_pid.c_str());
    snprintf(g_names[i + 3], name_size, "%s", by_mod.c_str());
  }
  g_names_built = true;
}

}  // namespace

void set_crash_folder(const std::string& folder) {
  g_crash_folder = folder;
  g_names_built = false;
  build_names();
}

std::string crash_file_name(const std::string& exe_base_name, long number, const char* suffix) {
  return exe_base_name + "." + std::to_string(number) + "." + suffix;
}

std::string build_debug_dump_agent(const std::string& agent, const std::string& os_name,
                                   const std::string& os_version, const std::string& exe_path) {
  std::string text = "agent:" + agent + "\n";
  if (!os_name.empty()) text += "gw:" + os_name + "\n";
  if (!os_version.empty()) text += "gwi:" + os_version + "\n";
  if (!exe_path.empty()) text += "fn:" + exe_path + "\n";
  return text.size() <= agent_max_length ? text : std::string();
}

std::string debug_dump_agent() { return g_agent; }

void set_debug_dump_agent(const std::string& agent) {
  if (agent.empty() || !flag_2020_05_15_LIB_1105_unify_minicrash_syntax.enabled()) return;
  std::string os_name;
  std::string version;
  try {
    os_name = osname(false);
    version = os_version();
  } catch (const std::exception&) {
    // A part whose value cannot be had is left out.
  }
  std::string exe_path;
  try {
    exe_path = get_exe_path();
  } catch (const std::exception&) {
  }
  const std::string text = build_debug_dump_agent(agent, os_name, version, exe_path);
  if (text.empty()) return;
  memcpy(g_agent, text.c_str(), text.size() + 1);
}

void set_crash_call(crash_function function) {
  if (x_final_crash_function != nullptr) *x_final_crash_function = function;
  else x_final_crash_function_call = function;
}

void limit_debug_dumps() { g_limit_debug_dumps = true; }

void enable_debug_dump() {
  if (x_enable_debug_dump != nullptr) {
    x_enable_debug_dump();
    return;
  }
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_CORE, &unlimited);
  build_names();
  install_crash_signals();
}

void write_crash_files(int type, long long code, long long subcode, const void* context, pid_t thread,
                       bool final) {
  const pid_t self = static_cast<pid_t>(::gettid());
  pid_t owner = 0;
  if (!g_crashing_thread.compare_exchange_strong(owner, self)) {
    // A crash inside the crash path (the final function, say) ends the
    // process at once; another thread crashing meanwhile waits for the first
    // one to end it.
    if (owner == self) silent_terminate(false);
    for (;;) ::pause();
  }
  const int offset = g_limit_debug_dumps ? 3 : 0;
  if (g_names_built) {
    VexaCrashDump(g_names[crash_by_pid + offset], g_agent, g_names[minicrash_by_pid + offset], thread, context,
                  type, code, subcode);
    VexaCoreDump(g_names[core_by_pid + offset], context);
  }
  if (!final) {
    g_crashing_thread = 0;
    return;
  }
  crash_function* slot = x_final_crash_function != nullptr ? x_final_crash_function : &x_final_crash_function_call;
  const crash_function function = *slot;
  *slot = nullptr;
  x_final_crash_function = nullptr;
  x_final_crash_function_call = nullptr;
  if (function != nullptr) function();
  silent_terminate(false);
}

void drop_dead() {
  if (x_drop_dead != nullptr) x_drop_dead();
  // The fault reaches the crash handler, which is kept in place so that the
  // crash files are written.
  static int* volatile null_target = nullptr;
  *null_target = 0;
  abort();
}

}  // namespace vexa
