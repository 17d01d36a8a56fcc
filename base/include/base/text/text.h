#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/core/string_ref.h"

// The library's byte-string toolbox. Every function works on bytes (UTF-8
// passes through untouched), keeps no state and may run on any thread.
// Failures are vexa::exception made with vexa::exception::function and the
// failing function's name.

namespace vexa {

// Removes every leading copy of the whole delimiter from *text, then takes
// the token up to the next delimiter (or the rest of the text); *text keeps
// what follows that delimiter. Throws "strtok" when nothing but delimiters
// was left. An empty delimiter takes the whole text as the token.
std::string strtok(std::string* text, const std::string& delimiter);

// Splits a command line into args (appended to, never cleared): white space
// separates, double quotes group, a backslash before a double quote inside
// quotes makes it literal. With first_is_program the first argument is read
// without escape rules. Returns args.size(), or 0 (appending nothing) when
// first_is_program is set and the quote around the first argument is not
// closed.
int parse_cmdline(const std::string& line, std::vector<std::string>& args, bool first_is_program);

// Whether the whole text matches the pattern: "*" any run of bytes, "?" one
// byte, every other byte itself (case matters). Each backtracking point
// costs one unit of budget; when one is needed with none left the match
// throws "match_wildcard". Callers pass 100000.
bool match_wildcard(const std::string& text, const std::string& pattern, int budget);
bool match_wildcard(const char* text_begin, const char* text_end, const char* pattern_begin,
                    const char* pattern_end, int budget);

// Replaces every non-overlapping occurrence of from, left to right, without
// searching replaced text again. Returns whether anything was replaced. An
// empty from replaces nothing.
bool replace_all(std::string& text, const std::string& from, const std::string& to);

// Passes of replace_all over the pairs in order, repeated while a pass
// replaced something, at most max_passes passes (none when it is 0 or less).
void replace_all(std::string& text, const std::vector<std::pair<std::string, std::string>>& pairs,
                 int max_passes);

// At the first separator: what lies before and after it. Without one: the
// text alone. An empty separator gives an empty string and the whole text.
std::vector<std::string> split_string(const std::string& text, const std::string& separator);

// Append the pieces of text between separators to *out; nothing is
// trimmed. tokenize keeps empty pieces (an empty text gives one empty
// token); get_tokens drops them. A separator set splits at any of its bytes;
// an empty set splits nowhere.
void tokenize(std::vector<std::string>* out, const std::string& text, char separator);
void tokenize(std::vector<std::string>* out, const std::string& text, const std::string& separators);
void get_tokens(std::vector<std::string>* out, const std::string& text, char separator);
void get_tokens(std::vector<std::string>* out, const std::string& text, const std::string& separators);

// The tokens from first up to first + count (or the end, also for count
// npos) joined with separator; empty when first is at or past that end.
std::string join_ntokens(const std::string& separator, const std::vector<std::string>& tokens, size_t first,
                         size_t count);
std::string join_tokens(const std::string& separator, const std::vector<std::string>& tokens);

// Removes one trailing line break: CR LF, a single CR or a single LF.
void chomp(std::string* text);

// Removes spaces, tabs, CRs and LFs at both ends. The view form narrows the
// view; the string form rewrites the string only when something goes.
void trim(std::string* text);
void trim(string_ref* view);

// The position of the first LF or CR at or after *position (or end); moves
// *position past that line break, CR LF counting as one.
template <class Iterator>
Iterator find_eol(Iterator* position, Iterator end) {
  Iterator eol = *position;
  while (eol != end && *eol != '\n' && *eol != '\r') ++eol;
  Iterator next = eol;
  if (next != end) {
    const bool cr = *next == '\r';
    ++next;
    if (cr && next != end && *next == '\n') ++next;
  }
  *position = next;
  return eol;
}

// Appends the lines of text without their breaks, after skipping a UTF-8
// byte-order mark at the start. A break at the very end adds no empty line.
void get_lines(const std::string& text, std::vector<std::string>& lines);

// Byte comparisons of the head or tail of text; an empty part is always
// there, a part longer than the text never. starts_with_ignores_case
// ignores the case of ASCII letters only.
bool starts_with(const std::string& text, const std::string& part);
bool ends_with(const std::string& text, const std::string& part);
bool starts_with_ignores_case(const std::string& text, const std::string& part);

// Key/value text: lines of «key=value» ending at LF, CR or CR LF; key and
// value trimmed of blanks; no comments, no escaping. parse_map reads the
// text up to its first NUL byte and overwrites existing keys. A non-empty
// line without "=" or with an empty key throws "parse_map_line"; entries
// stored from earlier lines stay.
void parse_map(std::map<std::string, std::string>& map, const std::string& text);

// One line of key/value text split at split_position (npos: at the first
// "="). An empty line is ignored.
void parse_map_line(std::map<std::string, std::string>& map, const std::string& line,
                    size_t split_position = std::string::npos);

// Groups lines under «[name]» headers (spaces and tabs may precede the "[";
// anything after the first "]" is ignored). Lines before the first header
// belong to the empty name; header lines are not stored.
void parse_sections(std::map<std::string, std::vector<std::string>>& sections,
                    const std::vector<std::string>& lines);

// Sectioned key/value text: lines without "=" are ignored, a section gets an
// entry only when it has a key/value line. An empty key throws
// "parse_map_line". Returns true.
bool parse_map_2(std::map<std::string, std::map<std::string, std::string>>& sections,
                 const std::vector<std::string>& lines);

// key + "=" + value + LF for each entry in key order; nothing escaped.
std::string join_map(const std::map<std::string, std::string>& map);

// A signed int read as a standard input stream reads one (leading white
// space, optional sign, digits); 0 without a number, the int limit when out
// of range.
int atoi(const std::string& text);

// value in base 8 or 16 (lowercase, no prefix; a negative value as its
// 32-bit two's-complement pattern) or in decimal for any other base.
std::string itoa(int value, int base);

// atoi for a 32-bit unsigned value: the limit when out of range, 0 without
// a number.
uint32_t stream_to_int(const std::string& text);

// "a.b.c.d" from the four bytes of address, most significant first.
std::string addr_as_string(uint32_t address);

}  // namespace vexa
