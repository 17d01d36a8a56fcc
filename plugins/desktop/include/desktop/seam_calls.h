#pragma once

#include <string>
#include <vector>

// The desktop streams are not part of this plug-in yet: the operations that
// will start, restart and run them answer by noting the call here, so that
// tests see which of them the socket and its commands reached, in order.

namespace desktop::seam_calls {

// Notes one call ("streaming_start view_quality=high_speed", ...). Any
// thread.
void note(const std::string& call);
// Every noted call since the last clear, oldest first.
std::vector<std::string> noted();
void clear();

}  // namespace desktop::seam_calls
