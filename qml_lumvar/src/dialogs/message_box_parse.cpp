#include "qml_lumvar/dialogs/message_box_parse.h"

#include <utility>
#include <vector>

#include "base/text/text.h"

namespace quor_lumvar {

namespace {

using object_type = quorjson::element::object_type;

// The text of a member, empty when it is missing or not a text.
std::string text_of(const object_type& object, const std::string& key) {
  const auto it = object.find(key);
  return it == object.end() ? std::string() : it->second.to_stdstring();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool is_placeholder(const std::string& key) { return key.size() >= 3 && key.front() == '%' && key.back() == '%'; }

// The description's text answer for a switch: only "true" is on.
bool is_true(const object_type& object, const std::string& key) { return text_of(object, key) == "true"; }

}  // namespace

message_box_parse::message_box_parse(vexa::tr_callback* translator_in, quorjson::element& description_in,
                                     const std::string& context_default)
    : translator(translator_in) {
  description.swap(description_in);
  if (!description.c_object()) description = quorjson::element();
  object_type& top = description.make_object();

  quorjson::element& ctx = top["ctx"];
  if (!ctx.c_string()) ctx.make_string().clear();
  context = *ctx.c_string();
  if (context.empty()) context = context_default;

  tr_text(top, "title");
  tr_text(top, "text");

  if (const auto it = top.find("buttons"); it != top.end()) {
    std::vector<std::string> names;
    vexa::tokenize(&names, it->second.to_stdstring(), '|');
    for (std::string& name : names) {
      vexa::trim(&name);
      buttons.insert(std::move(name));
    }
    buttons.erase(std::string());
  }

  if (const auto it = top.find("titles"); it != top.end()) {
    object_type& titles = it->second.make_object();
    // A step writes only the key it runs for, which is there already, so
    // the walk meets every key once.
    for (const auto& entry : titles) tr_text(titles, entry.first);
  }

  if (top.count("checkbox") != 0) {
    tr_text(top, "checkbox");
    if (top.count("checkbox_value") != 0) checkbox_value = is_true(top, "checkbox_value");
    if (top.count("checkbox_enabled") != 0) checkbox_enabled = is_true(top, "checkbox_enabled");
  }

  quorjson::element& time = top["timeout"];
  if (!time.c_number()) time.make_number() = 0;
  if (*time.c_number() > 0) timeout = *time.c_number();
}

void message_box_parse::tr_text(object_type& object, const std::string& key) {
  std::string source;
  bool fill = false;
  if (const auto it = object.find(key + "_tr1"); it != object.end()) {
    source = it->second.to_stdstring();
    fill = true;
  } else if (const auto it2 = object.find(key + "_tr"); it2 != object.end()) {
    source = it2->second.to_stdstring();
  }
  if (source.empty()) return;
  std::string translated = translator->translate(context.c_str(), source.c_str());
  if (fill) {
    for (const auto& [name, value] : object)
      if (is_placeholder(name)) replace_all(translated, name, value.to_stdstring());
  }
  if (!translated.empty()) object[key].make_string() = std::move(translated);
}

std::string message_box_parse::result(const std::string& button) const {
  if (const quorjson::element* actions = description.c_get("actionsForButtons")) {
    if (const quorjson::element* action = actions->c_get(button)) return action->to_stdstring();
  }
  return button;
}

}  // namespace quor_lumvar
