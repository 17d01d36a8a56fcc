#pragma once

#include <string>

#include "base/json/json.h"

// Text forms of a json value besides the compact text of
// element::to_javascript.

namespace quorjson {

// element::parse_json over the whole text; throws what it throws, and
// vexa::exception ("parse_json_") for a text longer than 2147483647 bytes.
void parse(element& target, const std::string& text);

// An indented dump for logs and people: four blanks per level and " : "
// after each key. Null, raw and netbuf values are left out, so the text
// cannot be read back.
std::string dump_element(const element& e);

// The element as nested HTML lists: texts and keys escaped, array items in
// the indented dump form.
std::string dump_element_html(const element& e);

}  // namespace quorjson
