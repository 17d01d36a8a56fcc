#include "job_runs.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/log/fmt.h"
#include "base/system/process.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "daemon/installation.h"
#include "daemon/launchd_jobs.h"
#include "flags/item.h"
#include "platform/system_programs.h"

namespace osx::launchd {
namespace job_runs {

const vexa::errlog g_log("launchd");

std::string job_folder(const std::string& name) {
  return daemon_service::platform_root() + "/etc/quoronline/launchd/" + name + "/";
}

std::vector<std::string> command_of(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = platform::system_program(program);
  if (command.empty()) throw vexa::exception("no command for " + program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

namespace {

int run(const std::vector<std::string>& command, int64_t limit_seconds) {
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  return vexa::process::system(command.front(), arguments, limit_seconds);
}

}  // namespace

int run_waited(const std::vector<std::string>& command, int64_t limit_seconds) { return run(command, limit_seconds); }

void run_detached(const std::vector<std::string>& command) { run(command, -1); }

void pause_ms(int64_t ms) {
  const int64_t due = vexa::relative_time() + ms;
  g_log.log(vexa::fmt("pause %1% ms").add(std::to_string(ms)).str());
  vexa::ptimer(due).sync();
}

void write_job_file(const std::string& path, const std::string& document) {
  vexa::put_file(path, document);
  ::chmod(path.c_str(), 0644);
  // Only root can give a file to root; the job manager refuses any other's.
  [[maybe_unused]] const int ignored = ::chown(path.c_str(), 0, 0);
}

}  // namespace job_runs

namespace {

const flag::item g_delete_in_process("2022-11-25 LIB-1300 delete launchd file in process", false);

constexpr int64_t k_rm_limit_seconds = 1000;
constexpr int64_t k_rm_pause_ms = 100;

}  // namespace

void delete_job_file(const std::string& path) {
  job_runs::g_log.log(vexa::fmt("del: %1%").add(path).str());
  if (g_delete_in_process.enabled()) {
    try {
      vexa::delete_file(path);
    } catch (const vexa::exception& e) {
      job_runs::g_log.log(vexa::fmt("error: %1%").add(e.description()).str());
    } catch (...) {
      job_runs::g_log.log("error: NA");
    }
    return;
  }
  try {
    job_runs::run_waited(job_runs::command_of("/bin/rm", {"-fr", path}), k_rm_limit_seconds);
  } catch (const vexa::exception&) {
    // The file may stay; nothing here depends on its absence.
  }
  job_runs::pause_ms(k_rm_pause_ms);
}

}  // namespace osx::launchd
