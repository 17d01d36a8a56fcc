// URL texts and parameter texts from outside (links, connect options,
// command-line pages): parsing, decoding and writing back.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/text/url.h"

// No result is compared with another, so an input counts as failing only when a call crashes or
// hangs, or when an exception leaves this function, since nothing here catches one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const vexa::url parsed(text);
  for (const vexa::urlencode_mode mode : {vexa::urlencode_strict, vexa::urlencode_unreserved}) {
    // Parses the writer's own output once per mode, so the port below is resolved on the reparsed
    // URL.
    const vexa::url again(parsed.as_string(mode));
    (void)again.resolve_port();
    (void)parsed.get_http_path(mode);
  }
  (void)parsed.get_http_host();
  (void)parsed.relative();
  (void)vexa::url::from_local_path(text).as_string(vexa::urlencode_strict);
  (void)vexa::url::sanitize_protocol(text);
  (void)vexa::url::escape_host(text);
  (void)vexa::urldecode(text, true);
  (void)vexa::urldecode(text, false);
  const std::map<std::string, std::string> params = vexa::cgi_parse_param(text);
  (void)vexa::cgi_get_param(params, vexa::urlencode_unreserved);
  (void)vexa::cgi_parse_param(text, ';', ':');
  // Starts with one entry so that unpacking meets a map that is not empty.
  std::map<std::string, std::string> search = {{"kept", "value"}};
  vexa::unpack_search_params(search, text);
  std::string path, query, fragment;
  // The input's length picks the flag: 7 bytes pass true, 8 pass false. The rebuild below must use
  // the same expression to match this split.
  vexa::cgi_parse_path_param(text, &path, &query, &fragment, size % 2 == 1);
  std::string made;
  vexa::cgi_make_path_param(&made, path, query, fragment, size % 2 == 1, vexa::urlencode_strict);
  return 0;
}
