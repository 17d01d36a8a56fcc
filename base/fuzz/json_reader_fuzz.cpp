// The json text reader on outside text (settings, RPC and web answers).
// A text that reads, and is well-formed UTF-8, must write a text that
// reads back as the same value: otherwise two distinct keys could merge
// once written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/json/json_text.h"

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool well_formed_utf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length;
    unsigned code;
    if (lead < 0x80) {
      ++at;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - at < length) return false;
    for (size_t i = 1; i < length; ++i) {
      const unsigned char next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) return false;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quorjson::element value;
  try {
    quorjson::parse(value, text);
  } catch (const vexa::exception&) {
    return 0;
  }
  if (!well_formed_utf8(text)) return 0;
  const std::string written = value.to_javascript();
  quorjson::element again;
  quorjson::parse(again, written);
  if (!value.equal(again)) std::abort();
  return 0;
}
