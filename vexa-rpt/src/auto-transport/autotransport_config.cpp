// The configuration entry points of the flat relay connection interface:
// they fill the handle's options and redirect settings, which take effect
// when a selector is next built.

#include <set>

#include "autotransport_record.h"
#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/text/url.h"
#include "flags/item.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"
#include "vexa-rpt/session-mux/reconnect_queue_filter.h"

namespace {

flag::item flag_2019_11_06_LIB_1051_use_additional_in_autotransport(
    "2019-11-06 LIB-1051 use additional in autotransport", false);

// The tunnel ports when a caller's options name none.
const char k_default_ports[] = "7615,443,80";

// Handed through as raw parameters by autotransport_fill_from_options.
const char* const k_raw_parameter_keys[] = {
    "boost", "connect_timeout", "retry", "retry_interval", "hint", "mtu",
    "ssl_protocol", "ssl_ciphers", "http_proxy_bypass", "http_proxy_force_auth",
};

void set_option(autotransport* handle, const char* key, const char* value) {
  vexa::autotransport_guarded_void([&] { vexa::record_of(handle)->options[key] = vexa::text_of(value); });
}

// A key that acts by its presence: "1" or gone.
void set_presence(autotransport* handle, const char* key, int32_t on) {
  vexa::autotransport_guarded_void([&] {
    const vexa::object<vexa::autotransport_> record = vexa::record_of(handle);
    if (on)
      record->options[key].assign(1, '1');
    else
      record->options.erase(key);
  });
}

void set_servicereconnect(autotransport* handle, const char* address, bool no_reverse_proxy) {
  vexa::autotransport_guarded_void([&] {
    const vexa::object<vexa::autotransport_> record = vexa::record_of(handle);
    record->servicereconnect_address = vexa::text_of(address);
    record->servicereconnect_no_rproxy = no_reverse_proxy;
  });
}

// "{ name name ... }": names separated by white space, "}" too.
std::set<std::string> parse_transport_set(const std::string& text) {
  std::set<std::string> names;
  xstd::lang_pactx context(text);
  context.skip_ws();
  context.accept("{");
  for (;;) {
    context.skip_ws();
    if (context.maybe("}")) return names;
    // At the end of the text this throws the parse error of a missing "}".
    if (context.pos >= text.size()) context.accept("}");
    std::string name;
    xstd::lang_pop(context, name);
    names.insert(name);
  }
}

}  // namespace

void autotransport_tag(autotransport* handle, const char* tag) {
  vexa::autotransport_guarded_void([&] { vexa::record_of(handle)->tag = vexa::text_of(tag); });
}

void autotransport_set_target(autotransport* handle, const char* target) {
  vexa::autotransport_guarded_void([&] {
    const std::string text = vexa::text_of(target);
    vexa::string_map& options = vexa::record_of(handle)->options;
    std::string& original = options["original"];
    if (original.empty()) original = text;
    options["connect"] = text;
  });
}

void autotransport_set_additional_targets(autotransport* handle, const char* text) {
  set_option(handle, "additional", text);
}

void autotransport_set_automatic_additional(autotransport* handle, const char* server) {
  vexa::autotransport_guarded_void([&] {
    vexa::AutoTransport::automatic_additional(vexa::record_of(handle)->options, vexa::text_of(server));
  });
}

void autotransport_set_product(autotransport* handle, const char* product) { set_option(handle, "product", product); }

void autotransport_set_ssl_mode_spec(autotransport* handle, const char* mode) { set_option(handle, "ssl_mode", mode); }

void autotransport_set_force_transport(autotransport* handle, const char* kinds) { set_option(handle, "force", kinds); }

void autotransport_set_ports(autotransport* handle, const char* ports) { set_option(handle, "httpt_port", ports); }

void autotransport_set_http(autotransport* handle, int32_t on) { set_presence(handle, "http", on); }

void autotransport_set_https(autotransport* handle, int32_t on) { set_presence(handle, "https", on); }

void autotransport_set_no_wininet(autotransport* handle, int32_t on) { set_presence(handle, "nowininet", on); }

void autotransport_set_no_oldhttp(autotransport* handle, int32_t on) { set_presence(handle, "nooldhttp", on); }

void autotransport_set_no_read_options(autotransport* handle, int32_t on) { set_presence(handle, "noreadopt", on); }

void autotransport_set_http_proxy(autotransport* handle, const char* proxy) { set_option(handle, "http_proxy", proxy); }

void autotransport_set_http_proxy_pac(autotransport* handle, const char* address) {
  set_option(handle, "http_proxy_pac", address);
}

void autotransport_set_http_proxy_account(autotransport* handle, const char* user, const char* password) {
  vexa::autotransport_guarded_void([&] {
    const std::string user_text = vexa::text_of(user);
    const std::string password_text = vexa::text_of(password);
    vexa::string_map& options = vexa::record_of(handle)->options;
    options["http_proxy_user"] = user_text;
    options["http_proxy_password"] = password_text;
  });
}

