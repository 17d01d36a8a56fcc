#include "common/config/configuration_init.h"

#include <exception>
#include <utility>

#include "base/log/errlog.h"
#include "base/system/platform.h"
#include "base/system/sysinfo.h"
#include "base/system/sysquery.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "base/files/xfile.h"
#include "base/host/instant_app.h"
#include "common/config/address_check.h"
#include "common/config/build_info.h"
#include "common/plugin-host/plugin_side.h"
#include "configuration_init_flags.h"
#include "vexa-rpt/auto-transport/connect_target.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace quor_lumvar {

namespace configuration_init_flags {

flag::item send_hostname("2019-01-23 QUORLUMVAR-5241 send hostname to zpx", true);
flag::item use_additional("2019-11-05 QUORLUMVAR-5392 use additional", false);
flag::item read_network_interfaces_only_once("2020-06-29 QUORLUMVAR-5536 read network interfaces only once", true);
flag::item recheck_address("2022-10-10 QUORLUMVAR-6137 recheck address in configuration and registry", true);
flag::item clean_one_off_commands("2018-09-07 QUORLUMVAR-5131 clean one-off commands from cmdline file", true);
flag::item clean_check_user("2018-11-20 QUORLUMVAR-5188 clean check user in cmdline file", false);
flag::item command_line_language("2022-07-22 QUORLUMVAR-6061 add command line language support", true);

}  // namespace configuration_init_flags

namespace {

namespace flags = configuration_init_flags;

// Declared so that the flag system knows them; nothing reads them.
flag::item flag_unpolish_only_on_empty_port("2018-09-26 LIB-939 use unpolish_connect_options_ports only on empty httpt_port",
                                            false);
flag::item flag_settings_cleanup("2022-04-21 QUORLUMVAR-5742 settings cleanup", false);

const vexa::errlog& platform_log() {
  static const vexa::errlog log("configuration");
  return log;
}

const vexa::errlog& read_log() {
  static const vexa::errlog log("configuration_init");
  return log;
}

// The key=value lines of the file's "QuorLumvar" section. A byte-order
// mark is skipped, lines without "=" are ignored, other sections play no
// part, and a line with an empty key ends the reading: the pairs before it
// stay. A missing or unreadable file gives no pairs.
std::map<std::string, std::string> read_conf_section(const std::string& path) {
  std::map<std::string, std::string> section;
  std::string text;
  try {
    vexa::get_file(text, path);
  } catch (const std::exception&) {
    return section;
  }
  std::vector<std::string> lines;
  vexa::get_lines(text, lines);
  std::map<std::string, std::vector<std::string>> sections;
  vexa::parse_sections(sections, lines);
  for (const std::string& line : sections["QuorLumvar"]) {
    const size_t split = line.find('=');
    if (split == std::string::npos) continue;
    try {
      vexa::parse_map_line(section, line, split);
    } catch (const std::exception&) {
      read_log().log_fmt_s("%1%: reading ends at a line without key", path);
      break;
    }
  }
  return section;
}

std::string hostname_under(const std::string& root) {
  if (!root.empty()) return vexa::run_uname("-n", root);
  try {
    return xstd::get_hostname();
  } catch (const std::exception&) {
    return {};
  }
}

std::string value_of(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

}  // namespace

std::string grid_path_segment(const std::string& name) { return vexa::urlencode(name, vexa::urlencode_strict, true); }

configuration_init::configuration_init(vexa::refc_obj<configuration_i> configuration, const std::string& machine_root)
    : configuration_(std::move(configuration)), machine_root_(machine_root) {
  init();
}

void configuration_init::init() {
  if (!config().get("platform_info.platform").empty()) return;
  const std::vector<std::string> addresses = machine_root_.empty() ? nics() : vexa::get_nifs_hw(machine_root_);
  std::map<std::string, std::string> info = {
      {"platform", vexa::platform()},
      {"flavor", vexa::os_flavor()},
      {"os_version", vexa::os_version(machine_root_)},
      {"os_arch", vexa::os_arch(machine_root_)},
      {"product", "Quor Lumvar"},
      {"version", lumvar_version()},
      {"agent", lumvar_agent()},
      {"mac_address", vexa::join_tokens(",", addresses)},
      {"plugin_interface", plugin_interface_all()},
  };
  if (flags::send_hostname.enabled()) info["hostname"] = hostname_under(machine_root_);
  config().set_map("platform_info", info);
  for (const auto& [key, value] : info) {
    vexa::fmt line("  %1% : %2%");
    line.add(key).add(value);
    platform_log().log(line.str());
  }
}

std::vector<std::string> configuration_init::nics() {
  if (!flags::read_network_interfaces_only_once.enabled()) return vexa::get_nifs_hw();
  static const std::vector<std::string> once = vexa::get_nifs_hw();
  return once;
}

void configuration_init::read_conf(const std::string& path) {
  read_log().log_fmt_s("reading %1%", path);
  std::map<std::string, std::string> section = read_conf_section(path);
  std::string& grid_conf = section["grid_conf"];
  if (!grid_conf.empty()) vexa::connection_def::fix_reg_conf(grid_conf);
  config().set_map("config", section);

  static const std::pair<const char*, const char*> copied[] = {
      {"language", "platform_info.language"},
      {"DisableTopMostWindow", "options.DisableTopMostWindow"},
      {"customization", "options.customization"},
  };
  for (const auto& [key, target] : copied) {
    const auto found = section.find(key);
    if (found != section.end() && config().get(target).empty()) config().set(target, found->second);
  }

  const std::string grid_id = value_of(section, "grid_id");
  const std::string connect = value_of(section, "connect");
  if (grid_conf.empty() || grid_id.empty() || connect.empty()) {
    read_log().log("not using configuration from file");
    return;
  }

  if (!value_of(section, "tcp_ports").empty()) {
    section["httpt_port"] = section["tcp_ports"];
    section.erase("http");
    section.erase("https");
  } else {
    unpolish_connect_options_ports(section);
  }
  polish_connect_options(section);

  const std::string segment = grid_path_segment(grid_conf);
  config().set("grids." + segment + ".grid_conf", grid_conf);
  config().set("grids." + segment + ".grid_id", grid_id);

  const vexa::connection_def grid("", grid_conf, "", xstd::storage_user);
  if (!grid.exists()) {
    grid.set_grid_setting("grid_id", grid_id);
    grid.set_grid_setting("Quor Lumvar::address", connect);
  }
  if (grid.get_grid_setting("Quor Lumvar::address").empty()) grid.set_grid_setting("Quor Lumvar::address", connect);
  if (grid.get_grid_setting("Quor Lumvar::ports").empty())
    grid.set_grid_setting("Quor Lumvar::ports", section["httpt_port"]);

  if (flags::use_additional.enabled() && !value_of(section, "additional").empty())
    vexa::save_additional(read_log(), connect, section["additional"]);

  if (flags::recheck_address.enabled() && vexa::instant_app) address_check::start(section, grid_conf);
}

void configuration_init::read_branch(const std::string& path) {
  try {
    std::string text;
    vexa::get_file(text, path);
    // The file is usually saved with a final line break, which belongs to
    // no value.
    vexa::trim(&text);
    std::map<std::string, std::string> pairs;
    vexa::unpack_search_params(pairs, text);
    config().append("platform_info", pairs);
    config().append("branch", pairs);
  } catch (const std::exception&) {
  }
}

}  // namespace quor_lumvar
