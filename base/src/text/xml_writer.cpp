/*
 * Writes parser events back out as XML, into a netbuf or a string. xml_sax_element_begin leaves
 * the tag open so that attributes can follow, and either xml_sax_element_children or
 * xml_sax_element_end_empty must close it. Text and attribute values are escaped, names and
 * comments are copied as they are. The target is not owned and must outlive the writer.
 */
#include "base/text/xml_writer.h"

#include "base/text/xml.h"

namespace vexa {

void xml_write_buffer::xml_sax_element_begin(const std::string& name) {
  target_->append('<');
  target_->append(name);
}

void xml_write_buffer::xml_sax_element_attribute(const std::string& name, const std::string& value) {
  target_->append(' ');
  target_->append(name);
  target_->append("=\"", 2);
  escape_xml_attribute(*target_, value.data(), value.size());
  target_->append('"');
}

void xml_write_buffer::xml_sax_element_children() { target_->append('>'); }

void xml_write_buffer::xml_sax_element_end(const std::string& name) {
  target_->append("</", 2);
  target_->append(name);
  target_->append('>');
}

// Closes the tag still open from xml_sax_element_begin, so no end tag with a name follows.
void xml_write_buffer::xml_sax_element_end_empty() { target_->append("/>", 2); }

void xml_write_buffer::xml_sax_text(const std::string& text) { escape_xml_text(*target_, text.data(), text.size()); }

// The text is not escaped. xml_sax_parser ends a comment at the first "--", so the text it reports
// cannot hold that pair.
void xml_write_buffer::xml_sax_comment(const std::string& text) {
  target_->append("<!--", 4);
  target_->append(text);
  target_->append("-->", 3);
}

void xml_write_string::xml_sax_element_begin(const std::string& name) {
  *target_ += '<';
  *target_ += name;
}

void xml_write_string::xml_sax_element_attribute(const std::string& name, const std::string& value) {
  *target_ += ' ';
  *target_ += name;
  *target_ += "=\"";
  // Escapes '"' too, since the value stands in double quotes.
  escape_xml_attribute(*target_, value.data(), value.size());
  *target_ += '"';
}

void xml_write_string::xml_sax_element_children() { *target_ += '>'; }

void xml_write_string::xml_sax_element_end(const std::string& name) {
  *target_ += "</";
  *target_ += name;
  *target_ += '>';
}

void xml_write_string::xml_sax_element_end_empty() { *target_ += "/>"; }

void xml_write_string::xml_sax_text(const std::string& text) { escape_xml_text(*target_, text.data(), text.size()); }

void xml_write_string::xml_sax_comment(const std::string& text) {
  *target_ += "<!--";
  *target_ += text;
  *target_ += "-->";
}

}  // namespace vexa
