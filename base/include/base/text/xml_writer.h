#pragma once

#include <string>

#include "base/net-buffers/netbuf.h"
#include "base/text/xml_sax.h"

// Writers that turn SAX events back into XML text, appending to a target
// they do not own. Attribute values and text are escaped; element names and
// comment texts are written as given, so a caller that wants well-formed
// output must pass valid names and comments.

namespace vexa {

class xml_write_buffer final : public xml_sax_events {
public:
  explicit xml_write_buffer(netbuf* target) : target_(target) {}

  void xml_sax_element_begin(const std::string& name) override;
  void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
  void xml_sax_element_children() override;
  void xml_sax_element_end(const std::string& name) override;
  void xml_sax_element_end_empty() override;
  void xml_sax_text(const std::string& text) override;
  void xml_sax_comment(const std::string& text) override;

private:
  netbuf* target_;
};

class xml_write_string final : public xml_sax_events {
public:
  explicit xml_write_string(std::string* target) : target_(target) {}

  void xml_sax_element_begin(const std::string& name) override;
  void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
  void xml_sax_element_children() override;
  void xml_sax_element_end(const std::string& name) override;
  void xml_sax_element_end_empty() override;
  void xml_sax_text(const std::string& text) override;
  void xml_sax_comment(const std::string& text) override;

private:
  std::string* target_;
};

}  // namespace vexa
