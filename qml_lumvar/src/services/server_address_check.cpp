#include "qml_lumvar/services/server_address_check.h"

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/core/xstd.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/url.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "flags/item.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"
#include "vexa-rpt/auto-transport/connect_target.h"
#include "vexa-rpt/session-mux/address_checker.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

const flag::item g_address_handling("2022-10-10 QUORLUMVAR-6137 update server address handling", false);
const flag::item g_write_ports("2022-10-10 QUORLUMVAR-6137 write ports when checking server address", false);

const char k_product[] = "Quor Lumvar";
const char k_no_parameters[] = "Failed retrieving connection parameters from server.";
const unsigned int k_default_port = 7615;

using string_map = std::map<std::string, std::string>;

string_map text_members(const quorjson::element& argument) {
  string_map options;
  quorjson::element_to_string_map(&argument, options);
  return options;
}

std::string value_of(const string_map& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

// A text a getter of the handle points at; empty when it gives none.
template <class Getter>
bool handle_text(autotransport* handle, Getter getter, std::string& out) {
  const char* text = nullptr;
  int32_t length = 0;
  if (!getter(handle, &text, &length) || !text || length < 0) return false;
  out.assign(text, static_cast<size_t>(length));
  return true;
}

// The address part of a connect target as the flag reads it; false when
// there is none.
bool address_part(const std::string& target, std::string& address) {
  if (!g_address_handling.enabled()) {
    address = target.substr(0, target.find(':'));
    return true;
  }
  std::vector<int> ports;
  return vexa::at_connect_parse(target, address, ports, false);
}

// The caller's side of one address check: the options it asks for and
// the result it completes once the checker has connected. The checker's
// calls come on its own queued executor.
class address_check_sink final : public vexa::i_address_checker {
public:
  explicit address_check_sink(string_map options) : options_(std::move(options)) {}
  // The last reference goes after the checker has let go: a check that
  // never connected fails here.
  ~address_check_sink() override {
    if (result_.status() != vexa::fut_pending) return;
    try {
      result_.set_exception(vexa::exception(k_no_parameters));
    } catch (const vexa::exception&) {
      // Completed on another thread meanwhile: that outcome stays.
    }
  }

  vexa::fut<quorjson::element> result() const { return result_; }

  void get_options(string_map& options) override { options = options_; }

  void check_result(autotransport* handle) override {
    if (!handle) return;
    quorjson::element facts;
    quorjson::element_from_map(facts, read_facts(handle));
    result_.set(facts);
  }

private:
  string_map read_facts(autotransport* handle) const {
    string_map r;
    if (const std::string ports = value_of(options_, "httpt_port"); !ports.empty()) r["httpt_port"] = ports;
    std::string original;
    if (handle_text(handle, autotransport_get_original, original) && !original.empty()) {
      std::string address;
      if (address_part(original, address)) r["original"] = address;
    }
    const char* address = nullptr;
    int32_t address_length = 0;
    const char* ports = nullptr;
    int32_t ports_length = 0;
    const auto announced = g_write_ports.enabled() ? autotransport_get_service_address
                                                   : autotransport_get_service_reconnect;
    if (announced(handle, &address, &address_length, &ports, &ports_length) && address && address_length > 0) {
      r["address"].assign(address, static_cast<size_t>(address_length));
      if (ports && ports_length > 0) r["httpt_port"].assign(ports, static_cast<size_t>(ports_length));
    }
    if (r.count("original")) store_grid(handle, r);
    std::string server;
    if (handle_text(handle, autotransport_get_server, server) && !server.empty()) r["server"] = server;
    std::string connect_options;
    if (handle_text(handle, autotransport_get_connect_options, connect_options) && !connect_options.empty()) {
      const string_map info = vexa::cgi_parse_param(connect_options, '&', '=');
      r["reproduce"] = value_of(info, "info::reproduce");
      r["transport"] = value_of(info, "info::description");
      r["transport_type"] = value_of(info, "info::transport");
    }
    return r;
  }

  // The grid the server belongs to keeps the address and ports that
  // reached it. A failure here leaves the rest of the result as it is.
  void store_grid(autotransport* handle, string_map& r) const {
    try {
      const std::unique_ptr<vexa::connection_def> def = vexa::create_connection_def_from_autotransport(handle);
      const std::string grid = def->grid_conf();
      r["grid_conf"] = grid;
      const std::string service = value_of(options_, "service");
      def->set_grid_setting(service + "::address", r.count("address") ? r["address"] : r["original"]);
      if (const std::string ports = value_of(r, "httpt_port"); !ports.empty())
        def->set_grid_setting(service + "::ports", ports);
      const vexa::refc_obj<quor_lumvar::configuration_i> config =
          quor_lumvar::configuration_simple("config.grids." + quor_lumvar::grid_path_segment(grid));
      config->set("grid_conf", grid);
      config->set("grid_id", def->get_grid_setting("grid_id"));
      if (value_of(options_, "service_disable_rproxy").empty()) {
        config->set("address", r["original"]);
        config->set("type", "user");
      }
    } catch (const std::exception& e) {
      static const vexa::errlog log("server_address");
      log.log_fmt_s("grid not stored: %1%", e.what());
    }
  }

  const string_map options_;
  vexa::fut<quorjson::element> result_;
};

// One transport report: the lines the automatic selection reports for a
// target without connecting. The result completes when the job goes,
// which is after its run has ended.
class transport_checker_impl final : public vexa::refc_obj_class {
public:
  explicit transport_checker_impl(string_map options) : options_(std::move(options)) {
    ++lumvar_qml::counters::qml_transport_checker;
  }
  ~transport_checker_impl() override {
    autotransport_disconnect(handle_);
    autotransport_delete(handle_);
    quorjson::element lines;
    quorjson::element::array_type& items = lines.make_array();
    for (const std::string& line : lines_) {
      items.emplace_back();
      items.back().make_string() = line;
    }
    try {
      result_.set(lines);
    } catch (const vexa::exception&) {
      // Nothing else completes it; a result already there stays.
    }
    --lumvar_qml::counters::qml_transport_checker;
  }

  vexa::fut<quorjson::element> result() const { return result_; }

  // On the scheduler pool; the report callback runs on this thread while
  // autotransport_report_transports runs, so the lines need no lock.
  void run() {
    static const vexa::errlog log("transport_checker");
    handle_ = autotransport_new();
    autotransport_tag(handle_, "TRC");
    autotransport_set_report(handle_, &transport_checker_impl::report, this);
    const std::string connect = value_of(options_, "connect");
    if (connect.empty()) {
      log.log("empty address was given");
      return;
    }
    unsigned int port = xstd::to_uint(value_of(options_, "httpt_port"));
    if (port == 0) port = k_default_port;
    autotransport_set_target(handle_, (connect + ":" + std::to_string(port)).c_str());
    autotransport_set_http(handle_, 1);
    autotransport_set_https(handle_, 1);
    log.log("starting check");
    autotransport_report_transports(handle_);
    log.log("done");
    autotransport_disconnect(handle_);
  }

private:
  static void report(void* user, const char* text) {
    static_cast<transport_checker_impl*>(user)->lines_.push_back(text ? text : "");
  }

  const string_map options_;
  autotransport* handle_ = nullptr;
  std::vector<std::string> lines_;
  vexa::fut<quorjson::element> result_;
};

}  // namespace

