// The translations package as the update client downloads it: any bytes
// either throw the library's exception or give an engine that the writer
// turns back into a package that reads as the same engine.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/translation/tr_engine.h"
#include "fuzz_support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netbuf input = netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size));
  vexa::tr_engine read;
  try {
    vexa_packet<vexa::tr_engine>::pop(input, read);
  } catch (const vexa::exception&) {
    return 0;
  }
  netbuf image;
  vexa_packet<vexa::tr_engine>::push(image, read);
  vexa::tr_engine again;
  vexa_packet<vexa::tr_engine>::pop(image, again);
  if (again.name != read.name || again.translations != read.translations || again.triples != read.triples ||
      again.languages != read.languages) {
    std::abort();
  }
  return 0;
}
