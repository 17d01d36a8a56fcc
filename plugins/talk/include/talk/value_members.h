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
// A value's text (a string, also one held in a buffer); empty otherwise.
std::string text_of(const quorjson::element& value);
// Whether an action or handler name ends with end.
bool ends_with(const std::string& text, const std::string& end);
// The JSON object of text members a call of the talk side passes on.
quorjson::element text_object(const std::map<std::string, std::string>& members);

}  // namespace talk
