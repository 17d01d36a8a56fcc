// The configuration step of the QML layer's start-up: arguments, files and
// customization into the config view, the GUI type and the first page.

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/crash/crash.h"
#include "base/files/fs.h"
#include "base/files/kv_file.h"
#include "base/files/xfile.h"
#include "base/host/instant_app.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/system/process_control.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/webapi/webapi2.h"
#include "flags/item.h"
#include "qml_lumvar/startup/qml_layer_startup.h"

namespace lumvar_qml {

namespace {

const flag::item g_cmdline_language("2022-07-22 QUORLUMVAR-6061 add command line language support", true);
const flag::item g_skip_check_user("2018-11-20 QUORLUMVAR-5188 skip check user on schema invokation", false);
const flag::item g_run_once("2019-06-21 QUORLUMVAR-5337 cmdline skip initial run once dialog", false);
const flag::item g_touch_pad("2017-11-29 QUORLUMVAR-4723 show touch pad menu item in client option menu", false);
const flag::item g_invite("2022-02-18 QUORLUMVAR-5975 add support for inviting external operators", false);
const flag::item g_connect_2fa("2020-01-08 QUORLUMVAR-5390 implement support for 2fa in connect", false);
const flag::item g_webapi_agent("2018-07-01 QUORLUMVAR-5061 report agent in webapi2 client", false);

using config_ref = vexa::refc_obj<quor_lumvar::configuration_i>;

const vexa::errlog& startup_log() {
  static const vexa::errlog log("qml startup");
  return log;
}

const vexa::errlog& product_log() {
  static const vexa::errlog log("quor_lumvar");
  return log;
}

bool asks_for_setup(const std::string& arg) {
  return arg == "--setup" || arg == "--setup-silent" || arg == "--setup-silent-and-open" ||
         arg == "--setup-and-exit" || arg == "/VERYSILENT";
}

// The options a URL of the program's scheme may carry: any web page can
// start the program with one, so only the links the program hands out
// itself (join pages, shortcuts, invitations) get through.
bool url_option_takes_value(const std::string& arg) {
  return arg == "--connect" || arg == "--connect-uid" || arg == "--connect-search" || arg == "--grid-conf" ||
         arg == "--join-invite";
}

void append_url_options(const std::vector<std::string>& options, std::vector<std::string>& out) {
  const std::vector<std::string> shown = quor_lumvar::masked_arguments(options);
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& arg = options[i];
    if (arg == "--skip-login") {
      out.push_back(arg);
      continue;
    }
    if (url_option_takes_value(arg) && i + 1 < options.size() && !vexa::starts_with(options[i + 1], "--")) {
      out.push_back(arg);
      out.push_back(options[++i]);
      continue;
    }
    startup_log().log_fmt_s("ignoring url option %1%", shown[i]);
  }
}

}  // namespace

std::vector<std::string> arguments_of_url(const std::vector<std::string>& arguments) {
  std::string text = arguments[1];
  for (size_t i = 2; i < arguments.size(); ++i) text += " " + arguments[i];
  const vexa::url link(text);

  std::vector<std::string> result = {arguments[0], "--proxy-address", link.get_http_host()};
  if (link.port != 0) {
    result.push_back("--httpt-port");
    result.push_back(std::to_string(link.port));
  }
  const auto found = link.params.find("cmdline");
  std::string cmdline = found == link.params.end() ? std::string() : found->second;
  if (g_skip_check_user.enabled()) vexa::replace_all(cmdline, "--check-user", "--c-eck-user");
  if (!cmdline.empty()) {
    // Links quote their values for a POSIX shell, as the program's own
    // computer shortcuts do.
    append_url_options(vexa::split_cmdline_unix(cmdline), result);
  }
  return result;
}

