#include "common/texts/dialog_texts.h"

#include <vector>

#include "base/files/xfile.h"
#include "base/text/text.h"

namespace quor_lumvar::language {

namespace {

ini_sections load_sections(const std::string& path) {
  std::string text;
  vexa::get_file(text, path);
  std::vector<std::string> lines;
  vexa::get_lines(text, lines);
  ini_sections sections;
  vexa::parse_map_2(sections, lines);
  return sections;
}

}  // namespace

std::string get_ini_string(const ini_sections& sections, const std::string& section, const std::string& key) {
  const auto found_section = sections.find(section);
  if (found_section == sections.end()) return {};
  const auto found_key = found_section->second.find(key);
  return found_key == found_section->second.end() ? std::string() : found_key->second;
}

std::string get_dialog_ini_(const std::string& language, const std::string& path, const std::string& key,
                            std::map<std::string, std::string>* options) {
  try {
    const ini_sections sections = load_sections(path);
    if (options) {
      const auto found = sections.find("options");
      *options = found == sections.end() ? std::map<std::string, std::string>() : found->second;
    }
    std::string text = get_ini_string(sections, language, key);
    if (text.empty()) text = get_ini_string(sections, "en", key);
    vexa::replace_all(text, "<br>", "\r\n");
    vexa::replace_all(text, "<br/>", "\r\n");
    return text;
  } catch (...) {
    // A dialog whose texts cannot be read shows none; it still works.
  }
  return {};
}

}  // namespace quor_lumvar::language
