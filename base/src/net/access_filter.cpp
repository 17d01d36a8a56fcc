/*
 * Parses textual access filters into rules and decides from a connection's attributes whether it
 * is admitted. The text is lower-cased, split into lines and then into tokens made of a verb, a
 * keyword and often a value; normalise_value prepares each value once so that matching stays
 * simple. During evaluation rule_matcher tests the rules in order, and the first match decides. An
 * invalid filter, or one in which no rule matches, refuses. When several filters are checked
 * together, every non-blank one has to admit the connection.
 */
#include "base/net/access_filter.h"

#include <optional>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "base/text/version_interval.h"

namespace vexa {

// Optional hook that writes the country code for an address into its first argument. It is read
// without a lock, so it has to be set before other threads evaluate filters.
custom_filter_geoipcc_fn g_custom_filter_geoipcc = nullptr;

namespace {

const errlog& parse_log() {
  static const errlog log("parse_filter");
  return log;
}

const errlog& check_log() {
  static const errlog log("check_custom_filter");
  return log;
}

// Order matters where one verb begins another: with "ok" ahead of "okay", the token "okay_ip"
// would leave "ay_ip" and no keyword would fit.
const char* const allow_verbs[] = {"allow", "grant", "approve", "authorize", "consent", "let", "okay", "pass", "ok"};
const char* const deny_verbs[] = {"deny", "ban", "disallow", "discard", "forbid", "negate", "refuse", "reject",
                                  "revoke", "veto"};

// Indexed by rule type, except that "_any" (index 1) makes a rule of type 0.
const char* const keywords[] = {"_all",  "_any",      "_ip",          "_inner_ip", "_mac", "_user",    "_method",
                                "_remote_ip", "_port", "_remote_port", "_protocol", "_ua",  "_geoipcc"};
// Also the bound for indexing attribute_names, so both tables need the same length and order.
constexpr int keyword_count = sizeof(keywords) / sizeof(keywords[0]);

// The attribute each rule type reads; null for the types that read none.
const char* const attribute_names[] = {nullptr, nullptr,  "IP",   "inner_IP",    "MAC",      "user",       "method",
                                       "remote_IP", "port", "remote_port", "protocol", "user_agent", "IP"};

// Removes the first of words that token begins with; false when none fits.
template <size_t N>
bool take_prefix(std::string& token, const char* const (&words)[N]) {
  for (const char* word : words) {
    if (starts_with(token, word)) {
      token.erase(0, std::char_traits<char>::length(word));
      return true;
    }
  }
  return false;
}

// The verb at the start of token, removed; nullopt when there is none.
std::optional<bool> take_verb(std::string& token) {
  if (take_prefix(token, allow_verbs)) return true;
  if (take_prefix(token, deny_verbs)) return false;
  return std::nullopt;
}

// The keyword index at the start of token, removed; -1 when there is none.
int take_keyword(std::string& token) {
  for (int i = 0; i < keyword_count; ++i) {
    if (starts_with(token, keywords[i])) {
      token.erase(0, std::char_traits<char>::length(keywords[i]));
      return i;
    }
  }
  return -1;
}

// Turns "00:1a::2b" into "00-1a-2b". The replacement repeats because one pass over a long run of
// dashes can leave a pair behind. Case is left alone, so both sides must be lower-cased by the
// callers.
std::string normalise_mac(std::string text) {
  trim(&text);
  replace_all(text, ":", "-");
  while (replace_all(text, "--", "-")) {
  }
  return text;
}

// The country rule also reads an address, but its own value is a country code and so must not go
// through parse_ip_match.
bool is_ip_type(int32_t type) {
  return type == custom_filter_rule::ip || type == custom_filter_rule::inner_ip ||
         type == custom_filter_rule::remote_ip;
}

// Fills in the normalised value (and the matcher) of rule; false, after
// logging why when verbose, when the value cannot be used.
bool normalise_value(custom_filter_rule& rule, const std::string& value, bool verbose) {
  if (is_ip_type(rule.type)) {
    try {
      rule.matcher = parse_ip_match(value);
    } catch (const exception&) {
      if (verbose) parse_log().log_fmt_s("invalid IP %1%", value);
      return false;
    }
    rule.value = rule.matcher->as_string();
  } else if (rule.type == custom_filter_rule::mac) {
    rule.value = normalise_mac(value);
    // An empty text is found in any string, so such a rule would match every MAC.
    if (rule.value.empty()) {
      if (verbose) parse_log().log_fmt("empty mac");
      return false;
    }
  } else if (rule.type == custom_filter_rule::user_agent) {
    // Lower-cased after decoding, since an escape such as %41 can bring back a capital letter.
    rule.value = xstd::lc(urldecode(value, true));
  } else {
    rule.value = value;
  }
  return true;
}

// Appends the rules of one line; false when a token cannot be read.
bool parse_line(std::vector<custom_filter_rule>& rules, const std::string& line, bool verbose) {
  std::vector<std::string> tokens;
  get_tokens(&tokens, line, ' ');
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string rest = tokens[i];
    const std::optional<bool> allow = take_verb(rest);
    // Tests whether a verb was found, not which one; a deny verb also goes on to the keyword.
    const int keyword = allow ? take_keyword(rest) : -1;
    if (keyword < 0) {
      if (verbose) parse_log().log_fmt_s("invalid filter %1%", rest);
      return false;
    }
    custom_filter_rule rule;
    rule.allow = *allow;
    // An "_all" or "_any" rule matches every connection, so the rest of the line is not read.
    if (keyword <= 1) {
      rule.type = custom_filter_rule::all;
      rules.push_back(std::move(rule));
      return true;
    }
    rule.type = keyword;
    std::string value;
    if (!rest.empty()) {
      if (rest[0] != '=' && rest[0] != ':') {
        if (verbose) parse_log().log_fmt_s("invalid filter %1%", rest);
        return false;
      }
      value = rest.substr(1);
    } else if (i + 1 < tokens.size()) {
      value = tokens[++i];
    }
    if (!normalise_value(rule, value, verbose)) return false;
    rules.push_back(std::move(rule));
  }
  return true;
}

// A missing attribute reads as empty. The result refers into the map or to a static string, so it
// is valid only as long as the map is.
const std::string& attribute(const std::map<std::string, std::string>& attributes, const char* name) {
  static const std::string none;
  if (!name) return none;
  const auto found = attributes.find(name);
  return found == attributes.end() ? none : found->second;
}

// Where a "/<digits>" ending (one digit at least) begins; npos without one.
size_t version_suffix(const std::string& method) {
  const size_t slash = method.rfind('/');
  if (slash == std::string::npos || slash + 1 == method.size()) return std::string::npos;
  for (size_t i = slash + 1; i < method.size(); ++i) {
    if (method[i] < '0' || method[i] > '9') return std::string::npos;
  }
  return slash;
}

// A rule without a version covers all versions: "pw" matches "pw/12". A rule that has one must be
// equal, so "pw/1" does not match "pw/12".
bool method_matches(const std::string& method, const std::string& value) {
  if (method == value) return true;
  const size_t suffix = version_suffix(method);
  return suffix != std::string::npos && version_suffix(value) == std::string::npos &&
         method.compare(0, suffix, value) == 0 && suffix == value.size();
}

// "none" and an empty value name no port at all, so such a rule matches no
// connection.
bool port_matches(const std::string& port, const std::string& value) {
  if (value.empty() || value == "none") return false;
  return supports_protocol(port, value == "any" ? std::string("1-65535") : value);
}

// Without a hook, or when it throws, the code is empty and a rule that names a country does not
// match.
std::string country_code(const std::string& address) {
  const custom_filter_geoipcc_fn hook = g_custom_filter_geoipcc;
  if (!hook) return {};
  std::string code;
  try {
    hook(code, address);
  } catch (...) {
    return {};
  }
  return xstd::lc(code);
}

// One evaluation of a filter; the normalised MAC attribute is worked out
// once, on first need.
class rule_matcher {
public:
  // Keeps a reference, so the attributes must outlive the matcher.
  explicit rule_matcher(const std::map<std::string, std::string>& attributes) : attributes_(attributes) {}
  rule_matcher(const rule_matcher&) = delete;
  rule_matcher& operator=(const rule_matcher&) = delete;