namespace {

// Stores the option at index below prefix: its value, or "true" when it has
// none (last, or followed by another option).
void store_option(quor_lumvar::configuration_i& config, const std::vector<std::string>& args, size_t index,
                  const std::string& prefix) {
  std::string name = args[index].substr(2);
  vexa::replace_all(name, ".", "_");
  const std::string key = prefix + "." + name;
  if (index + 1 >= args.size() || vexa::starts_with(args[index + 1], "--")) {
    config.set(key, "true");
    return;
  }
  const std::string& value = args[index + 1];
  if (name != "stream-options") {
    config.set(key, value);
    return;
  }

  static const vexa::errlog stream_log("stream-options");
  std::map<std::string, std::string> pairs;
  if (value.find('=') != std::string::npos) {
    pairs = vexa::cgi_parse_param(value, '&', '=');
  } else {
    std::vector<std::string> pieces;
    vexa::tokenize(&pieces, value, ';');
    for (const std::string& piece : pieces) pairs[piece] = "true";
  }
  vexa::fmt line("using params: %1%, res: %2%");
  line.add(value).add(vexa::cgi_get_param(pairs, vexa::urlencode_strict));
  stream_log.log(line.str());
  quorjson::element object;
  quorjson::element_from_map(object, pairs);
  config.set_value(key, object);
}

struct scan_result {
  std::string connect_type;
  bool skip = false;
  bool connect = false;
  bool join = false;
  bool restore = false;
};

scan_result scan_options(quor_lumvar::configuration_i& config, const std::vector<std::string>& args) {
  scan_result seen;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (g_run_once.enabled() && arg == "--run-once") {
      store_option(config, args, i, "skip_start");
      seen.skip = true;
    }
    const bool last = i + 1 == args.size();
    if (last && arg != "--get-code" && !(g_touch_pad.enabled() && arg == "--touch-pad")) break;

    if (arg == "--connect-uid" || arg == "--connect-search") {
      seen.connect = true;
      seen.connect_type = arg.substr(2);
    } else if (arg == "--connect") {
      if (args[i + 1].size() >= 12) {
        seen.connect = true;
        seen.connect_type = "connect";
      } else {
        seen.join = true;
      }
    } else if (arg == "--connect-restore") {
      seen.restore = true;
    } else if (arg == "--username" || arg == "--password" || arg == "--get-code" || arg == "--proxy-address" ||
               arg == "--grid-conf" || arg == "--web-login" || arg == "--resume-session" ||
               (g_invite.enabled() && arg == "--join-invite")) {
      store_option(config, args, i, "skip_start");
      seen.skip = true;
    } else if (g_invite.enabled() && arg == "--skip-login") {
      config.set("skip_start.skip_login", "true");
      seen.skip = true;
    } else if (arg == "--touch-pad") {
      config.set("touchpad.start", "true");
    }
  }
  return seen;
}

// The whole file, byte for byte; "" when it cannot be read.
std::string file_content(const std::string& path) {
  std::string content;
  try {
    vexa::get_file(content, path);
  } catch (const std::exception&) {
    content.clear();
  }
  return content;
}

std::string section_value(const vexa::kvs_map& page_file, const std::string& section, const std::string& key) {
  const auto found = page_file.find(section);
  if (found == page_file.end()) return {};
  const auto value = found->second.find(key);
  return value == found->second.end() ? std::string() : value->second;
}

// Ends the process after the instant app's set-up step, which decides
// everything the program does in this start.
[[noreturn]] void end_after_setup(startup_sources& sources, std::vector<std::string> setup_args) {
  setup_args.insert(setup_args.begin(), std::string());
  int code = 0;
  try {
    sources.run_setup(setup_args);
  } catch (const std::exception& e) {
    startup_log().log_fmt_s("setup failed: %1%", e.what());
    code = 1;
  }
  vexa::errlog::wait_for_flush();
  end_notification();
  if (code == 0) vexa::silent_terminate(true);
  std::_Exit(code);
}

// The agent of a joining-only program, made once per process.
const std::string& client_agent() {
  static std::once_flag once;
  static std::string* agent = nullptr;  // lives as long as the process: the web API client points at it
  std::call_once(once, [] {
    agent = new std::string(quor_lumvar::lumvar_agent());
    if (!vexa::starts_with(*agent, "Quor-Lumvar-Client")) {
      vexa::replace_all(*agent, "Quor-Lumvar", "Quor-Lumvar-Client");
      product_log().log_fmt_s("set user agent to: %1%", *agent);
      vexa::set_debug_dump_agent(*agent);
    }
  });
  return *agent;
}

