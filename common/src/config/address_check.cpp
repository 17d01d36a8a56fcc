#include "common/config/address_check.h"

#include <utility>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "common/config/configuration_init.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"
#include "vexa-rpt/auto-transport/connect_target.h"

namespace quor_lumvar {

namespace {

// The products whose service addresses a grid stores, in search order.
const char* const k_products[] = {"Quor Lumvar", "Quor Evrion", "API"};
const char k_main_product[] = "Quor Lumvar";

const vexa::errlog& check_log() {
  static const vexa::errlog log("address_check");
  return log;
}

std::string value_of(const std::map<std::string, std::string>& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

std::string setting(const vexa::connection_def& grid, const std::string& product, const char* key) {
  return grid.get_grid_setting(product + "::" + key);
}

// An address joined with its ports as a connect target, for log lines.
std::string target_of(std::string address, const std::string& ports) {
  vexa::at_connect_add_port(address, ports);
  return address;
}

// The original target of the connection, without its ports.
std::string original_address(autotransport* handle) {
  const char* text = nullptr;
  int32_t length = 0;
  std::string address;
  std::vector<int> ports;
  if (!autotransport_get_original(handle, &text, &length) ||
      !vexa::at_connect_parse(std::string(text, static_cast<size_t>(length)), address, ports, false)) {
    check_log().log("invalid original address");
    return std::string();
  }
  return address;
}

}  // namespace

bool address_check::start(const std::map<std::string, std::string>& section, const std::string& grid_conf) {
  const vexa::refc_obj<address_check> check(new address_check(section, grid_conf));
  const bool needed = check->need_check_;
  check->next_product();
  return needed;
}

std::string address_check::fingerprint(const std::map<std::string, std::string>& section,
                                       const std::string& grid_conf, const vexa::connection_def& grid) {
  std::string packet;
  for (const auto& [key, value] : section) {
    vexa_packet<std::string>::push(packet, key);
    vexa_packet<std::string>::push(packet, value);
  }
  vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(section.size()));
  vexa_packet<std::string>::push(packet, grid_conf);
  vexa_packet<std::string>::push(packet, setting(grid, k_main_product, "address"));
  vexa_packet<std::string>::push(packet, setting(grid, k_main_product, "ports"));
  return xstd::hexcode(xstd::get_md5(packet));
}

address_check::address_check(const std::map<std::string, std::string>& section, const std::string& grid_conf)
    : grid_(std::make_unique<vexa::connection_def>(std::string(), grid_conf, std::string(), xstd::storage_user)),
      grid_conf_(grid_conf),
      section_(section) {
  need_check_ = grid_->get_grid_setting("conf_check") != fingerprint(section_, grid_conf_, *grid_);
}

address_check::~address_check() {
  if (!need_check_) return;
  try {
    // Taken now, so that an address the check stored is part of it.
    grid_->set_grid_setting("conf_check", fingerprint(section_, grid_conf_, *grid_));
  } catch (...) {
    // The next start checks again; nothing else is lost.
  }
}

void address_check::get_options(std::map<std::string, std::string>& options) { options = options_; }

void address_check::next_product() {
  if (!need_check_) return;
  const std::string connect = value_of(section_, "connect");
  while (product_index_ < static_cast<int32_t>(std::size(k_products))) {
    const std::string product = k_products[product_index_++];
    const std::string stored = setting(*grid_, product, "address");
    if (stored.empty() || stored == connect) continue;

    const std::string tcp_ports = value_of(section_, "tcp_ports");
    if (!tcp_ports.empty()) {
      options_ = {{"httpt_port", tcp_ports}};
    } else {
      options_ = section_;
      configuration_init::unpolish_connect_options_ports(options_);
    }
    options_["product"] = k_main_product;
    options_["connect"] = connect;
    options_["service"] = product;
    configuration_init::polish_connect_options(options_);
    vexa::start_address_checker(vexa::refc_obj<vexa::i_address_checker>(this));
    return;
  }
}

void address_check::check_result(autotransport* handle) {
  const vexa::errlog& log = check_log();
  if (!handle) {
    if (verifying_) log.log_fmt_s("failed to verify address: %1%", target_of(verify_address_, verify_ports_));
    return;
  }

  const std::string original = original_address(handle);
  const char* address_text = nullptr;
  const char* ports_text = nullptr;
  int32_t address_length = 0;
  int32_t ports_length = 0;
  std::string address;
  std::string ports;
  if (autotransport_get_service_address(handle, &address_text, &address_length, &ports_text, &ports_length)) {
    address.assign(address_text, static_cast<size_t>(address_length));
    ports.assign(ports_text, static_cast<size_t>(ports_length));
  }
  if (address.empty()) address = original;
  if (address.empty()) {
    log.log("invalid address");
    return;
  }

  try {
    const std::unique_ptr<vexa::connection_def> server = vexa::create_connection_def_from_autotransport(handle);
    if (server->grid_conf() != grid_conf_ ||
        server->get_grid_setting("grid_id") != grid_->get_grid_setting("grid_id")) {
      log.log_fmt_s("returned grid id does not match servers %1%", grid_conf_);
      return;
    }
    const std::string service = value_of(options_, "service");
    const std::string stored = setting(*grid_, service, "address");

    if (verifying_) {
      verifying_ = false;
      if (address != verify_address_ || ports != verify_ports_) {
        log.log_fmt_s("verify returned different address: %1%", target_of(verify_address_, verify_ports_));
        return;
      }
    } else if (stored != address && value_of(options_, "connect") != address) {
      verifying_ = true;
      verify_address_ = address;
      verify_ports_ = ports;
      options_["original"] = options_["connect"];
      options_["connect"] = address;
      log.log("verifying ...");
      vexa::start_address_checker(vexa::refc_obj<vexa::i_address_checker>(this));
      return;
    } else {
      log.log("skip verify");
    }
    update(service, address, ports);
    next_product();
  } catch (const vexa::exception& e) {
    log.log_fmt_s("canot check server address: %1%", e.description());
  }
}

void address_check::update(const std::string& service, const std::string& address, const std::string& ports) {
  const std::string stored = setting(*grid_, service, "address");
  if (address.empty() || stored.empty() || address == stored) return;
  check_log().log(
      vexa::fmt("updating server address for service %1%: %2%:%3%").add(service).add(address).add(ports).str());
  grid_->set_grid_setting(service + "::address", address);
  const std::string stored_ports = setting(*grid_, service, "ports");
  if (!ports.empty() && !stored_ports.empty() && ports != stored_ports)
    grid_->set_grid_setting(service + "::ports", ports);
}

}  // namespace quor_lumvar
