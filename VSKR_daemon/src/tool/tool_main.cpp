// The daemon's command-line tool: the launcher started without a mode word.
// People call it by hand (it prints its usage), and the helper service's
// installation runs it again with administrator rights.

#include <cstdio>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/timed_task.h"
#include "base/text/url.h"
#include "base/text/version_interval.h"
#include "base/threads/time.h"
#include "daemon/commands.h"
#include "daemon/daemon_main.h"
#include "daemon/helper_service.h"
#include "daemon/line_error.h"
#include "daemon/osx_session.h"
#include "daemon/package.h"
#include "flags/item.h"

namespace daemon_service {
namespace {

const flag::item g_install_as_root("2020-02-04 LIB-1075 run service install as root", false);
const flag::item g_check_issues("2020-09-02 LIB-1131 add check issues", false);
const flag::item g_new_version("2021-07-21 LIB-1191 raise daemon version on unix", false);

const vexa::errlog g_log("vskr_daemon");

constexpr int k_exit_not_admin = 88;
constexpr int k_exit_library_exception = 202;
constexpr int k_exit_other_exception = 205;

const char* const k_usage[] = {
    "Usage",
    " --output [output file]",
    "  dump output of next commands in file",
    " --service-remove",
    "  removes the service",
    " --service-install",
    "  (re)installs the service",
    " --package-install [pkg_file_to_install]",
    "  installs the package by contacting vskr_daemon",
    " --package-check [pkg_to_check]",
    "  checks the package by contacting vskr_daemon",
    " --package-verify [pkg_to_check]",
    "  checks the package without contacting vskr_daemon",
    " --instance-start [instance_id] [pkg_id] [command_id] [cgi instance options]",
    "  starts specified command from with installed package with specified options",
    " --instance-delete [instance_id]",
    "  removes instance_id. associated process will not be monitored any more",
    " --daemon-info",
    "  get installed daemon info",
    " --instance-options",
    "  returns current executable running options",
    " --check-issues",
    "  returns possible issues found with running the vskr_daemon",
};

// The compiler's time stamp as the C library prints one:
// "Wed Dec 30 08:24:45 2026".
std::string build_stamp() {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const std::string date = __DATE__;  // "Dec 30 2026", the day blank-padded
  unsigned month = 0;
  while (month < 12 && date.compare(0, 3, months[month]) != 0) ++month;
  const int day = std::stoi(date.substr(4, 2));
  const int year = std::stoi(date.substr(7));
  const std::chrono::weekday weekday{std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month + 1} /
                                                           std::chrono::day{static_cast<unsigned>(day)}}};
  return std::string(weekdays[weekday.c_encoding()]) + " " + date.substr(0, 7) + __TIME__ + " " + date.substr(7);
}

