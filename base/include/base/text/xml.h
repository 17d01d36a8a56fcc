#pragma once

#include <cstddef>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "base/text/xml_sax.h"

// XML escaping and the normaliser. Stateless; any thread.

namespace vexa {

enum xml_escape_mode : int {
  xml_escape_text = 1,       // "&", "<" and ">" become entities
  xml_escape_attribute = 2,  // as text, and the double quote too
};

// Append the escaped form of UTF-8 input to target. Bytes that do not form
// well-formed UTF-8 are dropped, and so is every code point XML does not
// allow (control characters other than tab, LF and CR, DEL, the C1 range
// except U+0085, surrogates, U+FDD0-U+FDDF and the code points ending in
// FFFE or FFFF). The apostrophe is never replaced.
void escape_xml_text(netbuf& target, const char* bytes, size_t length);
void escape_xml_text(std::string& target, const char* bytes, size_t length);
void escape_xml_attribute(netbuf& target, const char* bytes, size_t length);
void escape_xml_attribute(std::string& target, const char* bytes, size_t length);

// True for tab, LF, CR and space only.
bool xml_whitespace(char c);

// Runs text through the parser (in the given mode) and the string writer.
// On success text is replaced by the writer's output; on failure it stays
// as it was and the result is false.
bool xml_normalize(std::string& text, xml_sax_parser::mode_t mode);

// Module start-up hook; nothing to do.
void init_xml_sax();

}  // namespace vexa