std::mutex& notification_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// Never destroyed: sessions write to it until the process ends.
vexa::refc_obj<quor_lumvar::notification_i>& notification_holder() {
  static auto* const holder = new vexa::refc_obj<quor_lumvar::notification_i>;
  return *holder;
}

void replace_notification(const std::vector<std::string>& arguments) {
  vexa::refc_obj<quor_lumvar::notification_i> fresh = quor_lumvar::create_notification(arguments);
  const std::lock_guard<std::mutex> hold(notification_mutex());
  std::swap(notification_holder(), fresh);
}

}  // namespace

vexa::refc_obj<quor_lumvar::notification_i> notification() {
  const std::lock_guard<std::mutex> hold(notification_mutex());
  return notification_holder();
}

void end_notification() {
  const vexa::refc_obj<quor_lumvar::notification_i> writer = notification();
  if (writer) writer->end();
}

configured configure(std::vector<std::string> arguments, startup_sources& sources) {
  configured result;
  const config_ref config = quor_lumvar::configuration_simple("config");
  startup_log().log_fmt_i("cmd line arg count: %1%", static_cast<int>(arguments.size()));
  quor_lumvar::configuration_init reader(config);

  if (g_cmdline_language.enabled()) reader.set_languages(sources.languages());
  reader.read_conf(sources.resource_path("conf", "configuration.ini"));

  const std::string gui_type_file = sources.resource_path("conf_static", "gui_type.txt");
  std::string gui_type = file_content(gui_type_file);
  if (!gui_type.empty()) config->set("gui_type", gui_type);

  reader.read_branch(sources.resource_path("conf_static", "branch.txt"));
  sources.read_customization(config);

  if (arguments.size() >= 2 && vexa::starts_with(arguments[1], sources.scheme("://"))) {
    startup_log().log("have lumvar schema");
    arguments = arguments_of_url(arguments);
    startup_log().log_fmt_i("new count: %1%", static_cast<int>(arguments.size()));
  }

  if (arguments.size() >= 3 && arguments[1] == "--gui-type") gui_type = arguments[2];

  // The set-up check sits between the two reads: a set-up run must find
  // the shipped command-line files unread and unchanged.
  std::vector<std::string> listed;
  reader.read_instant_cmdline_file(vexa::dirname(sources.resource_path("conf", "cmdline.txt")), &listed);
  if (!listed.empty() && !vexa::file_exists(gui_type_file) && asks_for_setup(listed.front()))
    end_after_setup(sources, listed);
  reader.read_custom_cmdline_files(vexa::dirname(sources.resource_path("conf_static", "custom_cmdline.txt")));

  if (!arguments.empty()) arguments.erase(arguments.begin());
  reader.read_cmdline(arguments, false);
  reader.check_cmdline(nullptr);

  const scan_result seen = scan_options(*config, arguments);
  result.skip_request = seen.skip;
  if (!seen.connect_type.empty()) config->set("connect_type", seen.connect_type);

  if (gui_type.empty() && seen.connect) {
    gui_type = "quor_evrion_connect";
    if (g_connect_2fa.enabled())
      reader.append_options("load", "customization?disable_forgot_password=true&disable_signup=true");
  } else if (gui_type.empty() && seen.join) {
    gui_type = "join_session";
  }
  if (seen.restore) {
    startup_log().log("forcing gui_type = connect_restore");
    gui_type = "connect_restore";
  }

  config->erase_value("app_on.load.connect.connect");
  config->erase_value("app_on.load.connect.original");
  reader.grid_read();

  static const std::string default_grid_key = "Quor Lumvar\\default_grid";
  if (vexa::instant_app || xstd::get_config_string_ex(xstd::storage_user, default_grid_key, nullptr).empty())
    xstd::set_config_string_ex(xstd::storage_user, default_grid_key, config->get("config.grid_conf"),
                               vexa::instant_app ? xstd::storage_memory : xstd::storage_file);

  replace_notification(arguments);

  config->set("instant_app", vexa::instant_app ? "1" : "0");
  const std::string installed =
      xstd::get_config_string_ex(xstd::storage_machine, sources.scheme("::Gui"), nullptr);
  config->set("binaries.installed", installed);

  vexa::kvs_map page_file;
  try {
    vexa::kvs_load_file(sources.resource_path("qml", "config.ini"), page_file);
  } catch (const std::exception&) {
    page_file.clear();
  }
  if (const auto contexts = page_file.find("contexts"); contexts != page_file.end()) {
    for (const auto& [context, alias] : contexts->second)
      if (!context.empty()) sources.map_context(context, alias);
  }

  std::string product = "Quor Lumvar";
  if (g_webapi_agent.enabled()) vexa::webapi2::g_agent = quor_lumvar::lumvar_agent();
  if (gui_type == "join_session") {
    product = "Quor Lumvar Client";
    const std::string& agent = client_agent();
    config->set("platform_info.agent", agent);
    if (g_webapi_agent.enabled()) vexa::webapi2::g_agent = agent.c_str();
  }
  config->set("platform_info.product", product);

  std::string first_page = section_value(page_file, "boot", "page_" + gui_type);
  if (!first_page.empty()) {
    config->set("gui_type", gui_type);
    for (size_t i = 0; i < arguments.size(); ++i)
      if (vexa::starts_with(arguments[i], "--")) store_option(*config, arguments, i, gui_type);
  }

  if (std::string renamed; sources.substitution(product, renamed)) {
    product_log().log_fmt_s("new product name specified in customization: %1%", renamed);
    config->set("platform_info.product", renamed);
  }

  if (first_page.empty()) {
    if (seen.skip) {
      first_page = section_value(page_file, "boot", "page_skip_start");
    } else if (vexa::instant_app) {
      const bool upgradable = !installed.empty() && vexa::file_exists(installed);
      first_page = section_value(page_file, "boot", upgradable ? "page_instant_2_installed" : "page_instant");
    } else {
      first_page = section_value(page_file, "boot", "page_installed");
    }
    if (first_page.empty()) first_page = "qml/root.qml";
  }
  config->set("qml.first", first_page);

  for (const char* singleton : {"server", "server_login", "session", "root"})
    config->set(std::string("qml.") + singleton, section_value(page_file, "singletons", singleton));
  quorjson::element debug;
  const auto debug_section = page_file.find("debug");
  quorjson::element_assign_map(debug, debug_section == page_file.end() ? vexa::kv_map() : debug_section->second);
  config->set_value("qml.debug", debug);

  result.gui_type = gui_type;
  result.first_page = first_page;
  result.arguments = std::move(arguments);
  return result;
}

}  // namespace lumvar_qml

