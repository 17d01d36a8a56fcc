#pragma once

#include <map>
#include <string>

// Texts of the dialog description files: one section per language code of
// key=value lines, and a section "options" with settings of the dialogs.

namespace quor_lumvar::language {

using ini_sections = std::map<std::string, std::map<std::string, std::string>>;

// The value of key in section; "" when either is missing.
std::string get_ini_string(const ini_sections& sections, const std::string& section, const std::string& key);

// The text of key for the language code, else for "en", with each "<br>"
// and "<br/>" turned into a carriage return and a line feed. options, when
// not null, receives the file's "options" section (empty when it has none).
// Never throws: a file that cannot be read, a missing section or key give
// "" (options is then left as it was).
std::string get_dialog_ini_(const std::string& language, const std::string& path, const std::string& key,
                            std::map<std::string, std::string>* options);

}  // namespace quor_lumvar::language
