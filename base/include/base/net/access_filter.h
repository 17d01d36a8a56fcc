#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/net/address_match.h"

// Custom access filters: short rule texts such as
// «grant_ip=10.0.0.0/8; deny_all» evaluated against the attributes of one
// connection. Rules are separated by ";" or line breaks, and several rules
// may stand on one line separated by spaces. A rule is a verb («allow»,
// «grant», «deny», «ban», ...) directly followed by a keyword («_all»,
// «_ip», «_user», ...) and, except for «_all» and «_any», a value written
// after "=" or ":" or as the next word. A line that begins with "#" is a
// comment. The whole text is lower-cased before it is read.
//
// Filter texts come from outside. A text that cannot be read never throws:
// a filter with a token that is no rule denies every connection, so a typing
// error can never let through what the rules after it were meant to stop.
//
// Everything here is a pure function of its inputs and the country-code
// hook, and may be called from any thread.

namespace vexa {

struct custom_filter_rule {
  // Values of type: what a rule tests, and the attribute it reads.
  enum : int32_t {
    comment = -1,      // never matches
    all = 0,           // always matches («_all» and «_any»)
    ip = 2,            // "IP" against the address matcher
    inner_ip = 3,      // "inner_IP" against the address matcher
    mac = 4,           // "MAC" holds the value
    user = 5,          // "user" equals the value
    method = 6,        // "method" equals the value, a "/<digits>" version aside
    remote_ip = 7,     // "remote_IP" against the address matcher
    port = 8,          // "port" shares a value with the value list
    remote_port = 9,   // "remote_port" shares a value with the value list
    protocol = 10,     // "protocol" shares a value with the value list
    user_agent = 11,   // "user_agent" holds the value
    geoipcc = 12,      // the country code of "IP" equals the value
  };

  int32_t type = all;
  // True for an allow word, false for a deny word.
  bool allow = true;
  // The normalised value: the normalised expression for the address rules,
  // the text after "#" for a comment, empty for «_all».
  std::string value;
  // The matcher of an address rule, else empty.
  refc_obj<i_ip_match> matcher;
};

struct custom_filter {
  // In text order, up to the first token that could not be read.
  std::vector<custom_filter_rule> rules;
  // False when a token could not be read; such a filter denies.
  bool valid = true;
};

// Reads a filter text. With verbose the text and what could not be read are
// logged under "parse_filter".
custom_filter parse_custom_filter(const std::string& filter, bool verbose);

// The first rule that matches the attributes decides; false when none does
// or when the filter is not valid. A missing attribute reads as the empty
// text. With verbose the deciding rule is logged under
// "check_custom_filter".
bool evaluate_custom_filter(const std::map<std::string, std::string>& attributes, const custom_filter& filter,
                            bool verbose);

// evaluate_custom_filter of parse_custom_filter.
bool check_custom_filter(const std::map<std::string, std::string>& attributes, const std::string& filter,
                         bool verbose);

// True when every filter grants; filters that are empty after trimming are
// skipped, so an empty list grants.
bool check_custom_filters(const std::map<std::string, std::string>& attributes,
                          const std::vector<std::string>& filters, bool verbose);

// Writes the country code of an address into code. Null unless a component
// sets it, which must happen before filters are checked from other threads.
// A hook that throws counts as giving an empty code.
using custom_filter_geoipcc_fn = void (*)(std::string& code, const std::string& address);
extern custom_filter_geoipcc_fn g_custom_filter_geoipcc;

}  // namespace vexa
