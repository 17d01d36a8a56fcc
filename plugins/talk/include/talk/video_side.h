#pragma once

#include <cstdint>

namespace talk {

// The side of a video stream.
enum class Side : int32_t {
  remote = 0,  // the stream this side plays
  local = 1,   // the stream this side captures and sends
};

// "remote" or "local", as state keys and log lines name the side.
const char* side_name(Side side);

}  // namespace talk
