#include "recording/naming.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/system/platform.h"
#include "base/system/process.h"
#include "base/system/sysquery.h"
#include "base/threads/time.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "naming_seams.h"
#include "recording/flags.h"

namespace quor_recording {
namespace {

const vexa::errlog& log() {
  static const vexa::errlog instance("recording");
  return instance;
}

// Values that come from the server or the peer: none of them may name
// another folder or bring a variable reference into the expansion.
constexpr const char* k_outside_values[] = {"GRID", "SESSION", "QUORUSER", "CODE", "LOCATION", "REMOTE_HOST"};

constexpr int k_expansion_rounds = 20;
constexpr int k_open_attempts = 10;
// Past this number the search for a free one stops and the time is used.
constexpr int64_t k_last_searched_number = 100;
constexpr int64_t k_give_up_seconds = 20;
// Leading bytes of a folder the tree creation takes as existing.
constexpr size_t k_tree_start = 3;

// The search for a free number and the opening happen under one lock, so
// that two sessions of the process never choose the same name; the
// create-exclusive opening keeps other processes from sharing it too.
std::mutex g_number_mutex;
int64_t g_file_number = 1;  // g_number_mutex

std::atomic<int64_t (*)()> g_clock_for_tests{nullptr};
std::mutex g_host_mutex;
std::string g_host_name_for_tests;  // g_host_mutex

std::string host_name() {
  {
    const std::lock_guard<std::mutex> hold(g_host_mutex);
    if (!g_host_name_for_tests.empty()) return g_host_name_for_tests;
  }
  try {
    return xstd::get_hostname();
  } catch (const vexa::exception&) {
    return {};
  }
}

int64_t now_seconds() {
  int64_t (*clock)() = g_clock_for_tests.load();
  return clock ? clock() : vexa::absolute_time_t();
}

plugin_abi::state_ref program_node(plugin_abi::session_program_ifc& program) {
  const std::string empty;
  return plugin_abi::state_ref(program.state(xapi_in<std::string>::local(), &empty));
}

std::string text_of(const quorjson::element& value) {
  if (const long long* number = value.c_number()) return std::to_string(*number);
  return value.to_stdstring();
}

using broken_down = void (*)(tm&, int64_t);

// The time of seconds in six numbers; empty when the system cannot
// convert it.
std::string time_text(broken_down convert, int64_t seconds) {
  tm parts{};
  try {
    convert(parts, seconds);
  } catch (const vexa::exception&) {
    return {};
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d_%02d_%02d_%02d_%02d_%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string local_date(int64_t seconds) {
  tm parts{};
  try {
    vexa::localtime(parts, seconds);
  } catch (const vexa::exception&) {
    return {};
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return text;
}

// Nothing of it reads as a folder or as a variable reference.
std::string harmless(std::string value) {
  for (size_t at = value.find("$["); at != std::string::npos; at = value.find("$[", at + 2)) value[at + 1] = '_';
  for (char& c : value) {
    if (c == '/') c = '_';
  }
  return value;
}

std::string desktop_folder() {
  try {
    return vexa::desktop_dir();
  } catch (const vexa::exception&) {
    return {};
  }
}

// The path as the log shows it: the session code lets anyone who reads it
// join the session, so it is kept out as the log keeps secrets.
std::string loggable(std::string path, const std::string& code) {
  if (code.empty()) return path;
  for (size_t at = path.find(code); at != std::string::npos; at = path.find(code, at + 1)) {
    path.replace(at, code.size(), "*");
  }
  return path;
}

std::string numbered(const std::string& path, const std::string& number) { return path + "-" + number + ".qsr"; }

// The first number from the process-wide one whose name is free, kept as
// the process-wide number; past the last searched number, now.
std::string free_number(const std::string& path, int64_t now) {
  int64_t n = g_file_number;
  while (vexa::file_exists(numbered(path, std::to_string(n)))) {
    if (++n > k_last_searched_number) {
      g_file_number = n;
      return std::to_string(now);
    }
  }
  g_file_number = n;
  return std::to_string(n);
}

}  // namespace

variables recording_variables(plugin_abi::session_program_ifc& program) {
  const plugin_abi::state_ref node = program_node(program);
  const int64_t now = now_seconds();
  std::string host, domain;
  xstd::split_hostname(host_name(), host, domain);

  variables vars;
  vars["MODULE"] = "QuorLumvar";
  vars["TIME"] = std::to_string(now);
  vars["HOST"] = host;
  vars["HOSTNAME"] = domain + "\\" + host;
  if (flags::readable_timestamp.enabled()) {
    vars["TIME_LOCAL"] = time_text(&vexa::localtime, now);
    vars["TIME_UTC"] = time_text(&vexa::gmtime, now);
    vars["TIMESTAMP"] = std::to_string(now);
  }
  vars["LOCATION"] = text_of(node.get("type"));
  vars["GRID"] = text_of(node.get("session_params.grid_string"));
  vars["SESSION"] = text_of(node.get("session_params.sid_string"));
  vars["QUORUSER"] = text_of(node.get("session_params.username"));
  vars["CODE"] = text_of(node.get("session_params.code"));
  vars["REMOTE_HOST"] = text_of(node.get("sysinfo.simple.host"));
  return vars;
}

std::string expand_template(std::string text, const variables& vars) {
  for (int round = 0; round < k_expansion_rounds; ++round) {
    const size_t start = text.find("$[");
    if (start == std::string::npos) break;
    size_t end = text.find(']', start);
    if (end == std::string::npos) {
      text += ']';
      end = text.size() - 1;
    }
    const auto found = vars.find(text.substr(start + 2, end - start - 2));
    text.replace(start, end + 1 - start, found == vars.end() ? std::string() : found->second);
  }
  std::string single;
  single.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    single += text[i];
    if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == '_') ++i;
  }
  return single;
}

std::unique_ptr<vexa::xfile> open_recording_file(const variables& vars, const std::string& destination,
                                                 const std::string& file_template,
                                                 plugin_abi::session_program_ifc& program) {
  if (!allow_recording(program)) return nullptr;
  const int64_t now = now_seconds();
  variables names = vars;
  names["TIME"] = local_date(now);
  for (auto& [name, value] : vexa::get_environment()) names.emplace(name, std::move(value));
  for (const char* name : k_outside_values) {
    const auto found = names.find(name);
    if (found != names.end()) found->second = harmless(found->second);
  }

  const std::string folder = destination.empty() ? desktop_folder() : expand_template(destination, names);
  if (folder.empty()) {
    // Without a folder the name would land in the file system's root.
    log().log("no folder for the recording");
    return nullptr;
  }
  try {
    vexa::create_directory_tree(folder, k_tree_start, nullptr);
  } catch (const vexa::exception&) {
    // The opening below fails and says so.
  }
  const std::string path = folder + (folder.back() == '/' ? "" : "/") +
                           expand_template(file_template.empty() ? "$[HOST]-$[TIME]" : file_template, names);
  const std::string code = names["CODE"];
  log().log_fmt_s("starting recording: %1%", loggable(path, code));

  const std::lock_guard<std::mutex> hold(g_number_mutex);
  for (int attempt = 0; attempt < k_open_attempts; ++attempt) {
    const std::string name = numbered(path, free_number(path, now));
    auto file = std::make_unique<vexa::xfile>(name, vexa::xfile::mode_create_new, false);
    if (*file) {
      log().log_fmt_s("using %1%", loggable(name, code));
      return file;
    }
    ++g_file_number;
    log().log("retrying ...");
    if (now_seconds() - now > k_give_up_seconds) {
      log().log("was not able to open recording in 15s!!");
      return nullptr;
    }
  }
  return nullptr;
}

bool allow_recording(plugin_abi::session_program_ifc& program) {
  if (!flags::disable_recording.enabled()) return true;
  return program_node(program).settings_get_string("recording.allow_recording") != "false";
}

void set_host_name_for_tests(const std::string& name) {
  const std::lock_guard<std::mutex> hold(g_host_mutex);
  g_host_name_for_tests = name;
}

void set_clock_for_tests(int64_t (*seconds)()) { g_clock_for_tests.store(seconds); }

void reset_file_number_for_tests() {
  const std::lock_guard<std::mutex> hold(g_number_mutex);
  g_file_number = 1;
}

}  // namespace quor_recording
