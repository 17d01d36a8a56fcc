#pragma once

#include <string>

#include "base/core/refc.h"

namespace vexa {

// Tells whether an address text is covered by one IP match expression.
// Matchers are immutable, so one may be shared by any number of threads.
class i_ip_match : public refc_obj_class {
public:
  // The address is trimmed and read as a numeric IPv4 or IPv6 address; a
  // text that is no address is covered by nothing but "any". An IPv4
  // address and its IPv4-mapped IPv6 form are the same address.
  virtual bool matches(const std::string& address) const = 0;
  // The normalised expression; parse_ip_match reads it back to an equal
  // matcher.
  virtual std::string as_string() const = 0;
};

// A matcher for text, in the first of these forms that fits:
//   «any» (any case, blanks around it allowed);
//   «class_localhost», «class_linklocal», «class_private», «class_intranet»
//     (any case, no blanks);
//   «from-to», an inclusive address range;
//   «address/bits», a prefix (0-32 for IPv4, 0-128 for IPv6);
//   «address/mask», an IPv4 address and dotted mask;
//   a single address.
// Throws vexa::exception::function("parse_ip_match") when none fits.
refc_obj<i_ip_match> parse_ip_match(const std::string& text);

}  // namespace vexa
