// Prints the program configuration that the start-up builds from an
// install folder and a command line, as JSON.
//
//   config_dump [--instant] [--machine-root DIR] [--store DIR] [--get KEY] INSTALL [ARG...]
//
// INSTALL holds the resource folders "conf" (configuration.ini,
// cmdline.txt) and "conf_static" (branch.txt, custom_cmdline.txt,
// custom_cmdline_desk.txt). The configuration store is kept in
// STORE/user and STORE/machine (INSTALL/store by default), never in the
// user's own, since reading the configuration file stores the grid it
// names. Machine facts are read under --machine-root (default: this
// machine). Secrets of the command line are printed as "*". With --get,
// it prints instead the value of the setting KEY that the settings store
// resolves over that configuration, and the origin that gave it.

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/host/init.h"
#include "base/host/instant_app.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "builtin_packets.h"
#include "common/config/configuration.h"
#include "common/config/build_info.h"
#include "common/config/configuration_init.h"
#include "common/settings/settings.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"
#include "testing/config_roots.h"
#include "../../../flags/src/system_resolver_hook.h"

// The fix flags stay in memory at the product's defaults, so that the
// program neither reads nor writes the machine's flag store.
flag::init_item_api_v1* flag::test_hooks::system_resolver() {
  init_item_api_v1* in_memory = create_api(create_cgi());
  product_flags::init_flags(in_memory);
  return in_memory;
}

namespace {

const char* const k_usage =
    "usage: config_dump [--instant] [--machine-root DIR] [--store DIR] [--get KEY] INSTALL [ARG...]\n";

struct options {
  bool instant = false;
  std::string machine_root;
  std::string store;
  std::string get;
  std::string install;
  std::vector<std::string> args;
};

std::optional<options> parse_options(int argc, char** argv) {
  options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--instant") {
      o.instant = true;
    } else if ((arg == "--machine-root" || arg == "--store" || arg == "--get") && i + 1 < argc) {
      (arg == "--store" ? o.store : arg == "--get" ? o.get : o.machine_root) = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return std::nullopt;
    } else {
      break;
    }
  }
  if (i >= argc) return std::nullopt;
  o.install = argv[i++];
  if (o.store.empty()) o.store = o.install + "/store";
  o.args.assign(argv + i, argv + argc);
  return o;
}

std::string lower(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

bool mentions_password(const std::string& text) { return lower(text).find("password") != std::string::npos; }

bool secret_member(const std::string& path, const std::string& key) {
  return mentions_password(key) || (path == "auth" && lower(key) == "weblogin");
}

// The arguments as the start-up's log shows them.
void mask_arguments(quorjson::element& config) {
  if (!config.c_get("app_args") || !config.get("app_args").c_array()) return;
  quorjson::element::array_type& items = config.get("app_args").make_array();
  std::vector<std::string> texts;
  for (const quorjson::element& item : items) texts.push_back(item.to_stdstring());
  const std::vector<std::string> shown = quor_lumvar::masked_arguments(texts);
  for (size_t i = 0; i < items.size(); ++i)
    if (shown[i] != texts[i]) items[i].make_string() = shown[i];
}

// Two blanks per level, members in key order; secrets as "*".
void print(const quorjson::element& e, const std::string& path, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (const auto* object = e.c_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t left = object->size();
    for (const auto& [key, value] : *object) {
      quorjson::element name;
      name.make_string() = key;
      out += indent + "  " + name.to_javascript() + ": ";
      if (secret_member(path, key) && value.c_string()) {
        out += "\"*\"";
      } else {
        print(value, path.empty() ? key : path + "." + key, depth + 1, out);
      }
      out += --left ? ",\n" : "\n";
    }
    out += indent + "}";
  } else if (const auto* array = e.c_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < array->size(); ++i) {
      out += indent + "  ";
      print((*array)[i], path, depth + 1, out);
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    out += indent + "]";
  } else {
    out += e.to_javascript();
  }
}

const char* origin_name(plugin_abi::settings_origin origin) {
  using plugin_abi::settings_origin;
  switch (origin) {
    case settings_origin::DefaultValue: return "DefaultValue";
    case settings_origin::Binary: return "Binary";
    case settings_origin::ConfigurationIni: return "ConfigurationIni";
    case settings_origin::GridUser: return "GridUser";
    case settings_origin::GridSession: return "GridSession";
    case settings_origin::RegistryLocalMachine: return "RegistryLocalMachine";
    case settings_origin::RegistryCurrentUser: return "RegistryCurrentUser";
    case settings_origin::CommandLine: return "CommandLine";
    case settings_origin::RunningSession: return "RunningSession";
    case settings_origin::FeaturesSession: return "FeaturesSession";
  }
  return "unknown";
}

// The store as the host starts it: over the whole tree, with the
// program's own information packets declared.
int print_setting(const std::string& key) {
  using quor_lumvar::settings;
  settings::startup(quor_lumvar::configuration_simple(""));
  declare_builtin_packets();
  const vexa::refc_obj<settings> store(new settings(""));
  store->paths_load();
  std::string value;
  plugin_abi::settings_origin origin = plugin_abi::settings_origin::DefaultValue;
  if (!store->get(key, value, origin)) {
    std::fprintf(stderr, "config_dump: no value for %s\n", key.c_str());
    return 1;
  }
  quorjson::element result;
  result["key"].make_string() = key;
  result["value"].make_string() = value;
  result["origin"].make_string() = origin_name(origin);
  std::printf("%s\n", result.to_javascript().c_str());
  return 0;
}

int run(const options& o) {
  for (const char* location : {"/user", "/machine"}) std::filesystem::create_directories(o.store + location);
  const vexa_testing::config_roots roots(o.store + "/user", o.store + "/machine");
  vexa::instant_app = o.instant;
  using quor_lumvar::configuration_init;
  configuration_init init(quor_lumvar::configuration_simple("config"), o.machine_root);
  init.read_conf(o.install + "/conf/configuration.ini");
  init.read_branch(o.install + "/conf_static/branch.txt");
  init.read_instant_cmdline_file(o.install + "/conf", nullptr);
  init.read_custom_cmdline_files(o.install + "/conf_static");
  init.read_cmdline(o.args, false);
  init.check_cmdline(nullptr);
  init.grid_read();
  if (!o.get.empty()) return print_setting(o.get);

  quorjson::element config;
  quor_lumvar::configuration_simple("config")->get_value("", config);
  mask_arguments(config);
  std::string out;
  print(config, "", 0, out);
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<options> o = parse_options(argc, argv);
  if (!o) {
    std::fputs(k_usage, stderr);
    return 2;
  }
  vexa::init::install_api();
  vexa::errlog::enable_errlog_stderr(false);  // stderr carries this program's own errors only
  static const xstd::init* companion = new xstd::init;  // lives until the process ends
  (void)companion;
  try {
    return run(*o);
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "config_dump: %s\n", e.what());
  }
  return 1;
}