// One run of the tool over its arguments, left to right.
class tool_run {
public:
  explicit tool_run(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  int run() {
    if (arguments_.empty()) {
      g_log.log_fmt_s("Build : %1%", build_stamp());
      for (const char* line : k_usage) g_log.log(line);
      throw vexa::exception::function("main");
    }
    while (next_ < arguments_.size()) {
      const std::string& option = arguments_[next_++];
      if (std::optional<int> end = step(option)) return *end;
    }
    return 0;
  }

private:
  // Runs one option; an exit code when the option ends the tool.
  std::optional<int> step(const std::string& option) {
    if (option == "--output") {
      output_path_ = value();
      vexa::xfile(output_path_, vexa::xfile::mode_write);
    } else if (option == "--sudo" && g_install_as_root.enabled()) {
      const user_ids ids = current_user_ids();
      if (ids.real != 0 || ids.effective != 0) {
        g_log.log_fmt_ii("not admin: %1%,%2%", static_cast<int>(ids.real), static_cast<int>(ids.effective));
        return k_exit_not_admin;
      }
    } else if (option == "--service-remove") {
      return remove_service(false);
    } else if (option == "--domain") {
      domain_ = value();
    } else if (option == "--username") {
      username_ = value();
    } else if (option == "--password") {
      password_ = value();
    } else if (option == "--service-check") {
      service_check_ = true;
    } else if (option == "--service-install") {
      if (service_check_ && daemon_good()) return 0;
      return install_service(domain_, username_, password_);
    } else if (option == "--package-install") {
      const std::string file = value();
      daemon_impl::read_package(file);
      bool flag = false;
      const std::string id = daemon_client::default_ifc().install(file, flag);
      g_log.log_fmt_s("package id: %1%", id);
      output("1\n" + id);
    } else if (option == "--package-check") {
      const std::string id = daemon_impl::package_id(daemon_impl::read_package(value()));
      const bool installed = daemon_client::default_ifc().check(id);
      g_log.log(vexa::fmt("package: %2% installed: %1%").add(installed ? "1" : "0").add(id).str());
      output(std::string(installed ? "1" : "0") + "\n" + id);
    } else if (option == "--package-verify") {
      daemon_impl::read_package(value());
      g_log.log_fmt("looks ok");
    } else if (option == "--instance-delete") {
      daemon_client::default_ifc().delete_instance(value());
    } else if (option == "--instance-start") {
      start_instance();
      return 0;
    } else if (option == "--daemon-info") {
      daemon_info();
    } else if (option == "--check-issues") {
      // This system has no checks of what running the daemon needs.
      const std::vector<std::string> issues;
      g_log.log_fmt_s("issues: %1%", joined(issues, ", "));
      output("1\n" + joined(issues, "\n"));
    } else if (option == "--instance-flags") {
      const std::string options = vexa::cgi_get_param(instance_flags(), vexa::urlencode_strict);
      g_log.log_fmt_s("options: %1%", options);
      output("1\n" + options);
    } else if (option == "--sleep") {
      sleep(value());
    } else {
      throw daemon_impl::line_error("unknown command line argument", 197);
    }
    return std::nullopt;
  }

  const std::string& value() {
    if (next_ >= arguments_.size()) throw vexa::exception::function("cmdline_inc");
    return arguments_[next_++];
  }

  // Each output replaces what the file held.
  void output(const std::string& text) const {
    if (output_path_.empty()) return;
    vexa::xfile file(output_path_, vexa::xfile::mode_write);
    file.write(text);
  }

  // A daemon that answers protocol 1 (and, in the second generation, lists
  // version 2) needs no new installation; any failure asks for one.
  bool daemon_good() const {
    try {
      int64_t protocol = 0;
      std::string info;
      const std::string versions = daemon_client::default_ifc().version(protocol, info, nullptr);
      if (protocol != 1) return false;
      if (g_new_version.enabled() && !vexa::supports_protocol(versions, "2")) {
        g_log.log_fmt_s("daemon proto is not sufficient: %1%", versions);
        return false;
      }
      return true;
    } catch (const vexa::exception& e) {
      g_log.log_fmt_s("no daemon to keep: %1%", e.description());
      return false;
    }
  }

  void start_instance() {
    const std::string instance = value();
    const std::string package = value();
    const std::string command = value();
    const std::map<std::string, std::string> options = vexa::cgi_parse_param(value(), '&', '=');
    int32_t result = 0;
    const std::string text =
        daemon_client::default_ifc().start(instance, package, command, options, result, daemon_client::ifc_caller_info{});
    g_log.log(vexa::fmt("agent start finished with exit code: %1% agnt file: %2%")
                  .add(std::to_string(result))
                  .add(text)
                  .str());
  }

  void daemon_info() const {
    int64_t protocol = 0;
    std::string info;
    std::string runtime;
    const std::string versions = daemon_client::default_ifc().version(protocol, info, &runtime);
    g_log.log(vexa::fmt("version: %1% info: %2% runtime: %3% proto: %4%")
                  .add(std::to_string(protocol))
                  .add(info)
                  .add(runtime)
                  .add(versions)
                  .str());
    output("1\n" + std::to_string(protocol) + "\n" + runtime + "\n" + info + "\n" + versions);
  }

  // Whole seconds as "%u" reads them; the wait is taken in 64 bits, so that
  // no count of seconds wraps. It is a wait on the relative clock, logged
  // once its end is fixed.
  static void sleep(const std::string& text) {
    unsigned seconds = 0;
    if (std::sscanf(text.c_str(), "%u", &seconds) != 1) throw daemon_impl::line_error("invalid timeout", 193);
    const int64_t milliseconds = int64_t{seconds} * 1000;
    const int64_t deadline = vexa::relative_time() + milliseconds;
    g_log.log(vexa::fmt("pause %1% ms").add(std::to_string(milliseconds)).str());
    vexa::ptimer(deadline).sync();
  }

  static std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
  }

  const std::vector<std::string>& arguments_;
  size_t next_ = 0;
  std::string output_path_;
  std::string domain_;
  std::string username_;
  // Handed to the installation, never logged.
  std::string password_;
  bool service_check_ = false;
};

}  // namespace

int tool_main(const std::vector<std::string>& arguments) {
  try {
    return tool_run(arguments).run();
  } catch (const vexa::exception& e) {
    g_log.log_fmt_s("exception: %1%", e.description());
    return k_exit_library_exception;
  } catch (...) {
    g_log.log_fmt("exception: NA");
    return k_exit_other_exception;
  }
}

}  // namespace daemon_service
