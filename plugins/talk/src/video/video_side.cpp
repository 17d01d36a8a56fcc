#include "talk/video_side.h"

namespace talk {

const char* side_name(Side side) { return side == Side::local ? "local" : "remote"; }

}  // namespace talk
