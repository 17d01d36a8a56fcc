#include "sysinfo/system_report.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/system/process.h"
#include "base/text/text.h"
#include "flags/item.h"

// The system's own report tool of another platform; declared to keep its
// place in the flag table, nothing here reads it.
static flag::item flag_2021_06_07_QUORLUMVAR_5788_use_msinfo32_from_System32(
    "2021-06-07 QUORLUMVAR-5788 use msinfo32 from System32", false);

namespace quor_system_report {
namespace {

constexpr const char k_program[] = "quor_system_report";
// A report program that writes nothing for this long is stopped.
constexpr int64_t k_silence_seconds = 60;

bool runnable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

class sys_report_impl final : public sys_report_i {
public:
  explicit sys_report_impl(int32_t kind) : kind_(kind == k_report_xml ? k_report_xml : k_report_text) {}

  void cancel() override {}

  netbuf report() override {
    static const vexa::errlog log("System Report");
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<std::string> arguments = {"-detailLevel", "mini"};
    if (kind_ == k_report_xml) arguments.push_back("-xml");
    netbuf out;
    try {
      const std::string program = report_program();
      if (program.empty()) throw vexa::exception(std::string(k_program) + " not found");
      int64_t status = 0;
      std::string text = vexa::process::system_immediate(program, arguments, &status, k_silence_seconds);
      if (kind_ == k_report_text) {
        std::string crlf;
        crlf.reserve(text.size() + text.size() / 32);
        for (char c : text) {
          if (c == '\n') crlf += '\r';
          crlf += c;
        }
        text.swap(crlf);
      }
      out.append(text.data(), text.size());
    } catch (const vexa::exception& error) {
      log.log(std::string("failed to retrieve info using system profiler: ") + error.what());
    }
    return out;
  }

private:
  const int32_t kind_;
  std::recursive_mutex lock_;
};

}  // namespace

vexa::refc_obj<sys_report_i> get_system_report(int32_t kind) {
  return vexa::refc_obj<sys_report_i>(new sys_report_impl(kind));
}

vexa::refc_obj<sys_report_i> get_system_report(const std::string& platform) {
  if (platform == "mac") return get_system_report(k_report_xml);
  if (platform.rfind("win", 0) == 0) return get_system_report(k_report_win);
  return get_system_report(k_report_text);
}

std::string report_program() {
  const std::string exe = vexa::get_exe_path();
  const size_t slash = exe.rfind('/');
  if (slash != std::string::npos && runnable(exe.substr(0, slash + 1) + k_program))
    return exe.substr(0, slash + 1) + k_program;
  const char* path = getenv("PATH");
  std::vector<std::string> folders;
  vexa::tokenize(&folders, path ? path : "", ':');
  for (const std::string& folder : folders)
    if (!folder.empty() && runnable(folder + "/" + k_program)) return folder + "/" + k_program;
  return "";
}

}  // namespace quor_system_report
