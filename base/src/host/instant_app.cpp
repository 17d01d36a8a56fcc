#include "base/instant_app.h"

namespace vexa {

bool instant_app = false;

}  // namespace vexa