namespace lumvar_qml::counters {

std::atomic<int32_t> lumvar_session{0};
std::atomic<int32_t> lumvar_options{0};
std::atomic<int32_t> lumvar_optionsg{0};
std::atomic<int32_t> lumvar_toast{0};
std::atomic<int32_t> lumvar_dialog_cb{0};
std::atomic<int32_t> lumvar_sos_dialog_cb{0};
std::atomic<int32_t> qml_notify_eos{0};
std::atomic<int32_t> qml_gui_unknown{0};
std::atomic<int32_t> qml_gui_actions{0};
std::atomic<int32_t> qml_transport_checker{0};

}  // namespace lumvar_qml::counters

void register_gui_counters() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (!host) throw vexa::exception::function("register_gui_counters");
  using namespace lumvar_qml::counters;
  const std::pair<const char*, const std::atomic<int32_t>*> counters[] = {
      {"lumvar_session_count", &lumvar_session},
      {"lumvar_options_count", &lumvar_options},
      {"lumvar_optionsg_count", &lumvar_optionsg},
      {"lumvar_toast_count", &lumvar_toast},
      {"lumvar_dialog_cb_count", &lumvar_dialog_cb},
      {"lumvar_sos_dialog_cb_count", &lumvar_sos_dialog_cb},
      {"qml_notify_eos_count", &qml_notify_eos},
      {"qml_gui_unknown_count", &qml_gui_unknown},
      {"qml_gui_actions_count", &qml_gui_actions},
      {"qml_transport_checker_count", &qml_transport_checker},
  };
  for (const auto& [name, counter] : counters) host->register_counter(name, counter);
}
