#pragma once

#include <string>
#include <vector>

// Builds XML property lists as text: a document of one top-level
// dictionary made of entries, each entry the lines of one key and its
// value, without a line end after its last line. Keys and texts are
// escaped ('&', '<' and '>', characters XML does not allow left out);
// element names are written as given. The writer knows nothing of what
// the keys mean.

namespace vexa::plist {

// <key>key</key>, a line end, <string>value</string>.
std::string key_string(const std::string& key, const std::string& value);
// <key>key</key>, a line end, <true/> or <false/>.
std::string key_bool(const std::string& key, bool flag);
// <key>key</key>, a line end, <array>, a line end, a tab-indented
// <string>item</string> line for each item, then </array>.
std::string key_array(const std::string& key, const std::vector<std::string>& items);
// key_array of the strings before the null pointer that ends items; a null
// items is an empty list.
std::string key_array_cstr(const std::string& key, const char* const* items);
// Appends <name>escaped value</name> to out.
void element(std::string& out, const std::string& name, const std::string& value);
// The XML declaration, the property list DOCTYPE, <plist version="1.0">
// and <dict>, each on its own line; each entry and a line end; then
// </dict>, a line end and </plist> with no line end after it.
std::string document(const std::vector<std::string>& entries);

}  // namespace vexa::plist
