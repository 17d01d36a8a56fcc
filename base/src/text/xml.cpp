/*
 * Escapes text for XML and normalizes whole documents. The escape functions decode UTF-8 to code
 * points, drop those XML output should not carry, replace markup characters with entities and
 * encode the rest back to UTF-8. The four public overloads differ in target type and in whether a
 * double quote is escaped.
 */
#include "base/text/xml.h"

#include <vector>

#include "base/text/encoding.h"
#include "base/text/xml_writer.h"

namespace vexa {

namespace {

void append_to(std::string& target, const char* bytes, size_t length) { target.append(bytes, length); }
void append_to(netbuf& target, const char* bytes, size_t length) {
  // The buffer takes an int length, so a single piece must fit in one.
  target.append(bytes, static_cast<int>(length));
}

bool allowed(unsigned int cp) {
  if (cp == 0x9 || cp == 0xA || cp == 0xD || cp == 0x85) return true;
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (cp >= 0xA0 && cp <= 0xD7FF) return true;
  if (cp >= 0xE000 && cp <= 0xFDCF) return true;
  if (cp >= 0xFDE0 && cp <= 0xFFFD) return true;
  // The mask rejects the last two code points of each plane, such as 0x1FFFE and 0x1FFFF.
  return cp >= 0x10000 && cp <= 0x10FFFF && (cp & 0xFFFE) != 0xFFFE;
}

const char* entity_of(unsigned int cp, xml_escape_mode mode) {
  switch (cp) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      // A double quote would end an attribute value but is harmless in text. Null means the
      // character is copied unchanged.
      return mode == xml_escape_attribute ? "&quot;" : nullptr;
    default:
      return nullptr;
  }
}

// Walks the decoded code points, keeping a run of those copied unchanged
// so that plain text is re-encoded in long pieces.
template <class Target>
class escaper {
public:
  escaper(Target& target, xml_escape_mode mode) : target_(target), mode_(mode) {}

  static void take(void* context, const unsigned int* code_points, size_t count) {
    auto* self = static_cast<escaper*>(context);
    for (size_t i = 0; i < count; ++i) self->one(code_points[i]);
  }

  void write_run() {
    if (run_.empty()) return;
    xstd::llvm_convert_native_utf32_to_utf8(
        run_.data(), run_.size(),
        [](void* context, const unsigned char* utf8, size_t length) {
          append_to(*static_cast<Target*>(context), reinterpret_cast<const char*>(utf8), length);
        },
        &target_);
    run_.clear();
  }

private:
  void one(unsigned int cp) {
    if (!allowed(cp)) {
      // The pending run goes out first. A code point that is not allowed is then dropped without a
      // replacement.
      write_run();
      return;
    }
    if (const char* entity = entity_of(cp, mode_)) {
      // The run holds the characters before this one, so it must be written first to keep the
      // output in order.
      write_run();
      append_to(target_, entity, std::char_traits<char>::length(entity));
      return;
    }
    run_.push_back(cp);
  }

  Target& target_;
  xml_escape_mode mode_;
  std::vector<unsigned int> run_;
};

template <class Target>
void escape(Target& target, const char* bytes, size_t length, xml_escape_mode mode) {
  escaper<Target> e(target, mode);
  xstd::llvm_convert_utf8_to_native_utf32(reinterpret_cast<const unsigned char*>(bytes), length,
                                          &escaper<Target>::take, &e);
  // Plain text at the end is still waiting in the run and would be lost without this call.
  e.write_run();
}

}  // namespace

void escape_xml_text(netbuf& target, const char* bytes, size_t length) {
  escape(target, bytes, length, xml_escape_text);
}
void escape_xml_text(std::string& target, const char* bytes, size_t length) {
  escape(target, bytes, length, xml_escape_text);
}
void escape_xml_attribute(netbuf& target, const char* bytes, size_t length) {
  escape(target, bytes, length, xml_escape_attribute);
}
void escape_xml_attribute(std::string& target, const char* bytes, size_t length) {
  escape(target, bytes, length, xml_escape_attribute);
}

bool xml_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Parses the text and feeds the events straight to a writer. The result is built in a separate
// string, so text is unchanged when parsing fails. Processing instructions and declarations raise
// no event and therefore vanish.
bool xml_normalize(std::string& text, xml_sax_parser::mode_t mode) {
  std::string out;
  xml_write_string writer(&out);
  if (!xml_sax_parser::parse_memory(writer, text.data(), text.size(), mode)) return false;
  text = std::move(out);
  return true;
}

void init_xml_sax() {}

}  // namespace vexa
