#pragma once

#include <cstdint>
#include <exception>

namespace vskr {

// Thrown by a reader that has run out of received bytes. It is no error:
// the caller keeps what has arrived and parses the whole message again from
// its start once more bytes are there. It is deliberately not a
// vexa::exception, so that handlers of real failures never take it for one.
class incomplete : public std::exception {
public:
  const char* what() const noexcept override;

  int32_t value = 0;
};

}  // namespace vskr
