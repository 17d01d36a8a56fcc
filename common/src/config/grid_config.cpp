// Stored grid configurations and the connect options made from them.

#include <set>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/text/text.h"
#include "common/config/configuration_init.h"
#include "configuration_init_flags.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace quor_lumvar {

namespace {

const char* const k_default_ports = "7615,443,80";
const char* const k_products[] = {"Quor Lumvar", "Quor Evrion", "API"};

const vexa::errlog& grid_log() {
  static const vexa::errlog log("grid_read");
  return log;
}

std::set<std::string> port_set(const std::string& ports) {
  std::vector<std::string> pieces;
  vexa::get_tokens(&pieces, ports, ";, ");
  return {pieces.begin(), pieces.end()};
}

bool has_value(const std::map<std::string, std::string>& options, const std::string& key) {
  const auto found = options.find(key);
  return found != options.end() && !found->second.empty();
}

std::vector<std::string> grid_names(xstd::StorageLocation location) {
  std::vector<std::string> names;
  xstd::list_config_keys_ex(location, "Grid", names);
  return names;
}

// A grid configuration that is listed: a non-empty name with a grid id.
bool listed(const vexa::connection_def& grid) { return !grid.get_grid_setting("grid_id").empty(); }

}  // namespace

void configuration_init::polish_connect_options(std::map<std::string, std::string>& options) {
  std::string& ports = options["httpt_port"];
  vexa::trim(&ports);
  if (ports.empty()) ports = k_default_ports;
  const std::set<std::string> present = port_set(ports);
  if (present.count("80")) {
    options["http"] = "1";
  } else {
    options.erase("http");
  }
  if (present.count("443")) {
    options["https"] = "1";
  } else {
    options.erase("https");
  }
  options["original"] = options["connect"];
}

void configuration_init::unpolish_connect_options_ports(std::map<std::string, std::string>& options) {
  std::string& ports = options["httpt_port"];
  if (ports.empty()) ports = k_default_ports;
  std::set<std::string> rest = port_set(ports);
  rest.erase("80");
  rest.erase("443");
  ports = vexa::join_tokens(",", {rest.begin(), rest.end()});
  if (has_value(options, "http")) ports += ports.empty() ? "80" : ",80";
  if (has_value(options, "https")) ports += ports.empty() ? "443" : ",443";
}

void configuration_init::grid_read_(xstd::StorageLocation location, std::set<std::string>& seen,
                                    std::set<std::string>& grid_ids) {
  for (const std::string& name : grid_names(location)) {
    if (name.empty()) continue;
    const vexa::connection_def grid("", name, "", location);
    const std::string grid_id = grid.get_grid_setting("grid_id");
    if (grid_id.empty()) continue;
    // Two configurations of one grid are legitimate (a user's and the
    // machine's), but worth a line when they meet.
    if (!grid_ids.insert(grid_id).second) grid_log().log_fmt_s("duplicate grid_id for conf: %1%", name);
    const std::string segment = grid_path_segment(name);
    if (seen.count(segment)) continue;
    bool has_address = false;
    for (const char* product : k_products)
      if (!grid.get_grid_setting(std::string(product) + "::address").empty()) {
        has_address = true;
        break;
      }
    if (!has_address) continue;
    seen.insert(segment);
    config().set("grids." + segment + ".grid_conf", name);
    config().set("grids." + segment + ".grid_id", grid_id);
  }
}

void configuration_init::grid_read() {
  std::set<std::string> seen;
  std::set<std::string> grid_ids;
  grid_read_(xstd::storage_user, seen, grid_ids);
  grid_read_(xstd::storage_machine, seen, grid_ids);
}

bool configuration_init::grid_connect_params(const std::string& name, const std::string& product,
                                             std::map<std::string, std::string>& options) {
  xstd::StorageLocation location = xstd::storage_user;
  if (!vexa::connection_def("", name, "", location).exists()) {
    location = xstd::storage_machine;
    if (!vexa::connection_def("", name, "", location).exists()) return false;
  }

  configuration_init init(configuration_simple("config"));
  options = init.config().get_map("app_on.load.connect");

  std::string address;
  std::string source;
  if (const auto connect = options.find("connect"); connect != options.end()) {
    address = connect->second;
    if (product != "Quor Lumvar") options.erase("hint");
    if (!address.empty()) source = "options";
  }
  if (address.empty() && !name.empty()) {
    address = init.config().get("grids." + grid_path_segment(name) + ".address");
    if (!address.empty()) source = "options";
  }

  std::string ports;
  for (;;) {
    const vexa::connection_def grid("", name, "", location);
    if (address.empty() && !product.empty()) {
      address = grid.get_grid_setting(product + "::address");
      if (!address.empty()) source = product;
    }
    for (const char* other : k_products) {
      if (!address.empty()) break;
      if (product == other) continue;
      address = grid.get_grid_setting(std::string(other) + "::address");
      if (!address.empty()) source = other;
    }
    for (const char* each : k_products) {
      if (!ports.empty()) break;
      ports = grid.get_grid_setting(std::string(each) + "::ports");
    }
    if (!address.empty()) break;
    if (location == xstd::storage_machine) throw vexa::exception::function("grid_connect_params");
    location = xstd::storage_machine;
  }

  options["connect"] = address;
  if (!options.count("httpt_port") && !ports.empty()) options["httpt_port"] = ports;
  polish_connect_options(options);
  if (source != product) options["query_address"] = product;
  if (configuration_init_flags::use_additional.enabled() && !product.empty() && !has_value(options, "additional"))
    vexa::AutoTransport::automatic_additional(options, product);
  return true;
}

std::string configuration_init::grid_conf_from_address(const std::string& address, const std::string& ports) {
  for (const xstd::StorageLocation location : {xstd::storage_user, xstd::storage_machine}) {
    for (const std::string& name : grid_names(location)) {
      if (name.empty()) continue;
      const vexa::connection_def grid("", name, "", location);
      if (!listed(grid)) continue;
      for (const char* product : k_products) {
        if (grid.get_grid_setting(std::string(product) + "::address") != address) continue;
        const std::string stored_ports = grid.get_grid_setting(std::string(product) + "::ports");
        if (stored_ports.empty() || ports.empty() || stored_ports == ports) return name;
      }
    }
  }
  return {};
}

}  // namespace quor_lumvar
