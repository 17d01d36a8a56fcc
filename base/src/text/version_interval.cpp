/*
 * Parses lists of numbers and ranges such as "1,3-5" and tests whether two such lists share a
 * value. The public functions pass decode_num as the decoder to the helpers in proto::impl, where
 * parse_interval turns a list into closed intervals.
 */
#include "base/text/version_interval.h"

#include <algorithm>
#include <sstream>

#include "base/text/encoding.h"
#include "base/text/text.h"

namespace vexa {

void decode_num(const std::string& text, unsigned long long& value) {
  value = 0;
  // "0x1F" is read digit by digit as 1 * 16 + 15 = 31, and "0x" alone gives 0. Hex values beyond
  // 64 bits wrap around.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (size_t i = 2; i < text.size(); ++i)
      value = value * 16 + static_cast<unsigned long long>(xstd::dehex(text[i]));
    return;
  }
  std::istringstream stream(text);
  unsigned long long read = 0;
  stream >> read;
  value = read;
}

namespace proto::impl {

// An empty list counts as "1". The ends of a range may come in either order, so "5-2" gives 2 to
// 5, while a piece with more than two parts, such as "1-2-3", is skipped.
bool parse_interval(std::vector<proto_interval>& out, const std::string& list, decoder_fn decoder) {
  std::vector<std::string> pieces;
  get_tokens(&pieces, list.empty() ? std::string("1") : list, ',');
  for (std::string& piece : pieces) {
    trim(&piece);
    std::vector<std::string> parts;
    get_tokens(&parts, piece, '-');
    if (parts.size() == 2) {
      unsigned long long a = 0;
      unsigned long long b = 0;
      decoder(parts[0], a);
      decoder(parts[1], b);
      out.push_back({std::min(a, b), std::max(a, b)});
    } else if (parts.size() == 1) {
      unsigned long long v = 0;
      decoder(parts[0], v);
      out.push_back({v, v});
    }
  }
  return !out.empty();
}

bool supports_values(const std::string& list_a, const std::string& list_b, decoder_fn decoder) {
  if (list_a == "*" || list_b == "*") return true;
  std::vector<proto_interval> a;
  std::vector<proto_interval> b;
  if (!parse_interval(a, list_a, decoder) || !parse_interval(b, list_b, decoder)) return false;
  for (const proto_interval& x : a) {
    for (const proto_interval& y : b) {
      // Both ends belong to an interval, so "1-3" and "3-5" meet at 3.
      if (y.high >= x.low && x.high >= y.low) return true;
    }
  }
  return false;
}

bool decode_values(std::vector<std::pair<unsigned long long, unsigned long long>>& out,
                   const std::string& list, decoder_fn decoder) {
  // "*" succeeds without adding an interval. A caller can tell it by out not having grown, since a
  // parsed list adds at least one.
  if (list == "*") return true;
  std::vector<proto_interval> parsed;
  if (!parse_interval(parsed, list, decoder)) return false;
  for (const proto_interval& i : parsed) out.emplace_back(i.low, i.high);
  return true;
}

}  // namespace proto::impl

bool supports_protocol(const std::string& list_a, const std::string& list_b) {
  return proto::impl::supports_values(list_a, list_b, &decode_num);
}

bool decode_protocol_intervals(std::vector<std::pair<unsigned long long, unsigned long long>>& out,
                               const std::string& list) {
  return proto::impl::decode_values(out, list, &decode_num);
}

}  // namespace vexa