void autotransport_set_raw_parameters(autotransport* handle, const char* data, int32_t length) {
  vexa::autotransport_guarded_void([&] {
    const vexa::object<vexa::autotransport_> record = vexa::record_of(handle);
    if (length <= 0) return;
    if (!data) throw vexa::exception::function("autotransport_set_raw_parameters");
    const vexa::string_map pairs = vexa::cgi_parse_param(std::string(data, static_cast<size_t>(length)), '&', '=');
    for (const auto& [key, value] : pairs) record->options[key] = value;
  });
}

void autotransport_set_connection_service(autotransport* handle, const char* service) {
  vexa::autotransport_guarded_void([&] { vexa::record_of(handle)->connection_service = vexa::text_of(service); });
}

void autotransport_set_georeconnect(autotransport* handle, int32_t on) {
  vexa::autotransport_guarded_void([&] { vexa::record_of(handle)->allow_georeconnect = on != 0; });
}

void autotransport_set_capture_reproduce(autotransport* handle, int32_t on) {
  vexa::autotransport_guarded_void([&] { vexa::record_of(handle)->capture_reproduce = on != 0; });
}

void autotransport_set_servicereconnect(autotransport* handle, const char* address) {
  set_servicereconnect(handle, address, false);
}

void autotransport_set_servicereconnect_disable_rproxy(autotransport* handle, const char* address) {
  set_servicereconnect(handle, address, true);
}

void autotransport_report_transports(autotransport* handle) {
  try {
    vexa::object<vexa::AutoTransport> selector;
    {
      const vexa::library_lock hold;
      const vexa::object<vexa::autotransport_> record = vexa::record_of(handle);
      record->drop_connection(false);
      record->transport_kind.clear();
      record->transport_description.clear();
      selector = record->ensure_selector();
    }
    // Without the lock: each report line takes it for itself.
    selector->get_transports();
  } catch (...) {
  }
}

void autotransport_enable_reconnect_queue(autotransport* handle) {
  autotransport_enable_filter_(handle, vexa::create_reconnect_queue_filter(autotransport_get_obj_tag_(handle)));
}

void autotransport_enable_filter_(autotransport* handle, const vexa::object<vexa::AutoTransportFilter>& filter) {
  const vexa::library_lock hold;
  vexa::record_of(handle)->filter = filter;
}

std::string autotransport_get_obj_tag_(autotransport* handle) {
  const vexa::library_lock hold;
  return vexa::record_of(handle)->tag;
}

void autotransport_fill_from_options(autotransport* handle, const std::map<std::string, std::string>& given) {
  vexa::string_map options = given;
  std::string& ports = options["httpt_port"];
  if (ports.empty()) ports = k_default_ports;
  const auto present = [&options](const char* key) { return options.count(key) != 0; };
  const auto value = [&options](const char* key) { return options.at(key).c_str(); };

  vexa::string_map raw;
  for (const char* key : k_raw_parameter_keys)
    if (present(key)) raw[key] = options.at(key);
  for (const char* key : vexa::k_embedded_key_options)
    if (present(key)) raw[key] = options.at(key);
  const std::string raw_text = vexa::cgi_get_param(raw, vexa::urlencode_strict);
  if (!raw_text.empty())
    autotransport_set_raw_parameters(handle, raw_text.data(), static_cast<int32_t>(raw_text.size()));

  if (present("connect")) autotransport_set_target(handle, value("connect"));
  if (present("additional_servers")) autotransport_set_additional_targets(handle, value("additional_servers"));
  if (flag_2019_11_06_LIB_1051_use_additional_in_autotransport.enabled() && present("additional"))
    autotransport_set_additional_targets(handle, value("additional"));
  autotransport_set_ports(handle, value("httpt_port"));
  if (present("ssl_mode")) autotransport_set_ssl_mode_spec(handle, value("ssl_mode"));
  if (present("http_proxy")) autotransport_set_http_proxy(handle, value("http_proxy"));
  if (present("http_proxy_pac")) autotransport_set_http_proxy_pac(handle, value("http_proxy_pac"));
  if (present("http_proxy_user") && present("http_proxy_password"))
    autotransport_set_http_proxy_account(handle, value("http_proxy_user"), value("http_proxy_password"));
  if (present("force")) autotransport_set_force_transport(handle, value("force"));
  if (present("product")) autotransport_set_product(handle, value("product"));
  if (present("http")) autotransport_set_http(handle, 1);
  if (present("https")) autotransport_set_https(handle, 1);

  if (!present("ignore_transports")) return;
  autotransport_set_no_read_options(handle, 1);
  std::set<std::string> ignored;
  try {
    ignored = parse_transport_set(options.at("ignore_transports"));
  } catch (const vexa::exception&) {
    // A value that does not parse only leaves the two flags below alone.
    return;
  }
  if (ignored.count("wininet-https") || ignored.count("wininet-http")) autotransport_set_no_wininet(handle, 1);
  if (ignored.count("httpt-direct") || ignored.count("https-proxy")) autotransport_set_no_oldhttp(handle, 1);
}
