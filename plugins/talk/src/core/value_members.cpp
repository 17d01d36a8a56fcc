/*
 * Converts between JSON values and flat maps of text, so that action handlers can work with plain
 * strings.
 */
#include "talk/value_members.h"

namespace talk {

// Members of other types, such as nested objects, are left out silently; a value that is no object
// gives an empty map.
std::map<std::string, std::string> text_members(const quorjson::element& value) {
  std::map<std::string, std::string> members;
  if (!value.c_object()) return members;
  for (const auto& [name, item] : *value.c_object()) {
    if (item.type() == quorjson::element::k_string || item.type() == quorjson::element::k_netbuf) {
      members[name] = text_of(item);
    }
  }
  return members;
}

// A missing name and an empty value look alike here; test the map itself to tell them apart.
std::string member(const std::map<std::string, std::string>& members, const std::string& name) {
  const auto found = members.find(name);
  return found == members.end() ? std::string() : found->second;
}

std::string text_of(const quorjson::element& value) {
  bool found = false;
  return value.c_get_value_auto("", &found, std::string());
}

bool ends_with(const std::string& text, const std::string& end) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

quorjson::element text_object(const std::map<std::string, std::string>& members) {
  quorjson::element object;
  object.make_object();
  for (const auto& [name, value] : members) object[name].make_string() = value;
  return object;
}

}  // namespace talk
