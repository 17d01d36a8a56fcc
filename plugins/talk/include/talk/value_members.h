#pragma once

#include <map>
#include <string>

#include "base/json/json.h"

// A call's argument as the talk side reads it: the text members of a JSON
// object; members of other types, and every member of a value that is not
// an object, are left out.

namespace talk {

std::map<std::string, std::string> text_members(const quorjson::element& value);
// The member's text; empty when missing.
std::string member(const std::map<std::string, std::string>& members, const std::string& name);

}  // namespace talk