  bool matches(const custom_filter_rule& rule) {
    if (rule.type == custom_filter_rule::comment) return false;
    if (rule.type == custom_filter_rule::all) return true;
    // Guards the table lookup below, as a rule need not have come from the parser.
    if (rule.type < 0 || rule.type >= keyword_count) return false;
    const std::string& value = attribute(attributes_, attribute_names[rule.type]);
    switch (rule.type) {
      case custom_filter_rule::ip:
      case custom_filter_rule::inner_ip:
      case custom_filter_rule::remote_ip:
        return rule.matcher && rule.matcher->matches(value);
      case custom_filter_rule::mac:
        // A substring search, so a rule may give just part of an address, such as its first three
        // bytes.
        return rule.value.empty() || mac().find(rule.value) != std::string::npos;
      case custom_filter_rule::user:
        return value == rule.value;
      case custom_filter_rule::method:
        return method_matches(value, rule.value);
      case custom_filter_rule::port:
      case custom_filter_rule::remote_port:
        return port_matches(value, rule.value);
      case custom_filter_rule::protocol:
        return supports_protocol(value, rule.value);
      case custom_filter_rule::user_agent:
        // An empty value matches only a missing or empty user agent; a plain search for it would
        // match every one.
        return rule.value.empty() ? value.empty() : xstd::lc(value).find(rule.value) != std::string::npos;
      case custom_filter_rule::geoipcc:
        return country_code(value) == rule.value;
      default:
        return false;
    }
  }

private:
  const std::string& mac() {
    // Lower-cased here because rule values were lower-cased while parsing.
    if (!mac_) mac_ = normalise_mac(xstd::lc(attribute(attributes_, "MAC")));
    return *mac_;
  }

