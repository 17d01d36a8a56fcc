#pragma once

#include <string>

namespace vexa {

// The translator the application hands to the session layer. Sources carry
// markup ("[output=gui]", "[output=html]") that chooses the output form;
// "%1%" style placeholders stay in the result for the caller to fill.
class tr_callback {
public:
  virtual ~tr_callback() = default;
  virtual std::string translate(const char* context, const char* text) = 0;
  // The code of the user's language, e.g. "en".
  virtual std::string language() = 0;

protected:
  tr_callback() = default;
  tr_callback(const tr_callback&) = default;
  tr_callback& operator=(const tr_callback&) = default;
};

}  // namespace vexa
