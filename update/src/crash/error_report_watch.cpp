#include "update/crash/error_report_watch.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "base/core/exception.h"
#include "base/crash/crash.h"
#include "base/files/fs.h"
#include "base/net-buffers/packet.h"

namespace vexa {
namespace {

constexpr size_t k_exe_size = 1024;
constexpr size_t k_arguments_size = 8192;

// Read by the crash call in a damaged process: written only while arming,
// complete before the call is installed. An empty path means unarmed.
char g_exe[k_exe_size];
alignas(char*) char g_arguments[k_arguments_size];

bool blank(char c) { return c == ' ' || c == '\t'; }
bool quote(char c) { return c == '\'' || c == '"'; }

// The state file: the pairs in key order, then their count. Written here,
// not through the relay library, so that arming needs only the base.
std::string state_file(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [key, value] : entries) {
    vexa_packet<std::string>::push(out, key);
    vexa_packet<std::string>::push(out, value);
  }
  vexa_packet<unsigned int>::push(out, static_cast<unsigned int>(entries.size()));
  return out;
}

std::string sanitized_info(std::string info) {
  for (char& c : info)
    if (c == '.' || c == '\\' || c == '/') c = '_';
  return info;
}

// The pointer table and the strings in one buffer, or false when they do
// not fit.
bool fill_arguments(const std::vector<std::string>& arguments, char* buffer, size_t size) {
  const size_t table = (arguments.size() + 1) * sizeof(char*);
  if (table > size) return false;
  char** pointers = reinterpret_cast<char**>(buffer);
  size_t used = table;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const size_t length = arguments[i].size() + 1;
    if (length > size - used) return false;
    pointers[i] = buffer + used;
    std::memcpy(buffer + used, arguments[i].c_str(), length);
    used += length;
  }
  pointers[arguments.size()] = nullptr;
  return true;
}

void arm(const std::string& exe, const std::string& second, const std::string& connect,
         const std::string& connect_options, const std::string& reproduce, const std::string& info,
         const std::string& folder, const std::string& kinds) {
  g_exe[0] = '\0';
  if (exe.empty() || exe.size() >= k_exe_size) return;

  std::map<std::string, std::string> entries = {{"connect", connect},
                                                {"folder", folder},
                                                {"info", sanitized_info(info)},
                                                {"pid", std::to_string(::getpid())}};
  if (!connect_options.empty()) entries["connect_options"] = connect_options;
  if (!reproduce.empty()) entries["reproduce"] = reproduce;
  if (!kinds.empty()) entries["end"] = kinds;
  // The program changes into its install folder, so the state file goes
  // where the report collects from, private to the user.
  const std::string path = folder + "/error_rpt.dat";
  replace_file_whole(path + ".XXXXXX", path, state_file(entries), 0600);

  std::vector<std::string> arguments = {exe};
  for (std::string& word : split_error_report_words(second)) arguments.push_back(std::move(word));
  arguments.push_back("--upload-error-report");
  arguments.push_back(path);
  // Built aside and copied whole, so that a refused list leaves nothing
  // half written.
  alignas(char*) char prepared[k_arguments_size];
  if (!fill_arguments(arguments, prepared, sizeof prepared)) throw exception::function("buffer_overflow");
  // The table points into the prepared copy: move it onto the static one.
  char** pointers = reinterpret_cast<char**>(prepared);
  for (size_t i = 0; i < arguments.size(); ++i) pointers[i] = g_arguments + (pointers[i] - prepared);
  std::memcpy(g_arguments, prepared, sizeof prepared);

  set_crash_folder(folder);
  std::memcpy(g_exe, exe.c_str(), exe.size() + 1);
  if (g_exe[0] != '\0') set_crash_call(&error_reporting_start);
}

}  // namespace

std::vector<std::string> split_error_report_words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    if (blank(text[i])) {
      ++i;
      continue;
    }
    std::string word;
    if (quote(text[i])) {
      const char closing = text[i++];
      for (; i < text.size() && text[i] != closing; ++i)
        if (!quote(text[i])) word += text[i];
      if (i < text.size()) ++i;
      words.push_back(word);
      continue;
    }
    for (; i < text.size() && !blank(text[i]); ++i)
      if (!quote(text[i])) word += text[i];
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

void error_reporting_watch(const std::string& exe, const std::string& second, const std::string& connect,
                           const std::string& connect_options, const std::string& reproduce, const std::string& info,
                           const std::string& folder, const std::string& kinds) {
  try {
    arm(exe, second, connect, connect_options, reproduce, info, folder, kinds);
  } catch (...) {
    g_exe[0] = '\0';
  }
}

void error_reporting_clean() {
  g_exe[0] = '\0';
  set_crash_call(nullptr);
}

bool error_reporting_armed() { return g_exe[0] != '\0'; }

void error_reporting_start() {
  if (g_exe[0] == '\0') return;
  if (::fork() != 0) return;
  ::execv(g_exe, reinterpret_cast<char* const*>(g_arguments));
  // The crash handler would end this copy of the damaged process; it ends
  // here, before it could write a second set of crash files.
  ::_exit(127);
}

}  // namespace vexa