  const std::map<std::string, std::string>& attributes_;
  std::optional<std::string> mac_;
};

}  // namespace

custom_filter parse_custom_filter(const std::string& filter, bool verbose) {
  if (verbose) parse_log().log_fmt_s("checking %1%", filter);
  std::string text = xstd::lc(filter);
  replace_all(text, "\t", " ");
  // Leaves single spaces between words, which parse_line splits on.
  while (replace_all(text, "  ", " ")) {
  }
  std::vector<std::string> lines;
  tokenize(&lines, text, ";\r\n");

  custom_filter result;
  for (std::string& line : lines) {
    trim(&line);
    if (line.empty()) continue;
    // Lines are already split at semicolons, so a comment ends there too: "# note; allow_all"
    // still yields an active rule.
    if (line[0] == '#') {
      custom_filter_rule rule;
      rule.type = custom_filter_rule::comment;
      rule.value = line.substr(1);
      result.rules.push_back(std::move(rule));
    } else if (!parse_line(result.rules, line, verbose)) {
      result.valid = false;
      break;
    }
  }
  return result;
}

// Takes a parsed filter, so a caller can parse once and evaluate it for many connections.
bool evaluate_custom_filter(const std::map<std::string, std::string>& attributes, const custom_filter& filter,
                            bool verbose) {
  if (!filter.valid) return false;
  rule_matcher matcher(attributes);
  for (const custom_filter_rule& rule : filter.rules) {
    if (!matcher.matches(rule)) continue;
    if (verbose) {
      check_log().log(fmt("matched %1%%2% ret=%3%")
                          .add(rule.allow ? "grant" : "deny")
                          .add(keywords[rule.type])
                          .add(rule.value)
                          .str());
    }
    // Later rules are not consulted, so a narrow exception has to stand before a broad rule:
    // "deny_user=bob; allow_all" refuses bob, while the reverse order admits him.
    return rule.allow;
  }
  return false;
}

bool check_custom_filter(const std::map<std::string, std::string>& attributes, const std::string& filter,
                         bool verbose) {
  return evaluate_custom_filter(attributes, parse_custom_filter(filter, verbose), verbose);
}

bool check_custom_filters(const std::map<std::string, std::string>& attributes,
                          const std::vector<std::string>& filters, bool verbose) {
  // Copied because trim changes its argument.
  for (std::string filter : filters) {
    trim(&filter);
    // Blank filters are skipped and an empty list admits, whereas check_custom_filter given a
    // blank text has no rule to match and refuses.
    if (filter.empty()) continue;
    if (!check_custom_filter(attributes, filter, verbose)) return false;
  }
  return true;
}

}  // namespace vexa
