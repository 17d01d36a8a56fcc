#pragma once

#include <string>
#include <utility>
#include <vector>

// Lists of protocol versions or protocol values, such as «1-65535» or
// «0x0301-0x0303»: items separated by ",", each a number or a range
// «low-high», trimmed of blanks; empty items are skipped. "*" alone means
// every value and an empty text means the list «1». Malformed items never
// throw: a piece that is not one number or two numbers joined by "-" is
// skipped, and a number that does not read counts as 0.
//
// Everything here is stateless and may be called from any thread.

namespace vexa {

// The number reader of the value lists. After "0x" or "0X" every byte is
// one hexadecimal digit (a byte that is no hex digit counts as 0) and the
// value wraps at 64 bits; otherwise the unsigned decimal number that an
// input stream reads (leading blanks skipped), 0 when there is none.
void decode_num(const std::string& text, unsigned long long& value);

// Whether the two lists have a value in common; "*" on either side always
// has. A list that yields no interval has nothing in common with anything.
bool supports_protocol(const std::string& list_a, const std::string& list_b);

// Appends the intervals of list, {low, high} with low <= high, in list
// order, neither sorted nor merged, and returns true. "*" returns true and
// appends nothing, meaning every value. A list without any interval
// returns false and leaves out unchanged.
bool decode_protocol_intervals(std::vector<std::pair<unsigned long long, unsigned long long>>& out,
                               const std::string& list);

namespace proto::impl {

using decoder_fn = void (*)(const std::string& text, unsigned long long& value);

struct proto_interval {
  unsigned long long low = 0;
  unsigned long long high = 0;
};

// Appends the intervals of list (an empty list reads as «1»); returns
// whether out holds at least one interval afterwards.
bool parse_interval(std::vector<proto_interval>& out, const std::string& list, decoder_fn decoder);
bool supports_values(const std::string& list_a, const std::string& list_b, decoder_fn decoder);
bool decode_values(std::vector<std::pair<unsigned long long, unsigned long long>>& out,
                   const std::string& list, decoder_fn decoder);

}  // namespace proto::impl

}  // namespace vexa
