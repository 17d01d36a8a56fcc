#pragma once

#include <map>
#include <string>
#include <vector>

namespace vexa {

// A message template with numbered placeholders "%1%", "%2%", ...
//
// Arguments are added in order; each fills every slot of its number.
// "%%" is a literal percent sign; a "%" that does not open a complete
// placeholder stays in the text; placeholders without an argument vanish.
class fmt {
public:
  explicit fmt(const std::string& text);

  // Supplies the next argument. An argument whose number the template does
  // not use is dropped.
  fmt& add(const std::string& text);

  std::string str() const;

private:
  std::vector<std::string> parts_;
  std::map<int, std::vector<size_t>> slots_;
  int count_ = 0;
};

// Typed adders: the value is written through a string stream, padded with
// fill to width when width is above 0.
fmt& fmt_add_string(fmt& f, const std::string& value, char fill = ' ', int width = 0);
fmt& fmt_add_int(fmt& f, int value, char fill = ' ', int width = 0);
fmt& fmt_add_bool(fmt& f, bool value, char fill = ' ', int width = 0);
fmt& fmt_add_cstr(fmt& f, const char* value, char fill = ' ', int width = 0);

}  // namespace vexa
