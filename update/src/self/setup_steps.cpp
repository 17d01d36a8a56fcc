#include "update/self/setup_steps.h"

#include <unistd.h>

#include <cstdlib>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/host/instant_app.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/system/process.h"
#include "base/system/process_control.h"
#include "base/translation/tr_engine.h"
#include "common/plugin-host/plugin_def.h"
#include "flags/item.h"
#include "platform/url_scheme.h"

namespace lumvar {
namespace {

const flag::item g_fix_schema("2018-07-25 QUORLUMVAR-5085 fix schema handling on OSX", false);

// The interpreter by its full path: a search path the user controls must
// not choose what runs the installation.
const char k_perl[] = "/usr/bin/perl";
constexpr int64_t k_install_seconds = 300;

const vexa::errlog& log() {
  static const vexa::errlog log("check_setup");
  return log;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void register_scheme(const setup_places& places) {
  const std::string failure = platform::register_url_scheme(places.executable, places.scheme);
  if (!failure.empty()) log().log_fmt_s("failed to register url scheme %1%", places.scheme);
}

[[noreturn]] void install(const setup_places& places, const std::string& argument) {
  std::vector<std::string> arguments = places.installer_arguments;
  if (argument == "--setup-silent" || argument == "--setup-and-exit") arguments.push_back("/NOEXEC");
  if (argument.rfind("--setup-silent", 0) == 0) {
    arguments.push_back("/VERYSILENT");
    arguments.push_back("/SUPPRESSMSGBOXES");
  }
  const std::string d1 = vexa::dirname(places.executable);
  const std::string d2 = vexa::dirname(d1);
  const std::string d3 = vexa::dirname(d2);
  const bool bundle = vexa::file_exists(d2 + "/PkgInfo") && vexa::file_exists(d2 + "/Info.plist") &&
                      ends_with(d3, ".app") && ends_with(d2, "/Contents");
  if (!bundle) {
    log().log("not valid app");
    vexa::errlog::wait_for_flush();
    vexa::silent_terminate(false);
  }
  vexa::fmt where("exe_path: %1% cur_dir: %2% one_level_up: %3% two_levels_up: %4%");
  where.add(places.executable).add(d1).add(d2).add(d3);
  log().log(where.str());
  if (g_fix_schema.enabled() && ::getuid() != 0) register_scheme(places);
  arguments.insert(arguments.begin(), d1 + "/install.pl");
  try {
    const int code = vexa::process::system(k_perl, arguments, k_install_seconds);
    log().log_fmt_s("done: %1%", std::to_string(code));
    vexa::errlog::wait_for_flush();
    std::exit(code);
  } catch (const vexa::exception& e) {
    log().log_fmt_s("Error/cancelled applying the update: %1%", e.description());
    vexa::errlog::wait_for_flush();
    vexa::silent_terminate(false);
  }
}

void take_over_upgrade(const setup_places& places, const std::string& folder) {
  quor_lumvar::plugin_def::extract_plugins(folder, places.plugins_resource);
  try {
    std::string bytes;
    vexa::get_file(bytes, folder + "/translations");
    netbuf package;
    package.append(bytes);
    vexa::tr_engine engine;
    vexa_packet<vexa::tr_engine>::pop(package, engine);
    log().log("saving new translation");
    vexa::replace_file_whole(places.translations + ".XXXXXX", places.translations, bytes, 0600);
  } catch (const vexa::exception& e) {
    // Without new translations the program keeps the ones it has.
    log().log_fmt_s("translations not taken: %1%", e.description());
  }
}

void finish_installation(const setup_places& places) {
  if (!g_fix_schema.enabled()) register_scheme(places);
  try {
    quor_lumvar::plugin_def::extract_plugins(places.plugins_resource, "");
    xstd::set_config_string_ex(xstd::storage_machine, places.scheme + "::Gui", places.executable,
                               xstd::storage_file);
  } catch (const vexa::exception& e) {
    log().log_fmt_s("failed to do setup done: %1%", e.description());
  }
}

void start_for_user(const setup_places& places) {
  if (places.executable.empty() || !vexa::file_exists(places.executable)) {
    log().log("no installed version of quor lumvar found on system");
    return;
  }
  try {
    vexa::process::system(places.executable, {}, -1);
  } catch (const vexa::exception&) {
    log().log("failed to load quor lumvar instance");
  }
}

}  // namespace

bool is_start_setup_arg(const std::string& argument) {
  return argument == "--setup" || argument == "--setup-silent" || argument == "--setup-silent-and-open" ||
         argument == "--setup-and-exit";
}

void run_setup_step(const setup_places& places, std::vector<std::string>& args) {
  std::string argument = args.size() >= 2 ? args[1] : "";
  log().log_fmt_s("in: %1%", argument);
  if (argument == "/VERYSILENT") {
    argument = "--setup-silent";
    args[1] = argument;
  }
  if (vexa::instant_app) {
    if (argument == "--setup-done") {
      vexa::instant_app = false;
    } else {
      if (is_start_setup_arg(argument)) install(places, argument);
      if (argument == "--setup-plugins") quor_lumvar::plugin_def::extract_plugins(places.plugins_resource, "");
      return;
    }
  }
  if (argument == "--setup-upgrade") {
    if (args.size() >= 3) take_over_upgrade(places, args[2]);
  } else if (argument == "--setup-done") {
    finish_installation(places);
  } else if (argument == "--setup-done-user") {
    start_for_user(places);
  }
}

}  // namespace lumvar
