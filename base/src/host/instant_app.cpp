#include "base/host/instant_app.h"

namespace vexa {

bool instant_app = false;

}  // namespace vexa
