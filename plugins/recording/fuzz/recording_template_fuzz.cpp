// A file-name template as a setting or the connect command line gives it:
// the input up to its first NUL is the template, the rest the value of a
// variable, as a server's text would fill it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "recording/naming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string text = input.substr(0, split);
  const std::string value = split == std::string::npos ? std::string() : input.substr(split + 1);
  const quor_recording::variables vars = {
      {"MODULE", "QuorLumvar"}, {"HOST", "studio"}, {"TIME", "2024-03-05"}, {"GRID", value}, {"CODE", ""}};
  quor_recording::expand_template(text, vars);
  return 0;
}
