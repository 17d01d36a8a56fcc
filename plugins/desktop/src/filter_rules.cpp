#include "desktop/filter_rules.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"

namespace desktop {
namespace {

const vexa::errlog g_log("stream_runner");

// The JSON reader would take a lone backslash as an escape; an
// administrator writes paths with doubled ones.
std::string escape_backslash_pairs(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += "\\u005c";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool text_of(const quorjson::element* element, std::string& out) {
  if (!element) return false;
  bool found = false;
  std::string text = element->to_stdstring(&found);
  if (found) out = std::move(text);
  return found;
}

void compile_children(const quorjson::element::array_type& items, vskr::app_filter_rule& node, int depth) {
  for (const quorjson::element& item : items) {
    vskr::app_filter_rule child;
    if (parse_filter_rule(item, child, depth + 1)) node.children.push_back(std::move(child));
  }
}

bool compile_group(const quorjson::element& value, vskr::app_filter_rule& node, int depth, uint32_t kind,
                   const char* failure) {
  const quorjson::element::array_type* items = value.c_array();
  if (!items) {
    g_log.log(failure);
    return false;
  }
  compile_children(*items, node, depth);
  node.kind = kind;
  return true;
}

long long number_of(const quorjson::element* element) {
  const long long* number = element ? element->c_number() : nullptr;
  return number ? *number : 0;
}

}  // namespace

bool read_filter_text(const std::string& name, const std::string& text, quorjson::element& out) {
  const std::string escaped = escape_backslash_pairs(text);
  out = quorjson::element();
  try {
    quorjson::element::parse_json(out, escaped.data(), static_cast<int32_t>(escaped.size()));
  } catch (const vexa::exception&) {
    out = quorjson::element();
  }
  g_log.log(vexa::fmt("%2%: %1%").add(out.to_javascript()).add(name).str());
  return out.c_array() != nullptr;
}

bool read_filter_setting(const std::string& name, quorjson::element& out) {
  g_log.log(vexa::fmt("filters: %1% not supported").add(name).str());
  return read_filter_text(name, std::string(), out);
}

bool parse_filter_rule(const quorjson::element& element, vskr::app_filter_rule& node, int depth) {
  if (const quorjson::element::array_type* items = element.c_array()) {
    compile_children(*items, node, depth);
    node.kind = vskr::app_filter_rule::and_;
    return true;
  }
  const quorjson::element::object_type* object = element.c_object();
  if (!object) return false;
  if (const quorjson::element* value = element.c_get("and"))
    return compile_group(*value, node, depth, vskr::app_filter_rule::and_, "not array on and");
  if (const quorjson::element* value = element.c_get("or"))
    return compile_group(*value, node, depth, vskr::app_filter_rule::or_, "not array on or");
  std::string text;
  if (text_of(element.c_get("return"), text)) {
    if (text == "allow") {
      node.kind = vskr::app_filter_rule::allow;
    } else if (text == "deny") {
      node.kind = vskr::app_filter_rule::deny;
    } else {
      g_log.log(vexa::fmt("invalid return: %1%").add(text).str());
      return false;
    }
    return true;
  }
  if (text_of(element.c_get("check"), text)) {
    node.kind = vskr::app_filter_rule::check;
    node.field = vskr::filter_field_from_string(text);
    node.value.clear();
    text_of(element.c_get("value"), node.value);
    return true;
  }
  g_log.log("invalid object");
  return false;
}

void parse_key_filters(const quorjson::element& filters, std::vector<vskr::key_filter>& out) {
  const quorjson::element::array_type* items = filters.c_array();
  if (!items) return;
  for (const quorjson::element& item : *items) {
    vskr::key_filter filter;
    filter.key = static_cast<uint32_t>(number_of(item.c_get("key")));
    if (const quorjson::element* down = item.c_get("down"); down && down->c_array()) {
      for (const quorjson::element& held : *down->c_array())
        if (auto key = static_cast<uint32_t>(number_of(&held))) filter.down.insert(key);
    }
    filter.switch_ = number_of(item.c_get("switch")) != 0;
    if (filter.key != 0) out.push_back(std::move(filter));
  }
}

void load_filter_settings(vskr::encoder_settings& settings) {
  quorjson::element apps;
  if (read_filter_setting("filter_apps", apps)) parse_filter_rule(apps, settings.app_filter, 0);
  vexa::fmt line("using filters: %1%");
  g_log.log(vexa::fmt_add_bool(line, !settings.app_filter.children.empty()).str());
  quorjson::element keys;
  if (read_filter_setting("filter_keys", keys)) parse_key_filters(keys, settings.key_filters);
}

}  // namespace desktop
