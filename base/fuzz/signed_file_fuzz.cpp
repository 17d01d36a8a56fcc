// Signed key-value files from outside: the header lines and payload are
// parsed, the parsed header survives being written out and read again, and
// the signature check answers (or refuses bad Base64) without crashing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/core/exception.h"
#include "base/files/kv_file.h"
#include "base/text/text.h"
#include "fuzz_support/fuzz_support.h"
#include "vexa-ssl/kv_verify.h"

namespace {

// A well-formed 4096-bit public key of no one: the check runs its whole
// way, and a true answer would be a forged signature.
std::string key_blob() {
  std::string modulus(512, '\xc3');
  modulus.back() = '\x01';
  return std::string("\x02\x00", 2) + modulus + std::string("\x00\x03\x01\x00\x01", 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = key_blob();
  const std::string text(reinterpret_cast<const char*>(data), size);
  vexa::kv_map map;
  std::string payload;
  try {
    vexa::kv_load_content(text, map, &payload);
  } catch (const vexa::exception&) {
    return 0;
  }
  vexa::kv_map again;
  vexa::kv_load_content(vexa::join_map(map), again, nullptr);
  if (again != map) std::abort();
  try {
    if (vexa::kv_verify(key, map, &payload)) std::abort();
  } catch (const vexa::exception&) {
  }
  return 0;
}
