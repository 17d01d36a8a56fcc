#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/core/xstd.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace vexa {

bool extract_lb_server(int& number, std::string& target) {
  if (target.size() <= 3 || target[0] != '-') return false;
  const size_t end = target.find("-.", 1);
  if (end == std::string::npos) return false;
  const std::string digits = target.substr(1, end - 1);
  // The leading decimal part counts, as with "%d"; a number out of the int
  // range is refused rather than wrapped.
  char* digits_end = nullptr;
  errno = 0;
  const long value = std::strtol(digits.c_str(), &digits_end, 10);
  if (digits_end == digits.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  target.erase(0, end + 2);
  number = static_cast<int>(value);
  return true;
}

void set_lb_server(int number, std::string& target) {
  int ignored = 0;
  while (extract_lb_server(ignored, target)) {
  }
  std::string prefix(1, '-');
  prefix += std::to_string(number);
  prefix += "-.";
  target.insert(0, prefix);
}

std::string get_server_from_serverfield(const std::string& field, bool fourth_word) {
  // Words are cut at spaces only: a tab belongs to its word.
  const std::vector<std::string> words = xstd::split(" ", field);
  if (fourth_word && words.size() >= 4) return words[3];
  if (words.size() >= 3) return words[2];
  if (words.size() == 2) return words[1];
  return {};
}

}  // namespace vexa
