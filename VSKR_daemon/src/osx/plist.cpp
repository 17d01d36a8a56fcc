#include "daemon/plist.h"

#include "base/text/xml_writer.h"

namespace vexa::plist {
namespace {

std::string key_line(const std::string& key) {
  std::string out;
  element(out, "key", key);
  return out + "\n";
}

}  // namespace

void element(std::string& out, const std::string& name, const std::string& value) {
  xml_write_string writer(&out);
  writer.xml_sax_element_begin(name);
  writer.xml_sax_element_children();
  writer.xml_sax_text(value);
  writer.xml_sax_element_end(name);
}

std::string key_string(const std::string& key, const std::string& value) {
  std::string out = key_line(key);
  element(out, "string", value);
  return out;
}

std::string key_bool(const std::string& key, bool flag) { return key_line(key) + (flag ? "<true/>" : "<false/>"); }

std::string key_array(const std::string& key, const std::vector<std::string>& items) {
  std::string out = key_line(key) + "<array>\n";
  for (const auto& item : items) {
    out += "\t";
    element(out, "string", item);
    out += "\n";
  }
  return out + "</array>";
}

std::string key_array_cstr(const std::string& key, const char* const* items) {
  std::vector<std::string> list;
  for (; items && *items; ++items) list.emplace_back(*items);
  return key_array(key, list);
}

std::string document(const std::vector<std::string>& entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  for (const auto& entry : entries) out += entry + "\n";
  return out + "</dict>\n</plist>";
}

}  // namespace vexa::plist
