// The forgiving XML reader on outside texts (translations, dialog
// descriptions), in lenient and strict mode. The bytes may arrive in any
// pieces: read whole or in pieces, a text must give the same result and
// the same written form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "base/text/xml.h"
#include "base/text/xml_sax.h"
#include "base/text/xml_writer.h"
#include "fuzz_support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const vexa::xml_sax_parser::mode_t mode : {0, 1}) {
    std::string whole = text;
    const bool whole_ok = vexa::xml_normalize(whole, mode);

    std::string written;
    vexa::xml_write_string writer(&written);
    vexa::xml_sax_parser parser(mode);
    bool pieces_ok = true;
    for (const netbuf& piece : fuzz_support::deliveries(data, size)) {
      const std::string bytes = piece.to_string();
      if (!parser.push(writer, bytes.data(), bytes.size())) {
        pieces_ok = false;
        break;
      }
    }
    if (pieces_ok) parser.finish(writer);
    if (whole_ok != pieces_ok || (whole_ok && whole != written)) std::abort();
  }
  return 0;
}
