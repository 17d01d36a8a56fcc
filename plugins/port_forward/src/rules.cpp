#include "port_forward/rules.h"

#include <map>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/system/sysquery.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "flags/item.h"
#include "rule_fields.h"

static flag::item flag_2018_10_04_QUORLUMVAR_5149_fix_tunnel_hash_v2("2018-10-04 QUORLUMVAR-5149 fix tunnel hash v2",
                                                                      false);
static flag::item flag_2018_10_17_QUORLUMVAR_5149_fix_tunnel_hash_v3("2018-10-17 QUORLUMVAR-5149 fix tunnel hash v3",
                                                                      false);
static flag::item flag_2018_09_28_QUORLUMVAR_5149_expose_active_tunnels_in_state(
    "2018-09-28 QUORLUMVAR-5149 expose active tunnels in state", false);
static flag::item flag_2018_10_17_QUORLUMVAR_5165_add_support_for_schema_username(
    "2018-10-17 QUORLUMVAR-5165 add support for schema username", false);
static flag::item flag_2018_10_17_QUORLUMVAR_5170_dont_wait_for_process_exit_with_ssh_schema(
    "2018-10-17 QUORLUMVAR-5170 dont wait for process exit with ssh schema", false);

namespace quor_port_forward {
namespace {

// The built-in schemas, kept as JSON text and parsed on use.
const std::map<std::string, std::string>& schema_table() {
  static const std::map<std::string, std::string> table = {
      {"ssh",
       R"({"remote":{"port":22,"addr":"localhost"},"local":{"execute":["ssh://localhost:{PORT}"]},"times":1,)"
       R"("watch_execute":0})"},
      {"rdp", R"({"remote":{"port":3389,"addr":"localhost"},"local":{"execute":["rdp://localhost:{PORT}"]}})"},
  };
  return table;
}

quorjson::element parsed(const std::string& text) {
  quorjson::element out;
  quorjson::element::parse_json(out, text.data(), static_cast<int32_t>(text.size()));
  return out;
}

std::string md5_hex(const std::string& text) { return xstd::hexcode(vexa::get_md5(text)); }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

quorjson::element resolve_rule(const setting_reader& settings, const quorjson::element& request) {
  const bool with_user = flag_2018_10_17_QUORLUMVAR_5165_add_support_for_schema_username.enabled();
  std::string schema, addr, user;
  long long port = 0;
  bool has_url = false;
  const std::string url_text = text_at(request, "url", &has_url);
  if (has_url) {
    const vexa::url parsed_url(url_text);
    schema = parsed_url.protocol;
    addr = parsed_url.host;
    port = parsed_url.port;
    if (with_user) {
      const size_t at = addr.find('@');
      if (at != std::string::npos) {
        user = addr.substr(0, at);
        addr = addr.substr(at + 1);
      }
    }
    bool given = false;
    const std::string asked_schema = text_at(request, "schema", &given);
    if (given && asked_schema != schema) throw vexa::exception("url does not match schema parameters");
    const std::string asked_addr = text_at(request, "addr", &given);
    if (given && asked_addr != addr) throw vexa::exception("url does not match schema parameters");
    if (const long long* asked_port = number_at(request, "port")) {
      if (port == 0)
        port = *asked_port;
      else if (port != *asked_port)
        throw vexa::exception("url does not match schema parameters");
    }
    const std::string asked_user = text_at(request, "user", &given);
    if (with_user && given && asked_user != user) throw vexa::exception("url does not match user parameters");
  } else {
    schema = text_at(request, "schema");
    addr = text_at(request, "addr");
    if (const long long* asked_port = number_at(request, "port")) port = *asked_port;
    if (with_user) user = text_at(request, "user");
  }

  const auto row = schema_table().find(schema);
  if (row == schema_table().end()) throw vexa::exception("unsupported schema");
  quorjson::element result = parsed(row->second);
  if (!flag_2018_10_17_QUORLUMVAR_5170_dont_wait_for_process_exit_with_ssh_schema.enabled() && schema == "ssh")
    result.reset("watch_execute");

  if (!addr.empty())
    result["remote.addr"].make_string() = addr;
  else
    addr = text_at(result, "remote.addr");
  if (port != 0)
    result["remote.port"].make_number() = port;
  else
    port = *number_at(result, "remote.port");

  const std::string escaped_user = vexa::url::escape_host(user);
  if (with_user) {
    vexa::url rebuilt;
    rebuilt.protocol = schema;
    rebuilt.host = addr;
    rebuilt.port = static_cast<uint32_t>(port);
    std::string text = rebuilt.as_string(vexa::urlencode_unreserved);
    if (!user.empty()) {
      const size_t separator = text.find("://");
      if (separator != std::string::npos) text.replace(separator, 3, "://" + escaped_user + "@");
      result["user"].make_string() = user;
    }
    result["url"].make_string() = text;
  }

  bool has_via = false;
  const std::string via = text_at(request, "via", &has_via);
  if (has_via && !via.empty()) result["via"].make_string() = via;

  const std::string command_line = settings("port_forward." + schema + "_schema");
  if (!command_line.empty()) {
    std::vector<std::string> arguments;
    vexa::parse_cmdline(command_line, arguments, false);
    quorjson::element& execute = result["local.execute"];
    execute.make_array().clear();
    for (std::string& argument : arguments) {
      if (with_user) {
        if (user.empty()) replace_all(argument, "{USER}@", "");
        replace_all(argument, "{USER}", escaped_user);
      }
      execute["[]"].make_string() = argument;
    }
  }

  for (const char* key : {"no_write", "stop_on_close", "watch_execute"}) {
    const long long* value = number_at(request, key);
    if (value && *value == 1) result[key].make_number() = 1;
  }
  return result;
}

quorjson::element rule_hash_basis(const quorjson::element& rule) {
  quorjson::element basis;
  if (const quorjson::element* url = rule.c_get("url")) {
    basis["url"] = *url;
    return basis;
  }
  basis = rule;
  for (const char* key : {"no_write", "schema", "addr", "port", "listen_ports", "show_error", "hash", "via"})
    if (basis.c_get(key)) basis.reset(key);
  return basis;
}

std::string rule_hash(const quorjson::element& basis) {
  if (!flag_2018_10_17_QUORLUMVAR_5149_fix_tunnel_hash_v3.enabled()) return md5_hex(basis.to_javascript());
  quorjson::element copy = basis;
  for (const char* key : {"name", "hash"})
    if (copy.c_get(key)) copy.reset(key);
  return md5_hex(copy.to_javascript());
}

std::string old_rule_hash(const quorjson::element& rule) {
  quorjson::element copy = rule;
  if (flag_2018_09_28_QUORLUMVAR_5149_expose_active_tunnels_in_state.enabled())
    for (const char* key : {"name", "hash"})
      if (copy.c_get(key)) copy.reset(key);
  return md5_hex(copy.to_javascript());
}

std::string saved_rule_prefix(const std::string& computer_id) {
  const std::string id_hex = md5_hex(computer_id);
  if (flag_2018_10_04_QUORLUMVAR_5149_fix_tunnel_hash_v2.enabled()) return "r_" + id_hex.substr(0, 8) + "_";
  return "r_" + id_hex.substr(8) + "_";
}

saved_rule saved_rule_for(const std::string& computer_id, const quorjson::element& rule) {
  if (flag_2018_10_04_QUORLUMVAR_5149_fix_tunnel_hash_v2.enabled()) {
    const quorjson::element basis = rule_hash_basis(rule);
    return {saved_rule_prefix(computer_id) + rule_hash(basis).substr(0, 8), basis.to_javascript()};
  }
  return {saved_rule_prefix(computer_id) + old_rule_hash(rule).substr(8), rule.to_javascript()};
}

quorjson::element list_rules(const std::string& computer_id, const setting_reader& settings, bool include_ssh,
                             bool include_rdp) {
  std::map<std::string, std::string> saved;
  xstd::list_config_values_ex(xstd::storage_user, k_saved_rules_key, saved);
  const bool hashed = flag_2018_10_04_QUORLUMVAR_5149_fix_tunnel_hash_v2.enabled();
  const std::string name_prefix =
      hashed && flag_2018_10_17_QUORLUMVAR_5165_add_support_for_schema_username.enabled() ? "_" : "";

  quorjson::element out;
  out.make_object();
  struct builtin {
    bool included;
    const char* url;
    const char* via;
    const char* name;
  };
  for (const builtin& b : {builtin{include_rdp, "rdp://localhost:3389", "RDP", "rdp_schema"},
                           builtin{include_ssh, "ssh://localhost:22", "SSH", "ssh_schema"}}) {
    if (!b.included) continue;
    quorjson::element request;
    request["url"].make_string() = b.url;
    request["via"].make_string() = b.via;
    request["no_write"].make_number() = 1;
    quorjson::element rule = resolve_rule(settings, request);
    if (hashed) rule["hash"].make_string() = rule_hash(rule_hash_basis(rule));
    out.make_object()[name_prefix + b.name] = std::move(rule);
  }

  if (computer_id.empty()) return out;
  const std::string prefix = saved_rule_prefix(computer_id);
  for (const auto& [name, text] : saved) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    quorjson::element rule;
    try {
      rule = parsed(text);
    } catch (const vexa::exception&) {
      xstd::set_config_string_ex(xstd::storage_user, std::string(k_saved_rules_key) + "\\" + name, "",
                                 xstd::storage_file);
      continue;
    }
    if (flag_2018_09_28_QUORLUMVAR_5149_expose_active_tunnels_in_state.enabled())
      rule["hash"].make_string() = hashed ? rule_hash(rule_hash_basis(rule)) : old_rule_hash(rule);
    out.make_object()[name] = std::move(rule);
  }
  return out;
}

}  // namespace quor_port_forward
