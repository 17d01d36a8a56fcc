// Custom access filter texts from outside, read and evaluated against the
// attributes of a connection. A filter that could not be read denies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/net/access_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::map<std::string, std::string> attributes[] = {
      {},
      {{"IP", "10.1.2.3"}, {"inner_IP", "192.168.1.20"}, {"remote_IP", "2001:db8::1"}, {"MAC", "aa:bb:cc:dd:ee:ff"},
       {"user", "alice"}, {"method", "password/2"}, {"port", "443"}, {"remote_port", "5938"}, {"protocol", "tcp"},
       {"user_agent", "Quor Lumvar/1.0"}},
  };
  const vexa::custom_filter filter = vexa::parse_custom_filter(text, false);
  for (const auto& attribute_set : attributes) {
    const bool granted = vexa::evaluate_custom_filter(attribute_set, filter, false);
    if (granted && !filter.valid) std::abort();
    if (granted != vexa::check_custom_filter(attribute_set, text, false)) std::abort();
    (void)vexa::check_custom_filters(attribute_set, {text, "allow_all"}, false);
  }
  return 0;
}