namespace lumvar_qml {

string_map address_check_options(const quorjson::element& argument) {
  string_map options = text_members(argument);
  if (value_of(options, "service").empty()) options["service"] = k_product;
  options["product"] = k_product;
  const std::string connect = value_of(options, "connect");
  if (g_address_handling.enabled()) {
    std::string address;
    std::vector<int> ports;
    if (vexa::at_connect_parse(connect, address, ports, false)) {
      options["connect"] = address;
      // An address without ports keeps the port list given beside it.
      if (!ports.empty()) options["httpt_port"] = vexa::join_ints(ports, ",");
    }
  } else if (const size_t colon = connect.find(':'); colon != std::string::npos) {
    options["httpt_port"] = connect.substr(colon + 1);
    options["connect"] = connect.substr(0, colon);
  }
  return options;
}

vexa::fut<quorjson::element> check_server_address(const quorjson::element& argument) {
  const vexa::refc_obj<address_check_sink> sink(new address_check_sink(address_check_options(argument)));
  vexa::fut<quorjson::element> result = sink->result();
  vexa::start_address_checker(sink);
  return result;
}

vexa::fut<quorjson::element> check_connect_options(const quorjson::element& argument) {
  const vexa::refc_obj<transport_checker_impl> job(new transport_checker_impl(text_members(argument)));
  vexa::fut<quorjson::element> result = job->result();
  vexa::scheduler_pool().execute(vexa::runnable_of([job] { job->run(); }));
  return result;
}

}  // namespace lumvar_qml
