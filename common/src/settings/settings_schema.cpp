// The settings schema: the declarations of the plug-ins' information
// packets turned into the store's items, published for the GUI at
// "settings.schema.<key>" with their defaults at "settings.defaults.<key>".

#include <charconv>
#include <map>
#include <memory>
#include <string>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "common/settings/settings.h"
#include "flags/resolver.h"
#include "settings_store.h"

namespace quor_lumvar {

namespace {

using settings_store::schema_item;
using field_map = std::map<std::string, std::string>;

const vexa::errlog& add_log() {
  static const vexa::errlog log("add_schema");
  return log;
}

const vexa::errlog& item_log() {
  static const vexa::errlog log("settings_schema_item");
  return log;
}

const vexa::errlog& settings_log() {
  static const vexa::errlog log("settings");
  return log;
}

std::string field(const field_map& fields, const char* name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

// Keys name state-tree paths below "settings.schema." and
// "settings.defaults.": a name holding a dot or brackets would reach into
// another item's node or grow arrays.
bool plain_name(const std::string& name) { return !name.empty() && name.find_first_of(".[]") == std::string::npos; }

bool item_type_of(const std::string& declared, int32_t& type) {
  static const std::map<std::string, int32_t> types = {
      {"boolean", settings_store::type_boolean}, {"text", settings_store::type_text},
      {"number", settings_store::type_number},   {"folder", settings_store::type_folder},
      {"exists", settings_store::type_exists},
  };
  const auto found = types.find(declared);
  if (found == types.end()) return false;
  type = found->second;
  return true;
}

// "0" and anything that is no decimal int32 give 0.
int32_t parse_order(const std::string& text) {
  int32_t value = 0;
  return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc() ? value : 0;
}

// Fix flags that nobody declared are made here, off, so an item gated by
// a flag the program does not know stays hidden until the flag store
// switches it on.
bool flag_enabled(const std::string& description) {
  flag::init_item_api* flags = vexa_flag_init_system();
  flag::item_api* record = flags->find(description.c_str());
  if (!record) record = flags->declare(false, "resolved", description.c_str(), false);
  return record && record->enabled();
}

// The value choices, each id in the item's type; choices without an id or
// a text are dropped.
quorjson::element normalised_values(const quorjson::element::array_type& values, int32_t type) {
  quorjson::element result;
  quorjson::element::array_type& choices = result.make_array();
  for (const quorjson::element& value : values) {
    const quorjson::element* id = value.c_get("id");
    const quorjson::element* text = value.c_get("text");
    if (!value.c_object() || !id || !text) continue;
    quorjson::element choice;
    choice["id"] = settings_store::text_to_value(type, settings_store::value_to_text(type, *id));
    choice["text"] = *text;
    choices.push_back(std::move(choice));
  }
  return result;
}

void add_binding(schema_item& item, const quorjson::element& entry, const std::string& plugin,
                 const std::string& name) {
  field_map fields;
  if (!quorjson::element_to_string_map(&entry, fields)) {
    settings_log().log("invalid deault_cmd line");
    return;
  }
  const std::string on = field(fields, "on");
  if (on.empty()) {
    settings_log().log("missing 'on' key");
    return;
  }
  std::string key = field(fields, "key");
  if (key.empty()) key = name;
  item.command_bindings.emplace_back(on + "." + plugin + "." + key, field(fields, "neq"), field(fields, "on_empty"));
}

void add_item(const std::string& plugin, const std::string& group_tag, const std::string& name,
              quorjson::element declaration, const std::string& section) {
  const std::string key = plugin + "." + name;
  add_log().log_fmt_s("checking %1%", key);
  if (!plain_name(plugin) || !plain_name(name)) {
    add_log().log_fmt_s("invalid key %1%", key);
    return;
  }
  field_map fields;
  if (!quorjson::element_to_string_map(&declaration, fields)) {
    add_log().log("invalid definition");
    return;
  }
  if (field(fields, "text").empty()) {
    add_log().log("missing text");
    return;
  }
  if (settings_store::has_item(key)) {
    add_log().log("schema item already exists");
    return;
  }

  const bool connect_option = section == "connect_options";
  auto item = std::make_shared<schema_item>();
  item->is_feature = section == "features";
  item->connect_option_offset = connect_option ? static_cast<int32_t>(plugin.size()) + 1 : 0;

  std::string type_text = field(fields, "type");
  if (type_text == "permission") {
    type_text = "boolean";
    fields["type"] = type_text;
    declaration["type"].make_string() = type_text;
  }
  if (!item_type_of(type_text, item->type)) {
    item_log().log_fmt_s("invalid type %1%", type_text);
    return;
  }
  if (item->type == settings_store::type_folder) fields.erase("default");

  item->readonly = field(fields, "readonly") == "true";
  declaration["connect_option"].make_number() = connect_option ? 1 : 0;
  declaration["readonly"].make_number() = item->readonly ? 1 : 0;
  declaration["class"].make_string() = section;

  const quorjson::element default_value = settings_store::text_to_value(item->type, field(fields, "default"));
  const std::string flag = field(fields, "flag");
  if (!flag.empty() && !flag_enabled(flag)) {
    settings_store::write_at(settings_store::default_paths(), *item, key, default_value, 0);
    item->enabled = false;
    if (!settings_store::insert_item(key, std::move(item))) add_log().log("schema item already exists");
    add_log().log(vexa::fmt("setting %1% not enabled, check flag: %2%").add(key).add(flag).str());
    return;
  }

  if (const quorjson::element* values = declaration.c_get("values"); values && values->c_array()) {
    declaration["values"] = normalised_values(*values->c_array(), item->type);
  }
  std::string tag = field(fields, "tag");
  if (tag.empty()) tag = group_tag;
  if (tag.empty()) tag = plugin;
  declaration["tag"].make_string() = tag;
  const std::string details = field(fields, "details");
  if (!details.empty()) declaration["details"].make_string() = details;
  const std::string order_text = field(fields, "order");
  int32_t order = parse_order(order_text.empty() ? "0" : order_text);
  if (order < 1) order = settings_store::next_automatic_order();
  declaration["order"].make_number() = order;

  settings_store::configuration()->set_value("settings.schema." + key, declaration);

  if (const quorjson::element* cmd = declaration.c_get("cmd")) {
    if (const quorjson::element::array_type* entries = cmd->c_array()) {
      for (const quorjson::element& entry : *entries) add_binding(*item, entry, plugin, name);
    } else {
      add_binding(*item, *cmd, plugin, name);
    }
  }
  // A connect option can also come from "load.connect.<option>" below
  // the command-line root.
  if (connect_option) item->command_bindings.emplace_back("load." + key, std::string(), std::string());

  settings_store::write_at(settings_store::default_paths(), *item, key, default_value, 0);
  if (!settings_store::insert_item(key, std::move(item))) add_log().log("schema item already exists");
}

}  // namespace

void settings::schema_add(const std::string& plugin, const quorjson::element& info) {
  for (const char* section : {"settings", "features", "connect_options"}) schema_add(plugin, info, section);
}

void settings::schema_add(const std::string& plugin, const quorjson::element& info, const std::string& section) {
  std::string group_tag = info.c_get_value_auto("info.tag", nullptr, std::string());
  if (group_tag.empty()) group_tag = info.c_get_value_auto("info.visible_name", nullptr, std::string());
  const quorjson::element* items = info.c_object() ? info.c_get(section) : nullptr;
  if (!items || !items->c_object()) return;
  for (const auto& [name, declaration] : *items->c_object()) add_item(plugin, group_tag, name, declaration, section);
}

}  // namespace quor_lumvar
