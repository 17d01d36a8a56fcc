#include "tr_pack.h"

#include <algorithm>
#include <iterator>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/packet.h"
#include "base/translation/tr_markup.h"

namespace tr_pack {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw vexa::exception("translations description: " + what); }

const quorjson::element::object_type* optional_object(const quorjson::element& parent, const std::string& key) {
  const auto& members = *parent.c_object();
  const auto member = members.find(key);
  if (member == members.end()) return nullptr;
  if (!member->second.c_object()) refuse("\"" + key + "\" is not an object");
  return member->second.c_object();
}

std::string string_of(const quorjson::element& value, const std::string& where) {
  bool found = false;
  std::string text = value.to_stdstring(&found);
  if (!found) refuse(where + " is not a string");
  return text;
}

std::string member_string(const quorjson::element& parent, const std::string& key, const std::string& where,
                          const char* fallback) {
  const auto& members = *parent.c_object();
  const auto member = members.find(key);
  if (member == members.end()) {
    if (!fallback) refuse(where + " has no \"" + key + "\"");
    return fallback;
  }
  return string_of(member->second, where + "'s \"" + key + "\"");
}

bool valid_output(const std::string& output) {
  return std::find(std::begin(vexa::g_tr_valid_outputs), std::end(vexa::g_tr_valid_outputs), output) !=
         std::end(vexa::g_tr_valid_outputs);
}

void add_text(vexa::tr_engine& engine, const quorjson::element& entry, const std::string& where) {
  if (!entry.c_object()) refuse(where + " is not an object");
  const std::string source = member_string(entry, "source", where, nullptr);
  if (source.empty()) refuse(where + " has an empty source");
  const std::string context = member_string(entry, "context", where, "");
  const std::string output = member_string(entry, "output", where, "gui");
  // The program splits the text the same way before it looks it up.
  vexa::tr_cstring cstring;
  vexa::cstring_flags flags;
  vexa::extract_cstring_from_raw(source, cstring, flags, context.c_str(), nullptr, output.c_str());
  const std::string filed_output = vexa::cstring_output(flags);
  if (!valid_output(filed_output)) refuse(where + " has the unknown output kind \"" + filed_output + "\"");
  auto& texts = engine.translations[filed_output][vexa::cstring_context(flags)];
  if (texts.count(cstring)) refuse(where + " repeats the text [" + source + "]");
  auto& languages = texts[cstring];
  const auto* translations = optional_object(entry, "translations");
  if (!translations) refuse(where + " has no \"translations\"");
  for (const auto& [language, text] : *translations) {
    languages[language] = string_of(text, where + "'s translation \"" + language + "\"");
  }
}

}  // namespace

vexa::tr_engine engine_from_json(const std::string& text) {
  quorjson::element root;
  quorjson::element::parse_json(root, text.data(), static_cast<int32_t>(text.size()));
  if (!root.c_object()) refuse("the description is not an object");
  vexa::tr_engine engine;
  engine.name = member_string(root, "name", "the description", nullptr);
  if (const auto* languages = optional_object(root, "languages")) {
    for (const auto& [code, properties] : *languages) {
      const std::string where = "language \"" + code + "\"";
      if (!properties.c_object()) refuse(where + " is not an object");
      auto& table = engine.languages[code];
      for (const auto& [name, value] : *properties.c_object()) {
        table[name] = string_of(value, where + "'s \"" + name + "\"");
      }
    }
  }
  const auto& members = *root.c_object();
  const auto texts = members.find("texts");
  if (texts == members.end() || !texts->second.c_array()) refuse("\"texts\" is not an array");
  int index = 0;
  for (const quorjson::element& entry : *texts->second.c_array()) {
    add_text(engine, entry, "text " + std::to_string(index++));
  }
  if (const auto* auxiliary = optional_object(root, "auxiliary")) {
    for (const auto& [key, value] : *auxiliary) {
      const std::string where = "auxiliary \"" + key + "\"";
      const auto* three = value.c_array();
      if (!three || three->size() != 3) refuse(where + " is not an array of three strings");
      engine.triples[key] = {string_of((*three)[0], where), string_of((*three)[1], where),
                             string_of((*three)[2], where)};
    }
  }
  return engine;
}

netbuf package_of(const vexa::tr_engine& engine) {
  netbuf package;
  vexa_packet<vexa::tr_engine>::push(package, engine);
  return package;
}

}  // namespace tr_pack
